// The light entities of a level: any bytes as the entity text of a small
// fixed level (the room of the kzrad_level corpus), read with its
// compile-parameter keys and info_texlights, then the opaque list
// (light_shadow styles), the patches (light_surface, light_bounce), every
// direct light and its styles (CreateDirectLights), and the light gathered
// at every patch in both passes. The light at a point must stay finite
// whatever the keys say.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzutil.h"
#include "bspfile.h"
#include "entities.h"
#include "rad.h"
#include "threads.h"

static int (*volatile s_keep_driver)(int, char**) = KzradMain;

static std::vector<uint8_t> s_level;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    SetCompileParamsHook(GetParamsFromEnt);
    dtexdata_init();
    safe_strncpy(g_Mapname, "/nonexistent/kzrad_fuzz/m", sizeof g_Mapname);
    safe_strncpy(g_source, "m.bsp", sizeof g_source);
    safe_strncpy(g_Program, "kzrad", sizeof g_Program);
    FILE* f = fopen(KZ_FUZZ_DIR "/corpus/kzrad_level/room.bsp", "rb");
    if (!f)
        abort();
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        s_level.insert(s_level.end(), buffer, buffer + n);
    fclose(f);
    BuildDiffuseNormals();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)s_keep_driver;
    if (size + 1 > MAX_MAP_ENTSTRING)
        return 0;
    fatal = false;
    g_rad = radsettings_t{};
    g_numthreads = 1;
    LoadBSPImage(s_level.data(), s_level.size());
    memcpy(g_dentdata, data, size);
    g_dentdata[size] = '\0';
    g_entdatasize = (int)size + 1;
    bool parsed = false;
    directlights_t lights;
    FuzzTry([&] {
        ValidateLevel();
        ParseEntities();
        parsed = true;
    });
    if (parsed) {
        // As the driver derives them (the coring levels come with the
        // direct lights); faces are not cut, so that a key asking for tiny
        // patches cannot make a run outlast the time limit.
        DeriveSettings(g_rad);
        g_rad.subdivide = false;
        FuzzTry([&lights] {
            LoadTextures();
            ReadCustomChopValue();
            ReadCustomSmoothValue();
            ReadTranslucentTextures();
            ReadLightingCone();
            s_texlights.clear();
            ReadInfoTexlights();
            MakeBackplanes();
            MakeTnodes(&g_dmodels[0]);
            CreateOpaqueNodes();
            BuildOpaqueList();
            MakePatches();
            PlacePatches();
            SortAndLinkPatches();
            CreateDirectLights(lights);
            std::vector<uint8_t> pvs((size_t)(g_dmodels[0].visleafs + 7) / 8 + 1, 0xff);
            static vec3_t sample[ALLSTYLES];
            static uint8_t styles[ALLSTYLES];
            samplesink_t sink;
            for (int i = 0; i < g_num_patches; i++) {
                const patch_s& p = g_patches[i];
                const dplane_t* plane = getPlaneFromFaceNumber(p.facenum);
                const int miptex = g_texinfo[g_dfaces[p.facenum].texinfo].miptex;
                for (int step = 0; step < 2; step++) {
                    memset(sample, 0, sizeof sample);
                    memset(styles, 255, sizeof styles);
                    GatherSampleLight(lights, sink, p.origin, pvs.data(), plane->normal, sample, styles, step, miptex,
                                      p.facenum);
                    for (int s = 0; s < ALLSTYLES && styles[s] != 255; s++)
                        for (int c = 0; c < 3; c++)
                            if (!std::isfinite(sample[s][c]))
                                abort();
                }
            }
        });
    }
    DeleteDirectLights(lights);
    FreePatches();
    DeleteOpaqueNodes();
    FreeOpaqueList();
    FreeTextures();
    FreeEntities();
    return 0;
}
