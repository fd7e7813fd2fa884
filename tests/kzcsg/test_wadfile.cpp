// Texture archives: reading, choosing among duplicates, the texture lump,
// the "wad" key and the "%s.wa_" archive, and broken archives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "testutil.h"
#include "texture_helpers.h"

using csgtest::Lump;
using csgtest::RawEntry;
using csgtest::RawWad;

namespace {

// One record of the texture lump in a form the tests can compare. The raw bytes are kept next to
// the decoded fields so that a whole record can be matched against wadgen::MiptexBytes.
struct ReadTexture {
    std::string name;
    uint32_t width = 0, height = 0;
    bool pixels = false;          // offsets[0] != 0
    std::vector<uint8_t> bytes;   // the whole record as stored
};

// The texture lump as written, in order; an empty name marks offset -1.
std::vector<ReadTexture> ReadTextureLump()
{
    std::vector<ReadTexture> out;
    // A size of zero means that no lump was written at all; an empty map gives a lump of four
    // bytes holding a count of 0. Both yield an empty list here.
    if (g_texdatasize == 0)
        return out;
    int32_t count;
    memcpy(&count, g_dtexdata, 4);
    if (count <= 0)
        return out;
    // The lump starts with a 32-bit count, followed by that many 32-bit offsets counted from the
    // start of the lump, and then the records.
    std::vector<int32_t> ofs(count);
    memcpy(ofs.data(), g_dtexdata + 4, 4 * count);
    for (int i = 0; i < count; i++) {
        ReadTexture t;
        // A texture with a negative offset is still added to the result, with its default values,
        // so that positions in the result match texture numbers in the lump.
        if (ofs[i] >= 0) {
            miptex_t mt;
            memcpy(&mt, g_dtexdata + ofs[i], sizeof(mt));
            t.name = mt.name;
            t.width = mt.width;
            t.height = mt.height;
            t.pixels = mt.offsets[0] != 0;
            // The lump stores no record sizes, so a record is taken to run up to the next offset,
            // and the last one to the end of the data. This relies on the records lying in index
            // order.
            int end = i + 1 < count ? ofs[i + 1] : g_texdatasize;
            t.bytes.assign(g_dtexdata + ofs[i], g_dtexdata + end);
        }
        out.push_back(t);
    }
    return out;
}

// One entry of the written archive: its directory name and the stored bytes it points to.
struct WaLump {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Reads the archive back without the code under test: a 12-byte header of magic, entry count and
// directory position, then the lumps, then 32 bytes of directory per entry.
std::vector<WaLump> ReadWa(const std::string& path)
{
    std::vector<uint8_t> b = kztest::ReadBytes(path);
    EXPECT_GE(b.size(), 12u);
    EXPECT_EQ(memcmp(b.data(), "WAD3", 4), 0);
    int32_t count, dir;
    memcpy(&count, b.data() + 4, 4);
    memcpy(&dir, b.data() + 8, 4);
    // The directory has to end exactly at the end of the file, so stray bytes after it or a wrong
    // count are noticed.
    EXPECT_EQ((size_t)dir + 32 * (size_t)count, b.size());
    std::vector<WaLump> out;
    for (int i = 0; i < count; i++) {
        lumpinfo_t e;
        memcpy(&e, b.data() + dir + 32 * i, 32);
        out.push_back({e.name, std::vector<uint8_t>(b.begin() + e.filepos, b.begin() + e.filepos + e.disksize)});
    }
    return out;
}

class WadfileTest : public ::testing::Test {
protected:
    // Placing the map name inside the temporary directory makes WriteMiptex put its ".wa_" file
    // there too.
    void SetUp() override
    {
        csgtest::ResetTextureState();
        safe_snprintf(g_Mapname, sizeof(g_Mapname), "%s/map", dir.path().c_str());
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a WADROOT set by one test would
        // otherwise change how later tests find their archives.
        unsetenv("WADROOT");
        csgtest::ResetTextureState();
    }

