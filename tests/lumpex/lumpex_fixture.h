// Helpers for the lumpex tests: small level files written through the
// shared writer, texture lumps built record by record, and the driver run
// in-process with its output captured.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bspfile.h"
#include "lumpex.h"
#include "messages.h"
#include "options.h"
#include "runcapture.h"
#include "testutil.h"

namespace lumpextest {

// Empties every table and restores the default limits and options.
inline void ClearLevel()
{
    // From here on a fatal exit raises KzExitError instead of ending the test process, which is
    // what RunLumpex catches.
    KzThrowOnExit();
    ResetMessagesForTest();
    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    g_chart = false;
    g_info = true;
    dtexdata_init();
    g_nummodels = g_visdatasize = g_lightdatasize = g_texdatasize = g_entdatasize = 0;
    g_numleafs = g_numplanes = g_numvertexes = g_numnodes = g_numtexinfo = 0;
    g_numfaces = g_numclipnodes = g_numedges = g_nummarksurfaces = g_numsurfedges = 0;
    // Only the first bytes of the old text are zeroed. The size of 0 set above is what makes the
    // lump empty, so readers must go by g_entdatasize.
    memset(g_dentdata, 0, 64);
}

// A texture lump built in order: records follow the offset table; a missing
// texture gets offset -1 and no record.
struct TexLump {
    struct Tex {
        std::string name;
        bool missing;
        uint32_t width, height;
        int pixels;  // bytes of pixel data after the header (0: header only)
    };
    std::vector<Tex> textures;

    TexLump& Add(const std::string& name, uint32_t w, uint32_t h, int pixels)
    {
        textures.push_back({name, false, w, h, pixels});
        return *this;
    }
    TexLump& AddMissing()
    {
        textures.push_back({"", true, 0, 0, 0});
        return *this;
    }
    // The layout is a 32-bit count, one 32-bit offset per texture, then the records. Two textures
    // give a table of 4 + 4 * 2 = 12 bytes, so the first record starts at 12 and the second at 12
    // + sizeof mt + the pixel bytes of the first.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> out(4 + 4 * textures.size());
        const int32_t n = static_cast<int32_t>(textures.size());
        memcpy(out.data(), &n, 4);
        for (size_t i = 0; i < textures.size(); i++) {
            int32_t ofs = -1;
            const Tex& t = textures[i];
            if (!t.missing) {
                ofs = static_cast<int32_t>(out.size());
                miptex_t mt;
                memset(&mt, 0, sizeof mt);
                // A shorter name stays padded with zeros from the memset. A name that fills the
                // field is stored without a NUL.
                memcpy(mt.name, t.name.c_str(), std::min(t.name.size(), sizeof mt.name));
                mt.width = t.width;
                mt.height = t.height;
                // Non-zero offsets mark a texture that carries its pixels. They are merely
                // distinct values past the header, not the true starts of the four mip levels.
                if (t.pixels)
                    for (int m = 0; m < 4; m++)
                        mt.offsets[m] = static_cast<uint32_t>(sizeof mt + m);
                // The record's position is kept as an index because the resize may move the
                // buffer.
                const size_t at = out.size();
                out.resize(at + sizeof mt + static_cast<size_t>(t.pixels));
                memcpy(out.data() + at, &mt, sizeof mt);
                // The texture's index is part of the pattern, so swapped or shifted pixel data
                // shows up in a byte comparison.
                for (int p = 0; p < t.pixels; p++)
                    out[at + sizeof mt + static_cast<size_t>(p)] = static_cast<uint8_t>(i * 31 + p);
            }
            // This runs for a missing texture too and stores its -1, so later textures keep their
            // index.
            memcpy(out.data() + 4 + 4 * i, &ofs, 4);
        }
        return out;
    }
    void Install() const
    {
        const std::vector<uint8_t> b = Bytes();
        // Space must be reserved before the copy, and the size is set last to match the bytes
        // copied.
        ReserveTexData(static_cast<int64_t>(b.size()));
        memcpy(g_dtexdata, b.data(), b.size());
        g_texdatasize = static_cast<int>(b.size());
    }
};

inline std::vector<uint8_t> TexLumpBytes()
{
    return std::vector<uint8_t>(g_dtexdata, g_dtexdata + g_texdatasize);
}

// The NUL counts towards the lump size: "{}" gives 3 with it and 2 without. Text and NUL must fit
// in g_dentdata together.
inline void SetEntities(const std::string& text, bool nul = true)
{
    memcpy(g_dentdata, text.data(), text.size());
    g_entdatasize = static_cast<int>(text.size());
    if (nul)
        g_dentdata[g_entdatasize++] = '\0';
}

