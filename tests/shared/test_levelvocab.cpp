/*
 * Checks how contents values turn into text and how map file names are built from g_Mapname. The
 * first part is a plain table run through ContentsToString. The file name tests share a fixture
 * that saves the global map name and log switch and puts them back, since each test overwrites
 * g_Mapname before it builds a path. Buffer sizes are chosen to sit exactly on, or just past, the
 * length that fits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filelib.h"
#include "levelvocab.h"
#include "messages.h"
#include "runcapture.h"

namespace {

TEST(LevelVocabTest, ContentsTextForms)
{
    struct Row {
        contents_t contents;
        const char* text;
    };
    // Two different values may share a text: CONTENTS_TOEMPTY reads as EMPTY, just like
    // CONTENTS_EMPTY, so the text cannot be turned back into one value.
    const Row rows[] = {
        {CONTENTS_EMPTY, "EMPTY"},
        {CONTENTS_SOLID, "SOLID"},
        {CONTENTS_WATER, "WATER"},
        {CONTENTS_SLIME, "SLIME"},
        {CONTENTS_LAVA, "LAVA"},
        {CONTENTS_SKY, "SKY"},
        {CONTENTS_ORIGIN, "ORIGIN"},
        {CONTENTS_CURRENT_0, "CURRENT_0"},
        {CONTENTS_CURRENT_90, "CURRENT_90"},
        {CONTENTS_CURRENT_180, "CURRENT_180"},
        {CONTENTS_CURRENT_270, "CURRENT_270"},
        {CONTENTS_CURRENT_UP, "CURRENT_UP"},
        {CONTENTS_CURRENT_DOWN, "CURRENT_DOWN"},
        {CONTENTS_TRANSLUCENT, "TRANSLUCENT"},
        {CONTENTS_HINT, "HINT"},
        {CONTENTS_NULL, "NULL"},
        {CONTENTS_BOUNDINGBOX, "BOUNDINGBOX"},
        {CONTENTS_TOEMPTY, "EMPTY"},
        // Values no tool makes.
        {0, "UNKNOWN"},
        {-8, "UNKNOWN"},
        {-18, "UNKNOWN"},
        {-33, "UNKNOWN"},
        {1, "UNKNOWN"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(ContentsToString(r.contents), r.text) << r.contents;
}

class MapFileNameTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The whole array is copied rather than the string, so TearDown restores every byte
        // whatever a test wrote.
        memcpy(m_saved, g_Mapname, sizeof m_saved);
        m_log = g_log;
        g_log = false;  // no log or error file beside the test
    }
    void TearDown() override
    {
        memcpy(g_Mapname, m_saved, sizeof m_saved);
        g_log = m_log;
    }
    char m_saved[sizeof g_Mapname];
    bool m_log = false;
};

TEST_F(MapFileNameTest, MapNameFollowedBySuffix)
{
    safe_strncpy(g_Mapname, "maps/level", sizeof g_Mapname);
    char path[_MAX_PATH];
    MapFileName(path, sizeof path, ".bsp");
    EXPECT_STREQ(path, "maps/level.bsp");
    MapFileName(path, sizeof path, ".p%i", 3);
    EXPECT_STREQ(path, "maps/level.p3");
    MapFileName(path, sizeof path, "_surface%i.pts", 0);
    EXPECT_STREQ(path, "maps/level_surface0.pts");
    // Exactly filling the buffer (terminator included) is allowed.
    char exact[15];
    MapFileName(exact, sizeof exact, ".bsp");
    EXPECT_STREQ(exact, "maps/level.bsp");
}

// A name that does not fit never becomes another (truncated) file name.
TEST_F(MapFileNameTest, NameThatDoesNotFitIsRefused)
{
    safe_strncpy(g_Mapname, "maps/level", sizeof g_Mapname);
    // "maps/level.bsp" has 14 characters and needs 15 bytes with its terminator, so this buffer is
    // one byte short.
    char small[14];
    EXPECT_FALSE(TryMapFileName(small, sizeof small, ".bsp"));
    EXPECT_STREQ(small, "");
    const std::string out = kztest::ExpectExit([&] { MapFileName(small, sizeof small, ".bsp"); });
    EXPECT_NE(out.find("File name too long: maps/level.bsp"), std::string::npos) << out;

    // With ".b" the name takes sizeof g_Mapname - 3 + 2 characters plus the terminator, exactly
    // sizeof g_Mapname bytes. With ".bsp" it needs two bytes more and must be refused.
    std::string longname(sizeof g_Mapname - 3, 'a');
    safe_strncpy(g_Mapname, longname.c_str(), sizeof g_Mapname);
    char path[_MAX_PATH];
    EXPECT_FALSE(TryMapFileName(path, sizeof path, ".bsp"));
    EXPECT_TRUE(TryMapFileName(path, sizeof path, ".b"));
    EXPECT_EQ(std::string(path), longname + ".b");
}

}  // namespace
