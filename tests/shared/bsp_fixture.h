// Helpers for tests of the level-file code: resetting the global lump
// tables, adding textures, and running code that is expected to end the run.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bspfile.h"
#include "messages.h"
#include "runcapture.h"

namespace bsptest {

// Empties every table, restores the default heap-lump limits and makes sure
// the heap lumps exist.
inline void ClearLevel()
{
    KzThrowOnExit();
    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    if (!g_dtexdata || !g_dlightdata)
        dtexdata_init();
    g_nummodels = g_visdatasize = g_lightdatasize = g_texdatasize = g_entdatasize = 0;
    g_numleafs = g_numplanes = g_numvertexes = g_numnodes = g_numtexinfo = 0;
    g_numfaces = g_numclipnodes = g_numedges = g_nummarksurfaces = g_numsurfedges = 0;
    memset(g_dentdata, 0, 64);
    memset(g_dmodels, 0, sizeof(dmodel_t) * 4);
}

// Texture lump builder: records are appended in order after the offset
// table; a texture added with `missing` gets offset -1 and no record.
struct TexLump {
    struct Tex {
        std::string name;
        bool missing = false;
        bool pixels = false;  // offsets[0] != 0 and 16 bytes of pixels follow
    };
    std::vector<Tex> textures;

    TexLump& Add(const std::string& name, bool pixels = false)
    {
        textures.push_back({name, false, pixels});
        return *this;
    }
    TexLump& AddMissing()
    {
        textures.push_back({"", true, false});
        return *this;
    }
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> out(4 + 4 * textures.size());
        int32_t n = static_cast<int32_t>(textures.size());
        memcpy(out.data(), &n, 4);
        for (size_t i = 0; i < textures.size(); i++) {
            int32_t ofs = -1;
            if (!textures[i].missing) {
                ofs = static_cast<int32_t>(out.size());
                miptex_t mt;
                memset(&mt, 0, sizeof(mt));
                memcpy(mt.name, textures[i].name.c_str(), std::min(textures[i].name.size(), sizeof(mt.name)));
                mt.width = mt.height = 4;
                if (textures[i].pixels)
                    mt.offsets[0] = sizeof(miptex_t);
                size_t at = out.size();
                out.resize(at + sizeof(mt) + (textures[i].pixels ? 16 : 0), 0x11);
                memcpy(out.data() + at, &mt, sizeof(mt));
            }
            memcpy(out.data() + 4 + 4 * i, &ofs, 4);
        }
        return out;
    }
    // Puts the lump into g_dtexdata.
    void Install() const
    {
        std::vector<uint8_t> b = Bytes();
        ReserveTexData(static_cast<int64_t>(b.size()));
        memcpy(g_dtexdata, b.data(), b.size());
        g_texdatasize = static_cast<int>(b.size());
    }
};

inline void SetEntities(const std::string& text)
{
    memcpy(g_dentdata, text.c_str(), text.size() + 1);
    g_entdatasize = static_cast<int>(text.size() + 1);
}

using kztest::Capture;
using kztest::ExpectExit;

}  // namespace bsptest
