// Level files through kzrad's start: the loader, the level checks, the
// compile-parameter keys, the removal of baked textures, texture loading
// from the lump (archives are looked for in a folder that does not exist),
// the per-texture settings, the light-lump sizing, then the trace nodes, the
// opaque trees, traces and the patches. Once the checks pass,
// every walk the lighting stages make through the tables must stay inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzzutil.h"
#include "bakedtex.h"
#include "bspfile.h"
#include "entities.h"
#include "rad.h"
#include "threads.h"

static int (*volatile s_keep_driver)(int, char**) = KzradMain;

static void ResetLevel()
{
    fatal = false;
    g_rad = radsettings_t{};
    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    g_nummodels = g_visdatasize = g_lightdatasize = g_texdatasize = g_entdatasize = 0;
    g_numleafs = g_numplanes = g_numvertexes = g_numnodes = g_numtexinfo = 0;
    g_numfaces = g_numclipnodes = g_numedges = g_nummarksurfaces = g_numsurfedges = 0;
}

// Walks every model's drawing tree and every face's edge loop the way the
// lighting stages do; a step outside a table is a fault of the checks.
static void WalkLevel()
{
    for (int m = 0; m < g_nummodels; m++) {
        int stack[64 * 1024];
        int top = 0, steps = 0;
        stack[top++] = g_dmodels[m].headnode[0];
        while (top) {
            int n = stack[--top];
            if (n < 0) {
                const bspleaf_t& leaf = g_dleafs[-(n + 1)];
                for (int k = 0; k < leaf.nummarksurfaces; k++)
                    (void)g_dfaces[g_dmarksurfaces[leaf.firstmarksurface + k]].texinfo;
                continue;
            }
            if (++steps > g_numnodes * 2 + 2 || top + 2 > (int)(sizeof stack / sizeof stack[0]))
                break;  // shared subtrees: walked enough
            (void)g_dplanes[g_dnodes[n].planenum];
            stack[top++] = g_dnodes[n].children[0];
            stack[top++] = g_dnodes[n].children[1];
        }
        for (int f = g_dmodels[m].firstface; f < g_dmodels[m].firstface + g_dmodels[m].numfaces; f++) {
            const dface_t& face = g_dfaces[f];
            (void)g_dplanes[face.planenum];
            (void)g_texinfo[face.texinfo];
            for (int e = 0; e < face.numedges; e++) {
                int32_t se = g_dsurfedges[face.firstedge + e];
                const bspedge_t& edge = g_dedges[se < 0 ? -se : se];
                (void)g_dvertexes[edge.v[se < 0 ? 1 : 0]];
            }
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    dtexdata_init();
    safe_strncpy(g_Mapname, "/nonexistent/kzrad_fuzz/m", sizeof g_Mapname);
    safe_strncpy(g_source, "m.bsp", sizeof g_source);
    safe_strncpy(g_Program, "kzrad", sizeof g_Program);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)s_keep_driver;
    ResetLevel();
    bool valid = false;
    FuzzTry([&] {
        LoadBSPImage(data, size);
        ValidateLevel();
        valid = true;
    });
    if (!valid)
        return 0;
    WalkLevel();
    FuzzTry([] {
        ParseEntities();
        DeleteEmbeddedLightmaps();
        LoadTextures();
    });
    FuzzTry([] {
        ReadCustomChopValue();
        ReadCustomSmoothValue();
        ReadTranslucentTextures();
        ReadLightingCone();
        SizeLightLump();
    });
    // The stages that follow the tables next: trace nodes, opaque trees and
    // list, a few traces and point searches, the patches on one thread.
    // Faces are not cut here: a few kilobytes of faces spanning the whole
    // coordinate range become 4096 patches each, whose placement alone
    // takes longer than the run's time limit.
    FuzzTry([] {
        g_numthreads = 1;
        g_rad.subdivide = false;
        MakeBackplanes();
        MakeTnodes(&g_dmodels[0]);
        CreateOpaqueNodes();
        BuildOpaqueList();
        const dmodel_t& world = g_dmodels[0];
        for (int i = 0; i < 8; i++) {
            float a[3], b[3], scale[3];
            int style;
            for (int k = 0; k < 3; k++) {
                a[k] = world.mins[k] + (world.maxs[k] - world.mins[k]) * (float)((i * 5 + k) % 8) / 7;
                b[k] = world.maxs[k] - (world.maxs[k] - world.mins[k]) * (float)((i * 3 + k) % 8) / 7;
            }
            TestLine(a, b);
            TestSegmentAgainstOpaqueList(a, b, scale, style);
            PointInLeaf_Worst(a);
        }
        MakePatches();
        PlacePatches();
        SortAndLinkPatches();
    });
    FreePatches();
    DeleteOpaqueNodes();
    FreeOpaqueList();
    FreeTextures();
    FreeEntities();
    return 0;
}
