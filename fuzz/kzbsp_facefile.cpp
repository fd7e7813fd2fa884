// Face files and detail-brush files are outside input (stale, truncated or
// foreign files of kzcsg): the readers must refuse any broken file through
// Error and never read or write outside their tables.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzutil.h"
#include "bsp.h"
#include "bspfile.h"
#include "messages.h"

// A small level: four plane pairs and three textures.
static void SetUpLevel()
{
    std::memset(g_mapplanes, 0, sizeof(plane_t) * 8);
    for (int k = 0; k < 4; k++) {
        plane_t& even = g_mapplanes[2 * k];
        plane_t& odd = g_mapplanes[2 * k + 1];
        int axis = k % 3;
        even.normal[axis] = 1;
        even.dist = 16.0 * k;
        even.type = axis;
        odd.normal[axis] = -1;
        odd.dist = -even.dist;
        odd.type = axis;
    }
    g_numplanes = 8;
    static const char* names[] = {"wall", "skip", "hint"};
    int32_t count = 3;
    ReserveTexData(4 + (4 + (int64_t)sizeof(miptex_t)) * count);
    std::memcpy(g_dtexdata, &count, 4);
    int pos = 4 + 4 * 3;
    for (int i = 0; i < 3; i++) {
        int32_t ofs = pos;
        std::memcpy(g_dtexdata + 4 + 4 * i, &ofs, 4);
        miptex_t mt = {};
        std::strncpy(mt.name, names[i], 15);
        std::memcpy(g_dtexdata + pos, &mt, sizeof mt);
        pos += sizeof mt;
        g_texinfo[i] = bsptexinfo_t{};
        g_texinfo[i].vecs[0][0] = 1;
        g_texinfo[i].vecs[1][1] = 1;
        g_texinfo[i].miptex = i;
    }
    g_texdatasize = pos;
    g_numtexinfo = 3;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    g_log = false;
    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    dtexdata_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetBSPSettings();
    ResetReaders();
    SetUpLevel();
    g_verbose = false;
    g_developer = DEVELOPER_LEVEL_ALWAYS;
    for (int h = 0; h < NUM_HULLS; h++)
        polyfiles[h] = brushfiles[h] = nullptr;

    // The same bytes as a face file (every model in turn) and as a
    // detail-brush file.
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f) {
        polyfiles[0] = f;
        FuzzTry([&] {
            for (int models = 0; models < 64; models++) {
                surfchain_t* chain = ReadSurfs(f);
                if (!chain)
                    break;
                FreeSurfChain(chain);
            }
        });
        polyfiles[0] = nullptr;
        fclose(f);
    }
    f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f) {
        brushfiles[0] = f;
        FuzzTry([&] {
            for (int models = 0; models < 64; models++) {
                brush_t* list = ReadBrushes(f);
                while (list) {
                    brush_t* next = list->next;
                    FreeBrush(list);
                    list = next;
                }
            }
        });
        brushfiles[0] = nullptr;
        fclose(f);
    }
    ResetReaders();
    return 0;
}
