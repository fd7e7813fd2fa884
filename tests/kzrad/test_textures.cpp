// Textures for reflectivity: record checks, where each texture comes from,
// and the grey fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "radtest.h"
#include "testutil.h"
#include "wadgen.h"

using kztest::Capture;
using kztest::ExpectExit;
using kztest::TempDir;

namespace {

// Checks how texture records are validated and where LoadTextures finds each texture. The helpers
// build records in memory, whole or header-only, and SetLump packs them into the global texture
// lump; archives are written to the fixture's temporary folder. LoadTexture or LoadTextures then
// runs under Capture or, where the run must end, under ExpectExit, and the tests read the printed
// text and g_textures. Lump, entities, settings and textures are global state, so the fixture
// resets them around each test. A lump must be set before the load that reads it.
std::vector<uint8_t> Record(const std::string& name, int w, int h, uint32_t seed = 3)
{
    return wadgen::MiptexBytes(wadgen::MakeChecker(name, w, h, seed, 4));
}

// A header-only record (pixels live in an archive).
std::vector<uint8_t> Header(const std::string& name, int w = 16, int h = 16)
{
    miptex_t mt = {};
    // mt starts zeroed and the copy stops one byte short, so the name stays terminated even if it
    // is too long for the field.
    strncpy(mt.name, name.c_str(), sizeof mt.name - 1);
    mt.width = (uint32_t)w;
    mt.height = (uint32_t)h;
    std::vector<uint8_t> b(sizeof mt);
    memcpy(b.data(), &mt, sizeof mt);
    return b;
}

// The texture lump of the given records (an empty record: missing texture).
void SetLump(const std::vector<std::vector<uint8_t>>& records)
{
    // The lump starts with a 32-bit count and one 32-bit offset per record, and the records
    // follow. With two records the first one starts at byte 4 + 4 * 2 = 12.
    std::vector<uint8_t> lump(4 + 4 * records.size());
    int32_t count = (int32_t)records.size();
    memcpy(lump.data(), &count, 4);
    for (size_t i = 0; i < records.size(); i++) {
        // The offset is taken before the record is appended, so the current end of the lump is
        // where the record will start. An empty record gets -1 and adds no bytes.
        int32_t ofs = records[i].empty() ? -1 : (int32_t)lump.size();
        memcpy(lump.data() + 4 + 4 * i, &ofs, 4);
        lump.insert(lump.end(), records[i].begin(), records[i].end());
    }
    // Room has to be reserved before the copy, which writes straight through g_dtexdata.
    ReserveTexData((int64_t)lump.size());
    memcpy(g_dtexdata, lump.data(), lump.size());
    g_texdatasize = (int)lump.size();
}

// Overwrites four bytes in place without growing the vector, so at + 4 must not exceed its size.
// In a record, 16 is the width, 20 the height and 28 the offset of mip level 1.
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    memcpy(b.data() + at, &v, 4);
}

class Textures : public ::testing::Test {
protected:
    void SetUp() override
    {
        radtest::ResetSettings();
        radtest::SetSoundLevel();
        // The map name has no extension, so the map's own archive is "m.wa_" in this folder. Tests
        // choose whether it exists by writing it or not.
        safe_snprintf(g_Mapname, sizeof g_Mapname, "%s/m", dir.path().c_str());
    }
    void TearDown() override
    {
        FreeTextures();
        FreeEntities();
        radtest::SetTextureLump({});
        radtest::ResetSettings();
    }
    TempDir dir;
};

