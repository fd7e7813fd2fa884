// Texture archives and archive lists are outside input: a broken archive
// must end the run through Error, never read outside the file or allocate
// from a size read from it. The same bytes are also read as a flat archive
// list, as a grouped configuration (group "main") and as a world "wad" key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzzutil.h"
#include "bspfile.h"
#include "csg.h"
#include "messages.h"

static std::string s_dir;
static std::string s_wadpath;

static void Reset()
{
    fatal = false;
    ResetTextureTables();
    FreeWadPaths();
    for (int i = 0; i < g_numentities; i++)
        while (g_entities[i].epairs)
            DeleteKey(&g_entities[i], g_entities[i].epairs->key);
    g_numentities = 1;
    SetKeyValue(&g_entities[0], "classname", "worldspawn");
    g_WadInclude = {"vorq.wad"};
    g_wadtextures = true;
    g_bWadAutoDetect = false;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    char tmpl[] = "/tmp/kzcsg-wad-fuzz-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    s_dir = tmpl;
    s_wadpath = s_dir + "/in.wad";
    safe_snprintf(g_Mapname, sizeof(g_Mapname), "%s/map", s_dir.c_str());
    dtexdata_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fopen(s_wadpath.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    const bool referenced = size & 1;

    // Read the directory, then use every texture it names.
    Reset();
    PushWadPath(s_wadpath.c_str(), referenced);
    std::vector<std::string> names;
    FuzzTry([&] {
        TEX_InitFromWad();
        for (int i = 0; i < TEX_NumDirectoryEntries() && names.size() < 32; i++)
            names.push_back(TEX_DirectoryEntry(i)->lump.name);
    });

    Reset();
    PushWadPath(s_wadpath.c_str(), referenced);
    FuzzTry([&] {
        for (const std::string& n : names) {
            FindMiptex(n.c_str());
            g_texinfo[g_numtexinfo].miptex = (int)g_texmap.size();
            g_texmap.push_back(n);
            g_numtexinfo++;
        }
        WriteMiptex();
    });

    // The same bytes as a flat list of archives, as a grouped configuration
    // and as a "wad" key.
    Reset();
    FuzzTry([] { LoadWadcfgfile(s_wadpath.c_str()); });
    Reset();
    FuzzTry([] { LoadWadconfig(s_wadpath.c_str(), "main"); });
    Reset();
    std::string value(reinterpret_cast<const char*>(data), size < MAX_VALUE ? size : MAX_VALUE);
    SetKeyValue(&g_entities[0], "wad", value.c_str());
    FuzzTry([] { GetUsedWads(); });
    Reset();
    return 0;
}