    // Returns the full path, which the tests both pass to PushWadPath and look for in the
    // messages.
    std::string Wad(const std::string& name, const std::vector<wadgen::Texture>& textures)
    {
        std::string path = dir.file(name);
        EXPECT_TRUE(wadgen::WriteWad(path, textures));
        return path;
    }
    // Writes the bytes unchecked, for archives that wadgen::WriteWad would not produce. Reusing a
    // name within a test replaces the earlier file.
    std::string RawFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::string path = dir.file(name);
        kztest::WriteBytes(path, bytes);
        return path;
    }
    // Uses the textures as a side would: a projection per name.
    void Use(const std::vector<std::string>& names)
    {
        // FindMiptex enters the name in the table of used textures. The projection gets the index
        // its name is about to have in g_texmap, so the index is read before push_back. After a
        // reset, {"STONE", "BRICK"} gives projections 0 and 1 with miptex 0 and 1.
        for (const std::string& n : names) {
            FindMiptex(n.c_str());
            g_texinfo[g_numtexinfo].miptex = (int)g_texmap.size();
            g_texmap.push_back(n);
            g_numtexinfo++;
        }
    }
    // Runs WriteMiptex and returns its output; fails on an error.
    std::string Write()
    {
        testing::internal::CaptureStdout();
        try {
            WriteMiptex();
        } catch (const KzExitError&) {
            // Ends the capture before reporting, so the output of the failed run shows up in the
            // test's own failure message.
            std::string out = testing::internal::GetCapturedStdout();
            ADD_FAILURE() << "WriteMiptex failed:\n" << out;
            return out;
        }
        return testing::internal::GetCapturedStdout();
    }
    // Runs WriteMiptex expecting the run to end; returns the output.
    std::string WriteFails()
    {
        // Same scheme as Write with the outcome reversed: returning normally is the failure. The
        // exit code is checked as well, so that a run ended with status 0 does not pass.
        testing::internal::CaptureStdout();
        bool threw = false;
        try {
            WriteMiptex();
        } catch (const KzExitError& e) {
            threw = true;
            EXPECT_EQ(e.code, 1);
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(threw) << out;
        return out;
    }
    // Built from g_Mapname at the time of the call, so it follows a test that changes the map
    // name.
    std::string WaPath() const { return std::string(g_Mapname) + ".wa_"; }

    kztest::TempDir dir;
};

TEST_F(WadfileTest, IncludedTexturesKeepPixelsReferencedOnesGoToTheWaArchive)
{
    std::vector<wadgen::Texture> inc = {wadgen::MakeChecker("STONE", 64, 32, 3), wadgen::MakeChecker("SKY", 32, 32, 4)};
    std::vector<wadgen::Texture> ref = {wadgen::MakeChecker("BRICK", 16, 48, 5), wadgen::MakeChecker("UNUSED", 16, 16, 6)};
    std::string incpath = Wad("vorq.wad", inc);
    std::string refpath = Wad("walls.wad", ref);
    PushWadPath(refpath.c_str(), true);
    PushWadPath(incpath.c_str(), true);  // included through the "vorq.wad" pattern
    // The order of use differs on purpose from the sorted order of the lump, so that the
    // renumbering of the projections can be seen below. UNUSED is left out and must reach neither
    // output.
    Use({"STONE", "BRICK", "SKY"});
    std::string out = Write();

    // Sorted by archive (walls.wad opened first), then name.
    std::vector<ReadTexture> lump = ReadTextureLump();
    ASSERT_EQ(lump.size(), 3u);
    EXPECT_EQ(lump[0].name, "BRICK");
    EXPECT_FALSE(lump[0].pixels);
    // A referenced texture leaves just its header in the map. The size is still stored there,
    // while the pixels are expected in the ".wa_" archive.
    EXPECT_EQ(lump[0].bytes.size(), sizeof(miptex_t));
    EXPECT_EQ(lump[0].width, 16u);
    EXPECT_EQ(lump[0].height, 48u);
    EXPECT_EQ(lump[1].name, "SKY");
    EXPECT_EQ(lump[1].bytes, wadgen::MiptexBytes(inc[1]));
    EXPECT_EQ(lump[2].name, "STONE");
    EXPECT_EQ(lump[2].bytes, wadgen::MiptexBytes(inc[0]));

    // Projections now point at the sorted lump.
    EXPECT_EQ(g_texinfo[0].miptex, 2);
    EXPECT_EQ(g_texinfo[1].miptex, 0);
    EXPECT_EQ(g_texinfo[2].miptex, 1);

    std::vector<WaLump> wa = ReadWa(WaPath());
    ASSERT_EQ(wa.size(), 1u);
    EXPECT_EQ(wa[0].name, "BRICK");
    EXPECT_EQ(wa[0].bytes, wadgen::MiptexBytes(ref[0]));

    // The key lists the file name without its directory, and omits the included archive because
    // the map already holds those pixels.
    EXPECT_STREQ(ValueForKey(&g_entities[0], "wad"), "walls.wad;");
    EXPECT_NE(out.find("Including Wadfile: " + incpath), std::string::npos) << out;
    EXPECT_NE(out.find("Using Wadfile: " + refpath), std::string::npos) << out;
    // One of three used textures is 33.33 percent. The count in brackets is the size of the
    // archive, so it includes UNUSED.
    EXPECT_NE(out.find(" - Contains 1 used texture, 33.33 percent of map (2 textures in wad)"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" - Contains 2 used textures, 66.67 percent of map (2 textures in wad)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Wad files required to run the map: \"walls.wad;\""), std::string::npos) << out;
}

TEST_F(WadfileTest, NoWadTexturesIncludesEveryArchiveAndWritesAnEmptyWa)
{
    std::string a = Wad("a.wad", {wadgen::MakeChecker("STONE", 16, 16, 1)});
    PushWadPath(a.c_str(), true);
    // With this switch off, an archive pushed as referenced is included all the same. No archive
    // is then needed at run time, so the key is empty, yet the ".wa_" file is still written with
    // zero entries.
    g_wadtextures = false;
    Use({"STONE"});
    std::string out = Write();
    std::vector<ReadTexture> lump = ReadTextureLump();
    ASSERT_EQ(lump.size(), 1u);
    EXPECT_TRUE(lump[0].pixels);
    EXPECT_TRUE(ReadWa(WaPath()).empty());
    EXPECT_STREQ(ValueForKey(&g_entities[0], "wad"), "");
    EXPECT_NE(out.find("Wad files required to run the map: (None)"), std::string::npos) << out;
}

TEST_F(WadfileTest, WadIncludePatternsMatchAnySubstringIgnoringCase)
{
    std::string a = Wad("Decals_Set.wad", {wadgen::MakeChecker("STONE", 16, 16, 1)});
    PushWadPath(a.c_str(), true);
    // The pattern is neither the whole name nor in the same case as "Decals_Set.wad", and has to
    // match anyway. Included pixels in the lump are the evidence.
    g_WadInclude.push_back("decals");
    Use({"STONE"});
    Write();
    EXPECT_TRUE(ReadTextureLump()[0].pixels);
}

TEST_F(WadfileTest, PreferenceAmongTexturesOfOneName)
{
    // Same name in a referenced archive listed first and an included one:
    // the included one wins.
    wadgen::Texture refstone = wadgen::MakeChecker("STONE", 16, 16, 1);
    // The candidates differ in size, so the record that ends up in the lump tells which archive it
    // came from.
    wadgen::Texture incstone = wadgen::MakeChecker("STONE", 32, 32, 2);
    std::string ref = Wad("first.wad", {refstone});
    std::string inc = Wad("second.wad", {incstone});
    // Same name in two referenced archives: the earlier wins.
    std::string r1 = Wad("r1.wad", {wadgen::MakeChecker("BRICK", 16, 32, 3)});
    std::string r2 = Wad("r2.wad", {wadgen::MakeChecker("BRICK", 48, 16, 4)});
    PushWadPath(ref.c_str(), true);
    PushWadPath(inc.c_str(), false);
    PushWadPath(r1.c_str(), true);
    PushWadPath(r2.c_str(), true);
    Use({"STONE", "BRICK"});
    Write();
    // The lump is sorted by archive and name, so looking records up by name keeps the checks
    // independent of their positions.
    std::map<std::string, ReadTexture> byname;
    for (const ReadTexture& t : ReadTextureLump())
        byname[t.name] = t;
    EXPECT_EQ(byname["STONE"].bytes, wadgen::MiptexBytes(incstone));
    // 16x32 is the BRICK of r1.wad, which was pushed before r2.wad.
    EXPECT_EQ(byname["BRICK"].width, 16u);
    EXPECT_EQ(byname["BRICK"].height, 32u);
}

TEST_F(WadfileTest, DuplicateNameInOneArchiveTakesTheLowerPositionAndWarns)
{
    std::vector<uint8_t> first = Lump("STONE", 16, 16, 1);
    std::vector<uint8_t> second = Lump("STONE", 32, 16, 2);
    // The directory lists the later lump first.
    std::vector<uint8_t> bytes = RawWad({first, second}, {{-1, -1, -1, "STONE"}, {-1, -1, -1, "stone"}});
    // The last 64 bytes of the file are the two 32-byte directory entries. Exchanging position and
    // stored size makes "STONE", listed first, point to the later 32-wide lump, and "stone" to the
    // earlier 16-wide one.
    lumpinfo_t e0, e1;
    memcpy(&e0, bytes.data() + bytes.size() - 64, 32);
    memcpy(&e1, bytes.data() + bytes.size() - 32, 32);
    std::swap(e0.filepos, e1.filepos);
    std::swap(e0.disksize, e1.disksize);
    memcpy(bytes.data() + bytes.size() - 64, &e0, 32);
    memcpy(bytes.data() + bytes.size() - 32, &e1, 32);
    std::string path = RawFile("dup.wad", bytes);
    PushWadPath(path.c_str(), false);
    Use({"STONE"});
    std::string out = Write();
    ASSERT_EQ(ReadTextureLump().size(), 1u);
    // Width 16 shows that the position in the file decides and not the order of the directory. The
    // names differ in case but count as the same texture.
    EXPECT_EQ(ReadTextureLump()[0].width, 16u);
    EXPECT_NE(out.find("Texture STONE is in wad file " + path + " more than once"), std::string::npos) << out;
}

TEST_F(WadfileTest, AnimatingAndToggledFramesAreAdded)
{
    std::string a = Wad("anim.wad", {wadgen::MakeChecker("+0BUTTON", 16, 16, 1), wadgen::MakeChecker("+1BUTTON", 16, 16, 2),
                                     wadgen::MakeChecker("+ABUTTON", 16, 16, 3), wadgen::MakeChecker("+KBUTTON", 16, 16, 4),
                                     wadgen::MakeChecker("-2FAN", 16, 16, 5), wadgen::MakeChecker("-3FAN", 16, 16, 6)});
    PushWadPath(a.c_str(), false);
    // One frame of a group is enough to bring in the others, and it need not be the first: -3FAN
    // pulls in -2FAN.
    Use({"+0BUTTON", "-3FAN"});
    std::string out = Write();
    std::vector<std::string> names;
    for (const ReadTexture& t : ReadTextureLump())
        names.push_back(t.name);
    // "+K" is no frame character; byte order of names.
    EXPECT_EQ(names, (std::vector<std::string>{"+0BUTTON", "+1BUTTON", "+ABUTTON", "-2FAN", "-3FAN"}));
    // +1BUTTON and +ABUTTON come from the first group and -2FAN from the second, which makes
    // three.
    EXPECT_NE(out.find("added 3 additional animating textures."), std::string::npos) << out;
}

TEST_F(WadfileTest, WadAutoDetectLeavesOutArchivesWithoutUsedTextures)
{
    std::string used = Wad("used.wad", {wadgen::MakeChecker("STONE", 16, 16, 1)});
    std::string unused = Wad("unused.wad", {wadgen::MakeChecker("OTHER", 16, 16, 2)});
    // The unused archive is pushed first, so a choice by position alone would not give the
    // expected key.
    PushWadPath(unused.c_str(), true);
    PushWadPath(used.c_str(), true);
    g_bWadAutoDetect = true;
    Use({"STONE"});
    std::string out = Write();
    EXPECT_STREQ(ValueForKey(&g_entities[0], "wad"), "used.wad;");
    EXPECT_EQ(out.find("unused.wad"), std::string::npos) << out;

    // Without auto-detection both are named.
    csgtest::ResetTextureState();
    PushWadPath(unused.c_str(), true);
    PushWadPath(used.c_str(), true);
    Use({"STONE"});
    out = Write();
    EXPECT_STREQ(ValueForKey(&g_entities[0], "wad"), "unused.wad;used.wad;");
    // An archive that supplies nothing is still reported, with a share of zero, and it stays in
    // the key.
    EXPECT_NE(out.find(" - Contains 0 used textures, 0.00 percent of map (1 textures in wad)"), std::string::npos)
        << out;
}

TEST_F(WadfileTest, SixteenCharacterNameIsCutWithAWarning)
{
    // Sixteen characters fill the directory's name field and leave no room for a NUL. The record
    // inside the lump has a proper 15-character name, so the directory name alone is at fault.
    std::string path = RawFile("long.wad", RawWad({Lump("ABCDEFGHIJKLMNO")}, {{-1, -1, -1, "abcdefghijklmnop"}}));
    PushWadPath(path.c_str(), false);
    Use({"ABCDEFGHIJKLMNO"});
    std::string out = Write();
    EXPECT_NE(out.find("Unterminated texture name : wad[" + path + "] texture[0] name[abcdefghijklmno]"),
              std::string::npos)
        << out;
    // After the cut to 15 characters the entry must match the used name, again without regard to
    // case.
    ASSERT_EQ(ReadTextureLump().size(), 1u);
    EXPECT_EQ(ReadTextureLump()[0].name, "ABCDEFGHIJKLMNO");
}

TEST_F(WadfileTest, EmptyMapWritesACountOfZero)
{
    std::string out = Write();
    // The four bytes are the count itself; with no textures there are no offsets after it.
    EXPECT_EQ(g_texdatasize, 4);
    EXPECT_TRUE(ReadTextureLump().empty());
    EXPECT_TRUE(ReadWa(WaPath()).empty());
    EXPECT_NE(out.find("Texture usage is at 0.00 mb (of 64.00 mb MAX)"), std::string::npos) << out;
}

TEST_F(WadfileTest, MissingArchiveIsReportedAndEndsTheRunAfterAllAreTried)
{
    std::string good = Wad("good.wad", {wadgen::MakeChecker("STONE", 16, 16, 1)});
    std::string missing1 = dir.file("missing1.wad");
    std::string missing2 = dir.file("missing2.wad");
    // The missing archives stand on both sides of the good one. The second message can appear only
    // if the loop goes on after the first failure.
    PushWadPath(missing1.c_str(), true);
    PushWadPath(good.c_str(), true);
    PushWadPath(missing2.c_str(), true);
    Use({"STONE"});
    // ResetTextureState does not touch this counter, so the test sets it itself before expecting
    // both messages.
    g_printonce_count = 0;
    std::string out = WriteFails();
    EXPECT_NE(out.find("Could not open wad file " + missing1), std::string::npos) << out;
    EXPECT_NE(out.find("Could not open wad file " + missing2), std::string::npos) << out;
    EXPECT_NE(out.find("Could not find WAD file"), std::string::npos) << out;
    fatal = false;
}

TEST_F(WadfileTest, MissingTextureWarnsAndEndsTheRun)
{
    std::string good = Wad("good.wad", {wadgen::MakeChecker("STONE", 16, 16, 1)});
    PushWadPath(good.c_str(), true);
    // STONE is present in the archive and NULL is not, so a single missing texture has to be
    // enough to end the run.
    Use({"NULL", "STONE"});
    std::string out = WriteFails();
    EXPECT_NE(out.find("::FindTexture() texture NULL not found!"), std::string::npos) << out;
    EXPECT_NE(out.find("Are you sure you included vorq.wad in your wadpath list?"), std::string::npos) << out;
    EXPECT_NE(out.find("::LoadLump() texture NULL not found!"), std::string::npos) << out;
    // The run must end without leaving a ".wa_" file behind that could be taken for a finished
    // one.
    EXPECT_FALSE(kztest::FileExists(WaPath()));
}

TEST_F(WadfileTest, WadRootFallbackTriesTheLastDirectoryThenLowerCase)
{
    // The lower-case attempt lowers the whole text, so the root itself must
    // be lower case.
    std::string root = (std::filesystem::temp_directory_path() / ("kzcsgwadroot" + std::to_string(getpid()))).string();
    // These match the last directory of the two listed paths. /nowhere/at/all/halflife/walls.wad
    // is found as halflife/walls.wad below the root, while TEXTURES/MORE.WAD exists there only as
    // textures/more.wad and needs the second, lower-case attempt on a case-sensitive file system.
    std::filesystem::create_directories(root + "/halflife");
    std::filesystem::create_directories(root + "/textures");
    ASSERT_TRUE(wadgen::WriteWad(root + "/halflife/walls.wad", {wadgen::MakeChecker("STONE", 16, 16, 1)}));
    ASSERT_TRUE(wadgen::WriteWad(root + "/textures/more.wad", {wadgen::MakeChecker("BRICK", 16, 16, 2)}));
    setenv("WADROOT", root.c_str(), 1);
    PushWadPath("/nowhere/at/all/halflife/walls.wad", true);
    PushWadPath("/Games/TEXTURES/MORE.WAD", true);
    Use({"STONE", "BRICK"});
    Write();
    // The archives are not needed after Write, since the checks below read the lump and the tables
    // in memory.
    std::filesystem::remove_all(root);
    EXPECT_EQ(ReadTextureLump().size(), 2u);
    // One used texture per path shows that both attempts worked, each for its own archive.
    EXPECT_EQ(g_pWadPaths[0]->usedtextures, 1);
    EXPECT_EQ(g_pWadPaths[1]->usedtextures, 1);
    // The key names the archives by their file names as listed.
    EXPECT_STREQ(ValueForKey(&g_entities[0], "wad"), "walls.wad;MORE.WAD;");
}

TEST_F(WadfileTest, WithoutWadRootAMissingArchiveIsNotLookedForElsewhere)
{
    // The variable may be set in the environment the tests are started from, and would then turn
    // on the fallback.
    unsetenv("WADROOT");
    PushWadPath("/nowhere/at/all/halflife/walls.wad", true);
    Use({"STONE"});
    std::string out = WriteFails();
    EXPECT_NE(out.find("Could not open wad file /nowhere/at/all/halflife/walls.wad"), std::string::npos) << out;
    fatal = false;
}

// Broken archives: every one ends the run with a message that names the
// archive (and the texture where one is at fault), without reading outside
// the file.
TEST_F(WadfileTest, BrokenArchivesEndTheRunWithAClearMessage)
{
    // Takes the lump by value, so one good lump can serve as the base of many cases. In a texture
    // record the width is at byte 16, the height at 20 and the four mip offsets from 24 on; 24 + 8
    // is therefore the offset of level 2.
    auto patched = [](std::vector<uint8_t> lump, size_t at, int32_t value) {
        memcpy(lump.data() + at, &value, 4);
        return lump;
    };
    const std::vector<uint8_t> good = Lump("STONE", 16, 16);
    const int32_t goodsize = (int32_t)good.size();
    // The record's own 16-byte name filled to the end.
    std::vector<uint8_t> unterminated = good;
    // The directory entry keeps the name STONE, so the texture is still found and the fault shows
    // up when its record is examined.
    memset(unterminated.data(), 'N', 16);
    // The cases move inward from the file header to the directory, its entries and the texture
    // record. A -1 in an entry lets RawWad fill in the correct value, so that just the field under
    // test is wrong. The 200-byte case fails because level 0 of a 16x16 texture alone takes 256
    // bytes.
    struct BadCase {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"truncated header", {'W', 'A', 'D', '3', 1, 0}, "is truncated"},
        {"not an archive", RawWad({good}, {{-1, -1, -1, "STONE"}}, "PACK"), "isn't a Wadfile!"},
        {"directory past the end",
         [&] {
             auto b = RawWad({good}, {{-1, -1, -1, "STONE"}});
             // Moves the directory to the end of the file, so its single entry would begin where
             // the data stops.
             csgtest::Put32(b, 8, (int32_t)b.size());
             return b;
         }(),
         "lies outside the file"},
        {"huge entry count",
         [&] {
             auto b = RawWad({good}, {{-1, -1, -1, "STONE"}});
             // At 32 bytes an entry, this count gives a directory size that does not fit into 32
             // bits, so a check done in that width could wrap round and pass.
             csgtest::Put32(b, 4, 0x7fffffff);
             return b;
         }(),
         "lies outside the file"},
        {"negative entry count",
         [&] {
             auto b = RawWad({good}, {{-1, -1, -1, "STONE"}});
             // A negative count makes the directory end before it begins, which a comparison with
             // the file size alone would let through.
             csgtest::Put32(b, 4, -5);
             return b;
         }(),
         "lies outside the file"},
        {"entry size past the end", RawWad({good}, {{-1, goodsize + 100000, -1, "STONE"}}), "STONE"},
        {"entry position past the end", RawWad({good}, {{1 << 30, -1, -1, "STONE"}}), "STONE"},
        {"negative entry size", RawWad({good}, {{-1, -8, -1, "STONE"}}), "STONE"},
        {"lump smaller than a texture header", RawWad({std::vector<uint8_t>(20, 0)}, {{-1, -1, -1, "STONE"}}),
         "too small"},
        {"width 0", RawWad({patched(good, 16, 0)}, {{-1, -1, -1, "STONE"}}), "bad size 0x16"},
        {"width 100000", RawWad({patched(good, 16, 100000)}, {{-1, -1, -1, "STONE"}}), "bad size 100000x16"},
        {"height not a multiple of 16", RawWad({patched(good, 20, 24)}, {{-1, -1, -1, "STONE"}}), "bad size 16x24"},
        {"mip offset past the lump", RawWad({patched(good, 24 + 8, 1 << 20)}, {{-1, -1, -1, "STONE"}}),
         "mip level 2"},
        {"mip offset inside the header", RawWad({patched(good, 24, 8)}, {{-1, -1, -1, "STONE"}}), "mip level 0"},
        {"pixels cut short", RawWad({std::vector<uint8_t>(good.begin(), good.begin() + 200)}, {{-1, -1, -1, "STONE"}}),
         "lies outside its 200-byte lump"},
        {"record name without a NUL", RawWad({unterminated}, {{-1, -1, -1, "STONE"}}), "the texture's own name has no terminating NUL"},
    };
    for (BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        csgtest::ResetTextureState();
        // The same file is overwritten for each case, so the path expected in the message stays
        // the same.
        std::string path = RawFile("bad.wad", c.bytes);
        PushWadPath(path.c_str(), false);
        Use({"STONE"});
        std::string out = WriteFails();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find(path), std::string::npos) << out;
        EXPECT_FALSE(kztest::FileExists(WaPath()));
    }
}

