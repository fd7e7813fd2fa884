// Level files are outside input: the loader must refuse any broken file
// through Error, and the readers of a loaded level must stay inside their
// tables.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzzutil.h"
#include "bakedtex.h"
#include "bspfile.h"
#include "bsptrace.h"
#include "extents.h"
#include "filelib.h"
#include "levelvocab.h"
#include "messages.h"
#include "visrle.h"

static void ResetLevel()
{
    fatal = false;
    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    g_nummodels = g_visdatasize = g_lightdatasize = g_texdatasize = g_entdatasize = 0;
    g_numleafs = g_numplanes = g_numvertexes = g_numnodes = g_numtexinfo = 0;
    g_numfaces = g_numclipnodes = g_numedges = g_nummarksurfaces = g_numsurfedges = 0;
}

// The tree queries on every hull of the first models, at the corners and
// the centre of each model's box: a broken tree must end them through
// Error, never by reading outside the tables or walking forever.
static void QueryTrees()
{
    for (int model = 0; model < g_nummodels && model < 4; model++) {
        const dmodel_t& m = g_dmodels[model];
        const float centre[3] = {(m.mins[0] + m.maxs[0]) / 2, (m.mins[1] + m.maxs[1]) / 2, (m.mins[2] + m.maxs[2]) / 2};
        const float* points[3] = {m.mins, m.maxs, centre};
        for (int hull = 0; hull < NUM_HULLS; hull++) {
            for (const float* p : points)
                FuzzTry([&] { PointContentsOfHull(hull, p, model); });
            FuzzTry([&] { TraceSegment(hull, m.mins, m.maxs, model); });
            FuzzTry([&] { TraceSegment(hull, centre, m.mins, model, traceepsilons_t{1, 2}); });
        }
        FuzzTry([&] { LeafnumForPoint(centre, m.headnode[0]); });
        FuzzTry([&] { LeafnumForPointNear(centre, 8.0, [](int a, int b) { return a < b ? a : b; }, m.headnode[0]); });
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    dtexdata_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetLevel();
    bool loaded = false;
    FuzzTry([&] {
        LoadBSPImage(data, size);
        loaded = true;
    });
    if (!loaded)
        return 0;

    for (int i = -1; i <= g_numtexinfo; i++)
        GetTextureByNumber(i);
    NoWadTextures();
    if (char* wad = FindWadValue())
        Free(wad);

    static uint8_t row[(MAX_MAP_LEAFS + 7) / 8];
    for (int i = 0; i < g_numleafs && i < 64; i++) {
        int32_t ofs = g_dleafs[i].visofs;
        if (ofs >= 0 && ofs < MAX_MAP_VISIBILITY)
            FuzzTry([&] { DecompressVis(g_dvisdata + ofs, row, sizeof(row)); });
    }

    FuzzTry([] {
        for (int i = 0; i < g_numfaces; i++) {
            int mins[2], maxs[2];
            GetFaceExtents(i, mins, maxs);
        }
    });
    FuzzTry([] { CountBlocks(); });
    FuzzTry([] { DeleteEmbeddedLightmaps(); });
    for (int i = 0; i < g_numtexinfo; i++)
        GetTextureByNumber(i);
    QueryTrees();
    return 0;
}
