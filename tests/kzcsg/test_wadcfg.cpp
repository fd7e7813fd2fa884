// The texture-archive list: grouped and flat configuration files, the
// world's "wad" key and the choice between them.
#include <gtest/gtest.h>

#include "testutil.h"
#include "texture_helpers.h"

namespace {

// Runs the ways into the list of texture archives: LoadWadconfig for one named group,
// LoadWadcfgfile for a flat file, GetUsedWads for the world's "wad" key, and LoadWadPaths, which
// chooses among them. The results land in g_pWadPaths, and Paths() copies that table into values
// that can be compared. An ended run arrives as KzExitError, so these calls go through Runs or
// Fails, which capture the log and report an unexpected outcome. Tests that load several lists
// empty the table between them.
struct PathCase {
    std::string path;
    bool referenced;
};

std::vector<PathCase> Paths()
{
    std::vector<PathCase> out;
    for (int i = 0; i < g_iNumWadPaths; i++)
        out.push_back({g_pWadPaths[i]->path, g_pWadPaths[i]->referenced});
    return out;
}

class WadcfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shared reset leaves g_wadcfgfile and g_wadcfgname alone, so they are cleared
        // separately.
        csgtest::ResetTextureState();
        g_wadcfgfile = nullptr;
        g_wadcfgname = nullptr;
    }
    void TearDown() override
    {
        // Tests point these at the buffers of their own local strings, which are gone by now.
        g_wadcfgfile = nullptr;
        g_wadcfgname = nullptr;
        csgtest::ResetTextureState();
    }
    std::string Cfg(const std::string& name, const std::string& text)
    {
        std::string path = dir.file(name);
        kztest::WriteText(path, text);
        return path;
    }
    // Runs f, expecting the run to end; returns the output.
    template <typename F>
    std::string Fails(F f)
    {
        testing::internal::CaptureStdout();
        bool threw = false;
        try {
            f();
        } catch (const KzExitError&) {
            threw = true;
        }
        std::string out = testing::internal::GetCapturedStdout();
        // ASSERT_TRUE cannot stand here, since it returns void and this function returns a string.
        EXPECT_TRUE(threw) << out;
        return out;
    }
    template <typename F>
    std::string Runs(F f)
    {
        testing::internal::CaptureStdout();
        try {
            f();
        } catch (const KzExitError&) {
            // The capture has to end on this path too, because googletest allows only one stdout
            // capture at a time.
            std::string out = testing::internal::GetCapturedStdout();
            ADD_FAILURE() << out;
            return out;
        }
        return testing::internal::GetCapturedStdout();
    }

    kztest::TempDir dir;
};

bool operator==(const PathCase& a, const PathCase& b)
{
    return a.path == b.path && a.referenced == b.referenced;
}
// Lets a failed comparison print a path as, for example, "inc /mod/a.wad"; googletest finds both
// operators because they share PathCase's namespace.
std::ostream& operator<<(std::ostream& o, const PathCase& p)
{
    return o << (p.referenced ? "ref " : "inc ") << p.path;
}

TEST_F(WadcfgTest, GroupedConfigurationUsesOnlyTheNamedGroup)
{
    // The text mixes what the reader must cope with: // and ; comments, a quoted path with a
    // space, an upper-case INCLUDE, and a group name whose case differs from the one asked for.
    std::string cfg = Cfg("wad.cfg",
                          "// archives per mod\n"
                          "basegame\n{\n  include \"/wads/base.wad\"\n  /wads/liquids.wad\n}\n"
                          "mymod { INCLUDE /mod/a.wad /mod/b.wad ; trailing comment\n"
                          "  \"/mod/with space.wad\" }\n");
    std::string out = Runs([&] { LoadWadconfig(cfg.c_str(), "MyMod"); });
    // INCLUDE clears the referenced flag for the one path after it, so b.wad is referenced again.
    std::vector<PathCase> expect = {{"/mod/a.wad", false}, {"/mod/b.wad", true}, {"/mod/with space.wad", true}};
    EXPECT_EQ(Paths(), expect);
    EXPECT_NE(out.find("Loading wad configuration 'MyMod' from '" + cfg + "' :\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" include \"/mod/a.wad\"\n \"/mod/b.wad\"\n \"/mod/with space.wad\"\n"), std::string::npos)
        << out;
}

