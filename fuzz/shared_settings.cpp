// The settings file merged into the command line. The first byte picks the
// running tool and the typed arguments; the rest is the file's text. A
// broken block structure ends the run through KzExitError.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzutil.h"
#include "filelib.h"
#include "messages.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzSetUp();
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    static const char* const tools[] = {"kzcsg", "kzbsp", "kzvis", "kzrad"};
    safe_strncpy(g_Program, tools[data[0] & 3], sizeof g_Program);
    fatal = false;

    static char a0[] = "/opt/kz/tool", a1[] = "-threads", a2[] = "4", a3[] = "-chart", a4[] = "maps/my map";
    char* argv[] = {a0, a1, a2, a3, a4};
    int argc = 1 + ((data[0] >> 2) % 5);

    int n = 0;
    char** v = nullptr;
    try {
        ParseParamText(reinterpret_cast<const char*>(data + 1), size - 1, "settings.txt", argc, argv, n, v);
    } catch (const KzExitError&) {
        return 0;
    }
    if (v != argv) {
        if (n < 1 || v[0] != a0)
            abort();
        for (int i = 1; i < n; ++i) {
            if (!v[i])
                abort();
            free(v[i]);
        }
        free(v);
    }
    return 0;
}
