// Entity text of a level file: parsed into the entity table and written
// back. Errors end the run through KzExitError.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzzutil.h"
#include "bspfile.h"
#include "entities.h"
#include "messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzSetUp();
        return true;
    }();
    (void)once;

    FreeEntities();
    if (size > MAX_MAP_ENTSTRING - 1)
        size = MAX_MAP_ENTSTRING - 1;
    memcpy(g_dentdata, data, size);
    g_dentdata[size] = '\0';
    g_entdatasize = (int)size + 1;
    try {
        ParseEntities();
        UnparseEntities();
        // The written text is read again like a level's.
        FreeEntities();
        ParseEntities();
    } catch (const KzExitError&) {
    }
    return 0;
}
