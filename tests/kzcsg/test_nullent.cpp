// The null entity list file.
#include <gtest/gtest.h>

#include "testutil.h"
#include "texture_helpers.h"

namespace {

// The names go into the global set g_invisible_items, which is emptied before and after each test
// so that they do not reach another one.
class NullEntTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes a run-ending error throw KzExitError instead of closing the test program; the
        // missing-file test relies on it.
        KzThrowOnExit();
        g_invisible_items.clear();
    }
    void TearDown() override { g_invisible_items.clear(); }
    kztest::TempDir dir;
};

TEST_F(NullEntTest, LinesBecomeNamesWhateverTheLineEnds)
{
    struct ListCase {
        const char* what;
        std::string text;
        std::set<std::string> names;
    } cases[] = {
        {"LF", "func_illusionary\ntrigger_once\n", {"func_illusionary", "trigger_once"}},
        {"CR LF", "func_illusionary\r\ntrigger_once\r\n", {"func_illusionary", "trigger_once"}},
        {"last line without end", "a\nb", {"a", "b"}},
        {"empty lines and duplicates", "\n\na\r\n\r\na\n", {"a"}},
        {"trailing spaces are kept", "name  \n", {"name  "}},
        {"text after a CR is cut", "abc\rdef\n", {"abc"}},
        {"empty file", "", {}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case compares the whole set, so names from the previous list must be gone first.
        g_invisible_items.clear();
        std::string path = dir.file("null.txt");
        kztest::WriteText(path, c.text);
        testing::internal::CaptureStdout();
        properties_initialize(path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_invisible_items, c.names);
        EXPECT_NE(out.find("Loading null entity list from '" + path + "'"), std::string::npos) << out;
    }
    // The last case was the empty file, so the abc of the case before it must not be found.
    EXPECT_TRUE(IsInvisibleItem("abc") == false);
}

TEST_F(NullEntTest, MatchingIsExactAndCaseSensitive)
{
    std::string path = dir.file("null.txt");
    // The second name ends in two spaces, which belong to it: it matches with them and not
    // without.
    kztest::WriteText(path, "func_wall\nname  \n");
    testing::internal::CaptureStdout();
    properties_initialize(path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(IsInvisibleItem("func_wall"));
    EXPECT_FALSE(IsInvisibleItem("FUNC_WALL"));
    EXPECT_FALSE(IsInvisibleItem("func_wal"));
    EXPECT_TRUE(IsInvisibleItem("name  "));
    EXPECT_FALSE(IsInvisibleItem("name"));
    EXPECT_FALSE(IsInvisibleItem(""));
}

TEST_F(NullEntTest, NoPathDoesNothingAndAMissingFileEndsTheRun)
{
    // A null path means that no list was asked for, unlike a path to a file that is absent, which
    // is fatal.
    properties_initialize(nullptr);
    EXPECT_TRUE(g_invisible_items.empty());
    std::string missing = dir.file("absent.txt");
    testing::internal::CaptureStdout();
    EXPECT_THROW(properties_initialize(missing.c_str()), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not find null entity list file '" + missing + "'"), std::string::npos) << out;
}

}  // namespace