inline std::string EntityLump()
{
    // The string is built from the stored size, so NUL bytes inside or at the end of the lump are
    // kept and can be compared.
    return std::string(g_dentdata, static_cast<size_t>(g_entdatasize));
}

// The text is already in the compact layout that a parsed import produces, which lets the
// round-trip tests expect identical level files.
const char kWorld[] =
    "{\n\"classname\" \"worldspawn\"\n\"wad\" \"example.wad\"\n}\n"
    "{\n\"classname\" \"light\"\n\"origin\" \"0 0 32\"\n\"light\" \"200\"\n}\n";

// A level with one triangle face (so extents and statistics have something
// to work on), the given entity text (NUL appended) and texture lump.
inline void BuildLevel(const std::string& path, const std::string& entities = kWorld,
                       const TexLump& textures = TexLump().Add("WALL", 16, 16, 16 * 16 + 85).Add("SKY", 8, 8, 0))
{
    ClearLevel();
    g_numplanes = 1;
    g_dplanes[0] = {{0, 0, 1}, 64, 2};
    g_numleafs = 2;
    g_dleafs[0] = {-2, -1, {0, 0, 0}, {0, 0, 0}, 0, 0, {0, 0, 0, 0}};
    g_dleafs[1] = {-1, -1, {-64, -64, 0}, {64, 64, 64}, 0, 1, {0, 0, 0, 0}};
    g_numvertexes = 3;
    g_dvertexes[0] = {{0, 0, 64}};
    g_dvertexes[1] = {{64, 0, 64}};
    g_dvertexes[2] = {{0, 64, 64}};
    g_numnodes = 1;
    // Negative children name leaves as -(leaf + 1): -1 is leaf 0 and -2 is leaf 1.
    g_dnodes[0] = {0, {-1, -2}, {-64, -64, 0}, {64, 64, 64}, 0, 1};
    g_numtexinfo = 1;
    g_texinfo[0] = {{{1, 0, 0, 0}, {0, 1, 0, 0}}, 0, 0};
    g_numfaces = 1;
    g_dfaces[0] = {0, 0, 0, 3, 0, {0, 255, 255, 255}, -1};
    g_nummarksurfaces = 1;
    g_dmarksurfaces[0] = 0;
    g_numsurfedges = 3;
    // A negative entry walks its edge backwards. Edges 1, 2 and -3 visit vertices 0 to 1, 1 to 2
    // and 2 to 0, which closes the triangle.
    g_dsurfedges[0] = 1;
    g_dsurfedges[1] = 2;
    g_dsurfedges[2] = -3;
    // Edge 0 is left unused because zero has no sign to show a direction.
    g_numedges = 4;
    g_dedges[1] = {{0, 1}};
    g_dedges[2] = {{1, 2}};
    g_dedges[3] = {{0, 2}};
    g_nummodels = 1;
    g_dmodels[0] = {{-64, -64, 0}, {64, 64, 64}, {0, 0, 0}, {0, -1, -1, -1}, 1, 0, 1};
    SetEntities(entities);
    textures.Install();
    // The writer takes its data from the global tables, so this must come after all of them are
    // filled.
    WriteBSPFile(path.c_str());
}

// Comparing this number before and after a run tells a replaced file from an untouched one even
// when the bytes are equal. A file that can't be read gives 0.
inline ino_t Inode(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_ino;
}

struct RunResult {
    int code = 0;
    std::string output;
};

// Runs the driver in-process (argument 0 is a path inside `dir`, so no
// settings file is found) and returns its exit code and output.
inline RunResult RunLumpex(const kztest::TempDir& dir, std::vector<std::string> args)
{
    // The options are globals that outlive a run, so each run starts from the defaults instead of
    // inheriting the last one's.
    KzThrowOnExit();
    ResetMessagesForTest();
    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    g_chart = false;
    g_info = true;
    strcpy(g_Mapname, "Uninitialized variable ::g_Mapname");

    std::vector<std::string> words;
    words.push_back(dir.file("lumpex"));
    for (std::string& a : args)
        words.push_back(a);
    // The pointers are taken only after the word list is complete, since growing it could move the
    // strings. The words must outlive the call.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    RunResult r;
    testing::internal::CaptureStdout();
    try {
        r.code = LumpexMain(static_cast<int>(words.size()), argv.data());
    } catch (const KzExitError& e) {
        r.code = e.code;
    }
    // The capture ends after the catch, so a run that exits early still returns what it printed.
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

using kztest::Capture;
using kztest::ExpectExit;

}  // namespace lumpextest
