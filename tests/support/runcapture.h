// Running code that ends the run through Error, in-process: the exit hook
// throws KzExitError, and the output printed on the way is captured.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "messages.h"

namespace kztest {

// Runs fn, which must end the run with exit code 1; returns what it printed.
inline std::string ExpectExit(const std::function<void()>& fn)
{
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    int code = -1;
    try {
        fn();
    } catch (const KzExitError& e) {
        code = e.code;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 1) << "expected the run to end with exit code 1; output:\n" << out;
    return out;
}

// Runs fn, which must not end the run; returns what it printed.
inline std::string Capture(const std::function<void()>& fn)
{
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (const KzExitError& e) {
        std::string out = testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "unexpected end of the run (exit code " << e.code << "): " << out;
        return out;
    }
    return testing::internal::GetCapturedStdout();
}

}  // namespace kztest