TEST_F(Textures, RecordChecks)
{
    // A 64 x 64 texture: mip offsets 40, 4136, 5160, 5416 and at least 6250 bytes.
    std::vector<uint8_t> good = Record("GOOD", 64, 64);
    miptex_t mt;
    memcpy(&mt, good.data(), sizeof mt);
    EXPECT_EQ(mt.offsets[1], 4136u);
    EXPECT_EQ(mt.offsets[3], 5416u);
    radtexture_t tex = {};
    // 6250 is the exact minimum: 40 header bytes, levels of 4096, 1024, 256 and 64 bytes ending at
    // 5480, a 2-byte palette count and 768 palette bytes.
    Capture([&] { LoadTexture(&tex, good.data(), 6250); });
    EXPECT_STREQ(tex.name, "GOOD");
    EXPECT_EQ(tex.width, 64);
    EXPECT_EQ(memcmp(tex.canvas, good.data() + 40, 64 * 64), 0);
    EXPECT_EQ(memcmp(tex.palette, good.data() + 5480 + 2, 768), 0);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> breakit;
        int64_t length;  // -1: the whole record
        const char* message;
    };
    // Each case damages one thing, so the message shows which check fired. The palette case
    // changes only the low byte of the count, turning 256 (bytes 0, 1) into 511.
    const std::vector<Case> cases = {
        {"one byte short", [](std::vector<uint8_t>&) {}, 6249, "Texture 'GOOD': no enough data."},
        {"zero width", [](std::vector<uint8_t>& b) { Set32(b, 16, 0); }, -1,
         "Texture 'GOOD': dimension (0x64) is not multiple of 16."},
        {"width 24", [](std::vector<uint8_t>& b) { Set32(b, 16, 24); }, -1, "dimension (24x64)"},
        {"moved mip level", [](std::vector<uint8_t>& b) { Set32(b, 28, 4137); }, -1,
         "Texture 'GOOD': unexpected miptex offset."},
        {"huge size whose levels wrap 32 bits",
         [](std::vector<uint8_t>& b) {
             // 2^28 is a multiple of 16, so these sizes pass the dimension check and the record
             // gets as far as the offset check.
             Set32(b, 16, 0x10000000);
             Set32(b, 20, 0x10000000);
             Set32(b, 28, 40);  // 40 + 2^56 taken modulo 2^32
         },
         -1, "unexpected miptex offset"},
        {"palette count", [](std::vector<uint8_t>& b) { b[5480] = 255; }, -1, "palette size is not 256."},
    };
    for (const Case& c : cases) {
        // A fresh copy keeps one case's damage out of the next.
        std::vector<uint8_t> b = good;
        c.breakit(b);
        int64_t length = c.length < 0 ? (int64_t)b.size() : c.length;
        std::string out = ExpectExit([&] { LoadTexture(&tex, b.data(), length); });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
        // The error exit was expected, so the flag is cleared before the next case.
        fatal = false;
    }
    // tex is a local outside g_textures, so its canvas is released here and not by the fixture's
    // FreeTextures.
    free(tex.canvas);
}

TEST_F(Textures, FromLumpThenMapArchiveElseGreyDefault)
{
    // The archive's texture is 32 wide while the lump's header for it says 16, so a width of 32
    // later proves that the archive record was used.
    wadgen::WriteWad(dir.file("m.wa_"), {wadgen::MakeChecker("INWA", 32, 16, 5, 4)});
    // The wad key and folders are not used while "%s.wa_" exists.
    radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n\"wad\" \"nowhere.wad\"\n}\n");
    // One entry for each outcome: pixels in the lump, pixels in the archive, a name found nowhere,
    // and no record at all.
    SetLump({Record("INLUMP", 16, 16), Header("inwa"), Header("GONE"), {}});
    std::string out = Capture([] { LoadTextures(); });
    ASSERT_EQ(g_numtextures, 4);
    EXPECT_STREQ(g_textures[0].name, "INLUMP");
    EXPECT_STREQ(g_textures[1].name, "INWA");  // the archive record's name
    EXPECT_EQ(g_textures[1].width, 32);
    EXPECT_STREQ(g_textures[2].name, "GONE");
    EXPECT_EQ(g_textures[2].width, 16);
    EXPECT_EQ(g_textures[2].palette[7][1], 128);
    EXPECT_NE(out.find("Load Textures:\n"), std::string::npos);
    EXPECT_NE(out.find("Using Wadfile: " + dir.file("m.wa_") + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("differs from its reference name"), std::string::npos) << out;  // case ignored
    EXPECT_NE(out.find("Warning: Texture 'GONE': texture is not found in wad files."), std::string::npos);
    EXPECT_NE(out.find("Warning: Invalid texture data in 'test.bsp'."), std::string::npos);
    EXPECT_NE(out.find("4 textures referenced\n"), std::string::npos);
    EXPECT_EQ(out.find("nowhere"), std::string::npos);
    for (int i = 0; i < 4; i++)
        for (float r : g_textures[i].reflectivity)
            EXPECT_TRUE(r > 0 && r <= 1) << i;
}

