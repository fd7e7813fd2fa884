// Helpers of the kzrad tests: settings reset, running the option parser on
// a word list, and a small sound level in the lump tables.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "messages.h"
#include "options.h"
#include "rad.h"
#include "runcapture.h"
#include "threads.h"

namespace radtest {

// Every kzrad setting and the shared ones the tests touch, as at start.
inline void ResetSettings()
{
    g_rad = radsettings_t{};
    safe_strncpy(g_Program, "kzrad", sizeof g_Program);
    g_info = true;
    g_chart = false;
    g_verbose = false;
    g_log = true;
    g_estimate = false;
    g_developer = DEVELOPER_LEVEL_ALWAYS;
    g_numthreads = -1;
    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    s_texlights.clear();
}

// Runs the option parser on "kzrad" followed by words; returns the map path.
inline std::string ParseWords(std::vector<std::string> words)
{
    words.insert(words.begin(), "kzrad");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return ParseRadOptions((int)words.size(), argv.data());
}

// Parses entity text into g_entities (the compile-parameters hook runs).
inline void SetEntities(const std::string& text)
{
    SetCompileParamsHook(GetParamsFromEnt);
    FreeEntities();
    memcpy(g_dentdata, text.c_str(), text.size() + 1);
    g_entdatasize = (int)text.size() + 1;
    ParseEntities();
}

// A texture lump of records without pixels, one per name.
inline void SetTextureLump(const std::vector<std::string>& names)
{
    if (!g_dtexdata)
        dtexdata_init();
    int32_t count = (int32_t)names.size();
    size_t at = 4 + 4 * names.size();
    ReserveTexData((int64_t)(at + sizeof(miptex_t) * names.size()));
    memcpy(g_dtexdata, &count, 4);
    for (size_t i = 0; i < names.size(); i++) {
        int32_t ofs = names[i].empty() ? -1 : (int32_t)at;
        memcpy(g_dtexdata + 4 + 4 * i, &ofs, 4);
        if (ofs < 0)
            continue;
        miptex_t mt = {};
        strncpy(mt.name, names[i].c_str(), sizeof mt.name - 1);
        mt.width = mt.height = 16;
        memcpy(g_dtexdata + at, &mt, sizeof mt);
        at += sizeof mt;
    }
    g_texdatasize = names.empty() ? 0 : (int)at;
}

// A sound level: one square face in a two-leaf world with one texture.
//   planes 0..1, vertexes 0..3, edges 1..4 (edge 0 unused), surfedges 0..3,
//   texinfo 0 -> texture 0, face 0, node 0 (children leaf 0 and leaf 1),
//   leaf 1 sees through row 0 of a 2-byte visibility lump, one model.
inline void SetSoundLevel()
{
    if (!g_dtexdata)
        dtexdata_init();
    safe_strncpy(g_source, "test.bsp", sizeof g_source);
    g_numplanes = 2;
    g_dplanes[0] = dplane_t{{0, 0, 1}, 0, 2};
    g_dplanes[1] = dplane_t{{0, 0, -1}, 0, 2};
    g_numvertexes = 4;
    const float square[4][3] = {{0, 0, 0}, {64, 0, 0}, {64, 64, 0}, {0, 64, 0}};
    for (int i = 0; i < 4; i++)
        memcpy(g_dvertexes[i].point, square[i], sizeof square[i]);
    g_numedges = 5;
    g_dedges[0] = bspedge_t{{0, 0}};
    for (int i = 0; i < 4; i++)
        g_dedges[i + 1] = bspedge_t{{(uint16_t)i, (uint16_t)((i + 1) % 4)}};
    g_numsurfedges = 4;
    for (int i = 0; i < 4; i++)
        g_dsurfedges[i] = i + 1;
    g_numtexinfo = 1;
    g_texinfo[0] = bsptexinfo_t{{{1, 0, 0, 0}, {0, 1, 0, 0}}, 0, 0};
    SetTextureLump({"WALL"});
    g_numfaces = 1;
    g_dfaces[0] = dface_t{0, 0, 0, 4, 0, {255, 255, 255, 255}, -1};
    g_numnodes = 1;
    g_dnodes[0] = bspnode_t{0, {-1, -2}, {0, 0, 0}, {64, 64, 0}, 0, 1};
    g_numleafs = 2;
    g_dleafs[0] = bspleaf_t{-2, -1, {0, 0, 0}, {0, 0, 0}, 0, 0, {0, 0, 0, 0}};
    g_dleafs[1] = bspleaf_t{-1, 0, {0, 0, 0}, {64, 64, 64}, 0, 1, {0, 0, 0, 0}};
    g_nummarksurfaces = 1;
    g_dmarksurfaces[0] = 0;
    g_visdatasize = 2;
    g_dvisdata[0] = 0x01;
    g_dvisdata[1] = 0x00;
    g_nummodels = 1;
    g_dmodels[0] = dmodel_t{};
    g_dmodels[0].headnode[0] = 0;
    g_dmodels[0].visleafs = 1;
    g_dmodels[0].firstface = 0;
    g_dmodels[0].numfaces = 1;
    g_numclipnodes = 0;
    g_lightdatasize = 0;
    const char* ents = "{\n\"classname\" \"worldspawn\"\n}\n";
    memcpy(g_dentdata, ents, strlen(ents) + 1);
    g_entdatasize = (int)strlen(ents) + 1;
    // No edge of this level is paired yet (earlier tests of the process may
    // have paired the edges of another level).
    g_edgeshare.assign(g_numedges, edgeinfo_t{});
}

}  // namespace radtest
