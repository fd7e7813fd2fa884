// Map sources are outside input: any text must end in a parsed map or an
// Error, never read outside a buffer, overflow a table or hang. Every brush
// of a parsed map is then created (planes, hull faces, hull shapes), one
// after the other on this thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "csg.h"
#include "messages.h"
#include "threads.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KzThrowOnExit();
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetMessagesForTest();
    ResetCsgForTest();
    g_numthreads = 1;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    try {
        LoadMapFromMemory(text.data(), (int)size);
        for (int i = 0; i < g_nummapbrushes; i++)
            CreateBrush(i);
        CheckFatal();
    } catch (const KzExitError&) {
    }
    ResetCsgForTest();
    return 0;
}