TEST_F(Textures, WadKeyArchivesInTheFolders)
{
    std::string folder = dir.file("textures");
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    wadgen::WriteWad(folder + "/first.wad", {wadgen::MakeChecker("A", 16, 16, 1)});
    // Archive "second": its only entry claims more bytes than the file has.
    std::vector<uint8_t> lump = Record("B", 16, 16);
    // The file is a 12-byte header, the record, then one 32-byte directory entry that starts at 12
    // + lump.size().
    std::vector<uint8_t> wad(12 + lump.size() + 32, 0);
    memcpy(wad.data(), "WAD3", 4);
    memcpy(wad.data() + 12, lump.data(), lump.size());
    int32_t n = 1, dirofs = (int32_t)(12 + lump.size()), pos = 12, disk = 100000;
    memcpy(wad.data() + 4, &n, 4);
    memcpy(wad.data() + 8, &dirofs, 4);
    uint8_t* entry = wad.data() + dirofs;
    memcpy(entry, &pos, 4);
    memcpy(entry + 4, &disk, 4);
    entry[12] = 0x43;
    entry[16] = 'B';
    kztest::WriteBytes(folder + "/second.wad", wad);

    // A folder that does not exist is put first to show that the search goes on to the next one.
    AddWadFolder("/nonexistent");
    AddWadFolder(folder.c_str());
    // The key mixes empty items, a full path with doubled backslashes and a name without
    // extension. The expected output shows the path cut down to first.wad and "second" completed
    // to second.wad.
    radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n\"wad\" \";c:\\\\maps\\\\first.wad;;second;\"\n}\n");
    SetLump({Header("A"), Header("B")});
    std::string out = Capture([] { LoadTextures(); });
    EXPECT_NE(out.find("Warning: Couldn't open " + dir.file("m.wa_")), std::string::npos) << out;
    EXPECT_NE(out.find("Opening wad files from directories:\n  /nonexistent\n  " + folder + "\n"), std::string::npos);
    EXPECT_NE(out.find("Using Wadfile: " + folder + "/first.wad\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Using Wadfile: " + folder + "/second.wad\n"), std::string::npos);
    EXPECT_NE(out.find("Warning: Texture 'B': invalid texture data in '" + folder + "/second.wad'."),
              std::string::npos) << out;
    EXPECT_EQ(g_textures[0].width, 16);
    EXPECT_NE(g_textures[0].palette[0][0] | g_textures[0].palette[1][0], 128);

    // An archive found in no folder ends the run once all were tried.
    FreeTextures();
    // missing.wad comes first in the key, so the line about first.wad in the output shows that the
    // search did not stop at the failure.
    radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n\"wad\" \"missing.wad;first\"\n}\n");
    out = ExpectExit([] { LoadTextures(); });
    EXPECT_NE(out.find("Could not locate wad file missing.wad"), std::string::npos) << out;
    EXPECT_NE(out.find("Using Wadfile: " + folder + "/first.wad"), std::string::npos);
    fatal = false;
}

TEST_F(Textures, BrokenArchivesAreRefused)
{
    struct Case {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<uint8_t> baddir(12, 0);
    memcpy(baddir.data(), "WAD3", 4);
    baddir[4] = 1;  // one entry at offset 0 + 32 bytes: past the 12-byte file
    // Three bytes cannot hold the 12-byte header, while the second case has a full header with the
    // wrong magic, hence the different messages.
    const std::vector<Case> cases = {
        {{'W', 'A', 'D'}, "Invalid wad file '"},
        {{'P', 'A', 'K', '1', 0, 0, 0, 0, 0, 0, 0, 0}, "isn't a Wadfile!"},
        {baddir, "Invalid wad file '"},
    };
    // The record has no pixels of its own, so the loader has to turn to the archive.
    SetLump({Header("A")});
    for (const Case& c : cases) {
        kztest::WriteBytes(dir.file("m.wa_"), c.bytes);
        std::string out = ExpectExit([] { LoadTextures(); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        FreeTextures();
        fatal = false;
    }
}

TEST_F(Textures, NoTexturesAndMaskedReflectivity)
{
    g_rad.notextures = true;
    SetLump({Header("A"), Header("B")});
    std::string out = Capture([] { LoadTextures(); });
    EXPECT_EQ(out.find("Load Textures:"), std::string::npos);
    ASSERT_EQ(g_numtextures, 2);
    EXPECT_STREQ(g_textures[1].name, "DEFAULT");
    // Level 128 is 0.502 of full scale; raised to 1.76 it gives about 0.297, and times 0.7 about
    // 0.208.
    const float grey = (float)(pow(128 / 255.0, 1.76) * 0.7);
    EXPECT_NEAR(g_textures[1].reflectivity[0], grey, 1e-6);

    // A masked texture whose every pixel is see-through reflects nothing.
    g_rad.notextures = false;
    wadgen::Texture t = wadgen::MakeChecker("{MASK", 16, 16, 9, 4);
    // In a texture whose name starts with "{", palette index 255 marks a see-through pixel.
    std::fill(t.pixels.begin(), t.pixels.end(), 255);
    SetLump({wadgen::MiptexBytes(t)});
    Capture([] { LoadTextures(); });
    EXPECT_EQ(g_textures[0].reflectivity[0], 0.0f);
    EXPECT_EQ(g_textures[0].reflectivity[2], 0.0f);
}

}  // namespace