TEST_F(WadcfgTest, GroupedConfigurationErrors)
{
    struct ErrorCase {
        const char* what;
        const char* text;
        const char* group;
        const char* message;
    } cases[] = {
        {"two groups differing in case", "mod { a.wad }\nMOD { b.wad }\n", "mod",
         "Found more than one wad configuration for 'mod' in file '"},
        {"group not present", "basegame { a.wad }\n", "other", "Couldn't find wad configuration 'other' in file '"},
        {"missing brace", "basegame a.wad }\n", "basegame", "': missing '{'."},
        {"end of file inside a group", "basegame { a.wad\n", "basegame", "': unexpected end of file."},
        {"include at the end of the file", "basegame { include", "basegame", "': unexpected end of file."},
        {"empty file", "", "basegame", "Couldn't find wad configuration 'basegame'"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed case leaves the fatal flag set and may leave paths behind; the reset clears
        // both before the next one.
        csgtest::ResetTextureState();
        std::string cfg = Cfg("wad.cfg", c.text);
        std::string out = Fails([&] { LoadWadconfig(cfg.c_str(), c.group); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find(cfg), std::string::npos) << out;
    }
}

TEST_F(WadcfgTest, TooManyArchivesInAGroupEndTheRun)
{
    std::string text = "big {\n";
    // The count must stay above MAX_WADPATHS, or the error is never reached.
    for (int i = 0; i < 129; i++)
        text += "/w/" + std::to_string(i) + ".wad\n";
    text += "}\n";
    std::string cfg = Cfg("wad.cfg", text);
    std::string out = Fails([&] { LoadWadconfig(cfg.c_str(), "big"); });
    EXPECT_NE(out.find("parsing '" + cfg + "': too many wad files."), std::string::npos) << out;
    // The table is exactly full when the run ends: the entry that would not fit is not counted.
    EXPECT_EQ(g_iNumWadPaths, MAX_WADPATHS);
}

TEST_F(WadcfgTest, FlatFileIncludeAppliesToTheNextPathOnly)
{
    std::string cfg = Cfg("list.txt", "include\n/x/x.wad\n/y/y.wad\n");
    std::string out = Runs([&] { LoadWadcfgfile(cfg.c_str()); });
    std::vector<PathCase> expect = {{"/x/x.wad", false}, {"/y/y.wad", true}};
    EXPECT_EQ(Paths(), expect);
    EXPECT_NE(out.find("Loading wad configuration file '" + cfg + "' :\n"), std::string::npos) << out;
}

TEST_F(WadcfgTest, WadKeyPiecesAreTakenAsTheyStand)
{
    // Only semicolons split the value; empty pieces are dropped, while spaces, backslashes and ..
    // stay as written. "a.wad;;b.wad;" has four pieces, two of them empty, which leaves two paths.
    struct KeyCase {
        const char* value;
        std::vector<PathCase> paths;
    } cases[] = {
        {"a.wad;;b.wad;", {{"a.wad", true}, {"b.wad", true}}},
        {";", {}},
        {"", {}},
        {" spaced .wad ;c:\\games\\x.wad", {{" spaced .wad ", true}, {"c:\\games\\x.wad", true}}},
        {"../up/../one.wad;./two.wad", {{"../up/../one.wad", true}, {"./two.wad", true}}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.value);
        csgtest::ResetTextureState();
        SetKeyValue(&g_entities[0], "wad", c.value);
        Runs([] { GetUsedWads(); });
        EXPECT_EQ(Paths(), c.paths);
    }
}

TEST_F(WadcfgTest, WadKeyWithTooManyPathsEndsTheRun)
{
    std::string value;
    for (int i = 0; i < 300; i++)
        value += "/w/" + std::to_string(i) + ".wad;";
    SetKeyValue(&g_entities[0], "wad", value.c_str());
    std::string out = Fails([] { GetUsedWads(); });
    EXPECT_NE(out.find("Too many wad files"), std::string::npos) << out;
    EXPECT_EQ(g_iNumWadPaths, MAX_WADPATHS);
}

TEST_F(WadcfgTest, ChoiceOfTheSource)
{
    std::string grouped = Cfg("groups.cfg", "g1 { /g/one.wad }\n");
    std::string flat = Cfg("flat.cfg", "/f/flat.wad\n");
    std::string beside = dir.file("wad.cfg");
    kztest::WriteText(beside, "g2 { include /g/two.wad }\n");
    // No program is created under this path; LoadWadPaths uses it to find the folder where wad.cfg
    // lies.
    std::string program = dir.file("kzcsg");
    // Present in every case, so the first three rows also show that a configuration file is
    // preferred to the key.
    SetKeyValue(&g_entities[0], "wad", "/k/key.wad");

    // The settings are plain char pointers, so these strings own the writable text and must
    // outlive the loop.
    std::string g1 = "g1", g2 = "g2";
    struct ChoiceCase {
        const char* what;
        char* file;
        char* name;
        std::vector<PathCase> paths;
        const char* log;
    } cases[] = {
        {"group in the given file", grouped.data(), g1.data(), {{"/g/one.wad", true}}, "Loading wad configuration 'g1'"},
        {"group in wad.cfg beside the program", nullptr, g2.data(), {{"/g/two.wad", false}},
         "Loading wad configuration 'g2'"},
        {"file without group is a flat list", flat.data(), nullptr, {{"/f/flat.wad", true}},
         "Loading wad configuration file"},
        {"neither: the world's key", nullptr, nullptr, {{"/k/key.wad", true}}, "Using mapfile wad configuration"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A full reset would also delete the world's "wad" key, which the last case needs, so only
        // the paths are freed.
        FreeWadPaths();
        g_wadcfgfile = c.file;
        g_wadcfgname = c.name;
        std::string out = Runs([&] { LoadWadPaths(program.c_str()); });
        EXPECT_EQ(Paths(), c.paths);
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
}

TEST_F(WadcfgTest, MissingFlatFileEndsTheRun)
{
    // Nothing is written under this name; with no group set, the file is taken for a flat list.
    std::string missing = dir.file("nothere.cfg");
    g_wadcfgfile = missing.data();
    std::string out = Fails([] { LoadWadPaths("kzcsg"); });
    EXPECT_NE(out.find("Couldn't find wad configuration file '" + missing + "'"), std::string::npos) << out;
}

TEST_F(WadcfgTest, PathsLongerThanTheBufferAreCut)
{
    // Must be longer than _MAX_PATH for the cut to happen; the last byte of the buffer is kept for
    // the terminator.
    std::string longpath(5000, 'a');
    PushWadPath(longpath.c_str(), true);
    EXPECT_EQ(strlen(g_pWadPaths[0]->path), (size_t)_MAX_PATH - 1);
}

}  // namespace
