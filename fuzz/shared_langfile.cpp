// A localisation file (outside input) loaded and then used by the message
// functions: a translation must never make the formatter read arguments
// that are not there, and no line may overflow its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzzutil.h"
#include "messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzSetUp();
        return true;
    }();
    (void)once;
    ResetMessagesForTest();
    g_log = false;
    g_verbose = true;
    g_developer = DEVELOPER_LEVEL_MEGASPAM;
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return 0;
    try {
        LoadLangStream(f);
    } catch (const KzExitError&) {
    }
    fclose(f);

    Log("bad %d of %s\n", 3, "x");
    Log("%s v%s %s%s%s (%s)\n", "a", "b", "c", "d", "e", "f");
    Verbose("%5.2f seconds\n", 1.5);
    Developer(DEVELOPER_LEVEL_SPAM, "%c%i %u %x %p\n", 'c', -1, 2u, 255u, static_cast<void*>(nullptr));
    Warning("%s: %ld", "w", 5L);
    LogTimeElapsed(3725.5f);
    PrintOnce("once %d", 1);
    Fatal(assume_MAX_MAP_MIPTEX, "fatal %s %d", "t", 2);
    try {
        kzassume(false, assume_LEAK);
    } catch (const KzExitError&) {
    }
    try {
        Error("end %s", "now");
    } catch (const KzExitError&) {
    }
    ResetMessagesForTest();
    return 0;
}
