// Map sources are outside input: any text must end in a parsed map or an
// Error, never read outside a buffer, overflow a table or hang. Every brush
// of a parsed map is then created (planes, hull faces, hull shapes), one
// after the other on this thread; a map of few brushes also goes through
// the brush unions, the CSG of every entity (faces written to /dev/null)
// and the entity writer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzzutil.h"
#include "csg.h"
#include "messages.h"
#include "threads.h"

// The CSG stage compares every brush of an entity with every other one;
// larger maps only go through the parser and the brush creation.
static const int kMaxCsgBrushes = 64;

static void CloseOutputs()
{
    for (int h = 0; h < NUM_HULLS; h++) {
        for (FILE** f : {&out[h], &out_detailbrush[h], &out_view[h]}) {
            if (*f)
                fclose(*f);
            *f = nullptr;
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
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
        if (g_nummapbrushes <= kMaxCsgBrushes) {
            for (int i = 0; i < g_nummapbrushes; i++)
                CalculateBrushUnions(i);
            for (int h = 0; h < NUM_HULLS; h++) {
                out[h] = fopen("/dev/null", "w");
                out_detailbrush[h] = fopen("/dev/null", "w");
                if (!out[h] || !out_detailbrush[h])
                    abort();
            }
            for (int e = 0; e < g_numentities; e++)
                CSGEntity(e);
            CloseOutputs();
            UnparseEntities_CSG();
        }
    } catch (const KzExitError&) {
    }
    CloseOutputs();
    ResetCsgForTest();
    return 0;
}
