#include <gtest/gtest.h>

#include "messages.h"

// An Error inside a test ends with KzExitError, not with the process.
TEST(ErrorExit, ThrowsThroughHookWithCodeOne)
{
    KzThrowOnExit();
    try {
        Error("bad %d", 7);
        FAIL() << "Error returned";
    } catch (const KzExitError& e) {
        EXPECT_EQ(e.code, 1);
    }
}
