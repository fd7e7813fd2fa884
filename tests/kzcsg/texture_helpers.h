// Helpers of the texture, archive and entity-writer tests: resetting the
// tables those stages fill, and raw texture archives whose every field can
// be set (to build broken ones).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bspfile.h"
#include "csg.h"
#include "entities.h"
#include "wadgen.h"

namespace csgtest {

inline void ClearEntity(entity_t* e)
{
    while (e->epairs)
        DeleteKey(e, e->epairs->key);
    memset(e, 0, sizeof(*e));
}

inline void ClearEntities()
{
    for (int i = 0; i < g_numentities; i++)
        ClearEntity(&g_entities[i]);
    g_numentities = 0;
}

// Empties the texture, projection, archive and entity tables and restores
// the archive settings to their defaults; the world entity exists.
inline void ResetTextureState()
{
    KzThrowOnExit();
    fatal = false;  // an earlier error of the process leaves it set
    ResetTextureTables();
    FreeWadPaths();
    ClearEntities();
    g_numentities = 1;
    SetKeyValue(&g_entities[0], "classname", "worldspawn");
    g_WadInclude = {"vorq.wad"};
    g_wadtextures = true;
    g_bWadAutoDetect = false;
    g_nMapFileVersion = 0;
    g_developer = DEVELOPER_LEVEL_ALWAYS;
    g_verbose = false;
    if (!g_dtexdata)
        dtexdata_init();
}

inline void Put32(std::vector<uint8_t>& b, size_t at, int32_t v)
{
    memcpy(b.data() + at, &v, 4);
}

// One directory entry of a raw archive.
struct RawEntry {
    int32_t filepos;
    int32_t disksize;
    int32_t size;
    std::string name;  // copied into the 16 name bytes, without NUL when 16 long
};

// An archive of the given lumps (placed from offset 12 on) with a directory
// built from `entries` (filepos -1: the start of lump i, i = entry index).
inline std::vector<uint8_t> RawWad(const std::vector<std::vector<uint8_t>>& lumps, std::vector<RawEntry> entries,
                                   const char* magic = "WAD3")
{
    std::vector<uint8_t> b(12);
    memcpy(b.data(), magic, 4);
    std::vector<int32_t> starts;
    for (const auto& l : lumps) {
        starts.push_back((int32_t)b.size());
        b.insert(b.end(), l.begin(), l.end());
    }
    Put32(b, 4, (int32_t)entries.size());
    Put32(b, 8, (int32_t)b.size());
    for (size_t i = 0; i < entries.size(); i++) {
        RawEntry& e = entries[i];
        if (e.filepos == -1)
            e.filepos = starts[i];
        if (e.disksize == -1)
            e.disksize = (int32_t)lumps[i].size();
        if (e.size == -1)
            e.size = e.disksize;
        std::vector<uint8_t> d(32, 0);
        memcpy(d.data(), &e.filepos, 4);
        memcpy(d.data() + 4, &e.disksize, 4);
        memcpy(d.data() + 8, &e.size, 4);
        d[12] = 0x43;
        memcpy(d.data() + 16, e.name.data(), e.name.size() < 16 ? e.name.size() : 16);
        b.insert(b.end(), d.begin(), d.end());
    }
    return b;
}

// A texture lump for `name` of the given size (pixels from the checker).
inline std::vector<uint8_t> Lump(const std::string& name, int w = 16, int h = 16, uint32_t seed = 1)
{
    return wadgen::MiptexBytes(wadgen::MakeChecker(name, w, h, seed, 4));
}

}  // namespace csgtest
