// Texlight files and info_texlights: line forms, the order of the files, and
// which definition wins, with every warning.
#include <gtest/gtest.h>

#include <string>

#include "radtest.h"
#include "testutil.h"

using kztest::Capture;
using kztest::TempDir;
using kztest::WriteText;

namespace {

class Texlights : public ::testing::Test {
protected:
    void SetUp() override { radtest::ResetSettings(); }
    void TearDown() override
    {
        FreeEntities();
        radtest::ResetSettings();
    }
    // Loads the texlights of map "<dir>/m" with an exe folder that holds nothing.
    std::string Load(const char* user = nullptr)
    {
        std::string map = dir.file("m");
        return Capture([&] { LoadRadFiles(map.c_str(), user, "/nonexistent/kzrad"); });
    }
    void ExpectLight(const char* name, float r, float g, float b)
    {
        const float* v = LookupTexLight(name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_FLOAT_EQ(v[0], r) << name;
        EXPECT_FLOAT_EQ(v[1], g) << name;
        EXPECT_FLOAT_EQ(v[2], b) << name;
    }
    TempDir dir;
};

TEST_F(Texlights, LineForms)
{
    WriteText(dir.file("m.rad"),
              "GREY 200\n"
              "RGBI 255 255 255 100   // brightness scales the colour\n"
              "RGB 10 20 30\n"
              "\n"
              "// only a comment\n"
              "X\n"
              "TWO 1 2\n"
              "NANLIGHT nan\n"
              "HUGE 1e37\n"
              "HUGEI 255 255 255 1e36\n"
              "lower 5\n");
    std::string out = Load();
    ExpectLight("GREY", 200, 200, 200);
    ExpectLight("RGBI", 100, 100, 100);
    ExpectLight("RGB", 10, 20, 30);
    ExpectLight("LOWER", 5, 5, 5);  // looked up without regard to case
    EXPECT_EQ(LookupTexLight("TWO"), nullptr);
    EXPECT_EQ(LookupTexLight("NANLIGHT"), nullptr);
    EXPECT_EQ(s_texlights.size(), 4u);
    const std::string file = dir.file("m.rad");
    EXPECT_NE(out.find("Reading texlights from '" + file + "'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: ignoring bad texlight 'TWO 1 2' in " + file + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: ignoring bad texlight 'NANLIGHT nan' in "), std::string::npos) << out;
    // Brighter than any light may be: its sums would overflow.
    EXPECT_EQ(LookupTexLight("HUGE"), nullptr);
    EXPECT_EQ(LookupTexLight("HUGEI"), nullptr);
    EXPECT_NE(out.find("Warning: ignoring bad texlight 'HUGE 1e37' in "), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: ignoring bad texlight 'HUGEI 255 255 255 1e36' in "), std::string::npos) << out;
    // Empty, comment-only and short lines are skipped silently.
    EXPECT_EQ(out.find("bad texlight 'X'"), std::string::npos);
    EXPECT_EQ(out.find("bad texlight ''"), std::string::npos);
}

TEST_F(Texlights, MapFileOverridesGlobalFileAndEntitiesNeverOverride)
{
    WriteText(dir.file("lights.rad"), "SAME 100\nDIFF 100\nONLYGLOBAL 7\n");
    WriteText(dir.file("m.rad"), "SAME 100\nDIFF 50\nTWICE 1\nTWICE 2\n");
    radtest::SetEntities(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"classname\" \"info_texlights\"\n\"origin\" \"0 0 0\"\n\"DIFF\" \"999\"\n\"ENTLIGHT\" \"1 2 3\"\n"
        "\"BADENT\" \"1 2\"\n\"HUGEENT\" \"1e37\"\n}\n");
    std::string out = Load();
    const std::string global = dir.file("lights.rad"), own = dir.file("m.rad");
    EXPECT_NE(out.find("Warning: Redundant 'SAME' def in '" + global + "' AND '" + own + "'!"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Warning: Overriding 'DIFF' from '" + global + "' with '" + own + "'!"), std::string::npos);
    EXPECT_NE(out.find("Warning: Duplication of texlight 'TWICE' in file '" + own + "'!"), std::string::npos);
    EXPECT_NE(out.find("Reading texlights from info_texlights map entity\n"), std::string::npos);
    EXPECT_NE(out.find("Warning: ignoring bad texlight 'BADENT' in info_texlights entity"), std::string::npos);
    EXPECT_NE(out.find("Warning: ignoring bad texlight 'HUGEENT' in info_texlights entity"), std::string::npos);
    EXPECT_EQ(LookupTexLight("HUGEENT"), nullptr);
    EXPECT_LT(out.find(global), out.find("Reading texlights from '" + own));
    ExpectLight("DIFF", 50, 50, 50);  // the map's file wins; the entity's 999 is never used
    ExpectLight("TWICE", 2, 2, 2);
    ExpectLight("ONLYGLOBAL", 7, 7, 7);
    ExpectLight("ENTLIGHT", 1, 2, 3);
    // The redefined names moved to the end of the list, in the order read.
    ASSERT_GE(s_texlights.size(), 5u);
    EXPECT_EQ(s_texlights[0].name, "ONLYGLOBAL");
    EXPECT_EQ(s_texlights[1].name, "SAME");
    EXPECT_EQ(s_texlights[1].filename, own);
}

TEST_F(Texlights, UserFileFoundNextToTheMapWithRadAdded)
{
    WriteText(dir.file("mine.rad"), "USER 3\n");
    std::string out = Load("mine");
    EXPECT_NE(out.find("Reading texlights from '" + dir.file("mine.rad") + "'"), std::string::npos) << out;
    ExpectLight("USER", 3, 3, 3);
    radtest::ResetSettings();
    out = Load("elsewhere/missing.rad");
    EXPECT_EQ(out.find("Reading"), std::string::npos) << out;  // nothing found, nothing said
    EXPECT_TRUE(s_texlights.empty());
}

TEST_F(Texlights, LongLinesAreSafe)
{
    // A 4095-character name (the longest line the reader holds, its line
    // end read on as an empty line), then a line longer than the buffer.
    std::string longname(4093, 'N');
    std::string text = longname + " 1\n" + std::string(9000, 'L') + " 2\nAFTER 4\n";
    WriteText(dir.file("m.rad"), text);
    Load();
    ExpectLight(longname.c_str(), 1, 1, 1);
    ExpectLight("AFTER", 4, 4, 4);
}

TEST_F(Texlights, UnreadableListedFileWarns)
{
    std::string out = Capture([] { ReadLightFile("/nonexistent/x.rad"); });
    EXPECT_NE(out.find("Warning: Could not open texlight file /nonexistent/x.rad"), std::string::npos);
}

}  // namespace
