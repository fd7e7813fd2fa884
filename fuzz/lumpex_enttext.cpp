// Entity text reformatting: the input is the entity lump (its first byte
// picks the editing or the compact layout), reformatted and, when that
// succeeds, reformatted again the other way. Errors end the run through
// KzExitError.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzzutil.h"
#include "bspfile.h"
#include "lumpex.h"
#include "messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzSetUp();
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    const bool forEditing = data[0] & 1;
    data++;
    size--;
    if (size > MAX_MAP_ENTSTRING - 1)
        size = MAX_MAP_ENTSTRING - 1;
    memcpy(g_dentdata, data, size);
    g_entdatasize = static_cast<int>(size);
    try {
        if (forEditing) {
            ParseEntityData("  ", 2, "\r\n", 2, "", 0);
            ParseEntityData("", 0, "\n", 1, "\0", 1);
        } else {
            ParseEntityData("", 0, "\n", 1, "\0", 1);
            ParseEntityData("  ", 2, "\r\n", 2, "", 0);
        }
    } catch (const KzExitError&) {
    }
    return 0;
}
