// Set-up shared by the fuzz targets.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "messages.h"

// Errors throw KzExitError instead of ending the process, and the readers'
// messages go to /dev/null: they are of no interest while fuzzing.
inline void FuzzSetUp()
{
    KzThrowOnExit();
    if (!freopen("/dev/null", "w", stdout))
        abort();
}

// Runs one reader on an input; a refusal through Error is a normal outcome.
template <typename F>
inline void FuzzTry(F f)
{
    try {
        f();
    } catch (const KzExitError&) {
    }
    fatal = false;
}