TEST_F(WadfileTest, ADirectoryInPlaceOfAnArchiveEndsTheRun)
{
    // On Linux a directory can be opened for reading with fopen and fails only when it is read, so
    // a successful open does not prove that there is an archive.
    std::filesystem::create_directories(dir.file("folder.wad"));
    std::string path = dir.file("folder.wad");
    PushWadPath(path.c_str(), true);
    Use({"STONE"});
    std::string out = WriteFails();
    EXPECT_NE(out.find(path), std::string::npos) << out;
}

TEST_F(WadfileTest, UnwritableWaArchiveEndsTheRun)
{
    std::string a = Wad("a.wad", {wadgen::MakeChecker("STONE", 16, 16, 1)});
    PushWadPath(a.c_str(), true);
    Use({"STONE"});
    // The parent directories do not exist, so the texture archive can be read but the ".wa_" file
    // cannot be created.
    safe_snprintf(g_Mapname, sizeof(g_Mapname), "%s/no/such/dir/map", dir.path().c_str());
    std::string out = WriteFails();
    EXPECT_NE(out.find("Error opening " + dir.path() + "/no/such/dir/map.wa_"), std::string::npos) << out;
}

TEST_F(WadfileTest, TextureLumpGrowsUpToItsLimit)
{
    // Two included textures of about 87 KiB each: the lump outgrows the
    // first size of its buffer, and the limit stops it where it did when
    // the buffer was allocated whole.
    std::vector<wadgen::Texture> textures = {wadgen::MakeChecker("STONE", 256, 256, 1),
                                             wadgen::MakeChecker("WALL", 256, 256, 2)};
    std::string a = Wad("big.wad", textures);
    // The exact size of the finished lump: 4 bytes of count, two 4-byte offsets and both full
    // records. Computed in 64 bits and used below to place the limit precisely.
    const int64_t whole = 4 + 4 * 2 + (int64_t)wadgen::MiptexBytes(textures[0]).size() +
                          (int64_t)wadgen::MiptexBytes(textures[1]).size();
    struct Case {
        int64_t limit;
        bool fits;
    };
    // A limit equal to the size must still fit and one byte less must not, which pins down the
    // comparison. The limit of 1024 is too small even for the first texture.
    const Case cases[] = {{DEFAULT_MAX_MAP_MIPTEX, true}, {whole, true}, {whole - 1, false}, {1024, false}};
    const int saved = g_max_map_miptex;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        csgtest::ResetTextureState();
        PushWadPath(a.c_str(), false);
        Use({"STONE", "WALL"});
        // The limit has to be in place before the buffer is created anew. ResetTextureState
        // allocates a buffer only when there is none, so it would keep the one grown by the
        // previous case.
        g_max_map_miptex = (int)c.limit;
        dtexdata_init();  // a fresh buffer at its first size
        if (c.fits) {
            Write();
            EXPECT_EQ(g_texdatasize, whole);
            std::vector<ReadTexture> lump = ReadTextureLump();
            ASSERT_EQ(lump.size(), 2u);
            EXPECT_EQ(lump[0].bytes, wadgen::MiptexBytes(textures[0]));
            EXPECT_EQ(lump[1].bytes, wadgen::MiptexBytes(textures[1]));
        } else {
            std::string out = WriteFails();
            EXPECT_NE(out.find("Exceeded MAX_MAP_MIPTEX"), std::string::npos) << out;
        }
    }
    // The limit is global and no reset restores it, so later tests depend on its being put back,
    // together with a new buffer.
    g_max_map_miptex = saved;
    dtexdata_init();
}

TEST_F(WadfileTest, UsedTextureTableHasItsLimit)
{
    char name[16];
    // Fills the table to the last slot with distinct names; a repeated name would not take up a
    // new one.
    for (int i = 0; i < MAX_MAP_TEXTURES; i++) {
        snprintf(name, sizeof(name), "T%d", i);
        FindMiptex(name);
    }
    // A known name is still found when the table is full, and returns its original index. Only a
    // new name exceeds the limit.
    EXPECT_EQ(FindMiptex("T7"), 7);
    testing::internal::CaptureStdout();
    EXPECT_THROW(FindMiptex("ONEMORE"), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Exceeded MAX_MAP_TEXTURES"), std::string::npos) << out;
}

}  // namespace
