// kzcsg driver: command-line options and the usage text, compile-parameter
// keys, the settings table, clip economy, model sharing and the recovered
// "wad" key of an entity update.
#include <functional>

#include "bspfile.h"
#include "csg_test_helpers.h"
#include "options.h"

using namespace csgtest;

namespace {

// Adds to the CsgTest set-up the driver globals that the options touch, and a helper that runs the
// option parser on a list of strings.
class OptionsTest : public CsgTest {
protected:
    void SetUp() override
    {
        CsgTest::SetUp();
        safe_strncpy(g_Program, "kzcsg", sizeof(g_Program));
        g_numthreads = -1;
        g_info = true;
    }
    // Parses argv (program name first); returns the map path or "(exit N)".
    std::string Parse(std::vector<std::string> args, std::string* out = nullptr)
    {
        // The program name has to go in before the pointers are collected, since inserting moves
        // the strings and would leave the pointers stale. The list is taken by value, which also
        // gives the parser writable text.
        args.insert(args.begin(), "kzcsg");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        std::string result;
        testing::internal::CaptureStdout();
        // An exit arrives as KzExitError and is turned into text, so that a caller can compare
        // success and failure in the same way. Catching it here also makes sure that the capture
        // started above is ended on both paths.
        try {
            const char* map = ParseCsgOptions((int)argv.size(), argv.data());
            // A null pointer means that the options were fine but no map was named.
            result = map ? map : "(none)";
        } catch (const KzExitError& e) {
            result = "(exit " + std::to_string(e.code) + ")";
        }
        std::string text = testing::internal::GetCapturedStdout();
        if (out)
            *out = text;
        return result;
    }
};

TEST_F(OptionsTest, OptionsSetTheirSettings)
{
    struct Case {
        std::vector<std::string> args;
        std::function<bool()> check;
    };
    // Option names and clip types are read without regard to case, and of two opposite options the
    // later one wins. An unknown clip type such as round gives clip_simple. The -wadinclude names
    // are added behind vorq.wad, which is in the list from the start. The value of -tiny passes
    // through a float, so it is compared with 0.1f widened to double, which is not the same as
    // 0.1. The last row shows that options may follow the map name.
    const Case cases[] = {
        {{"-noskyclip", "m"}, [] { return !g_skyclip; }},
        {{"-NOSKYCLIP", "-SkyClip", "m"}, [] { return g_skyclip; }},
        {{"-noclip", "m"}, [] { return g_noclip; }},
        {{"-onlyents", "m"}, [] { return g_onlyents; }},
        {{"-nonulltex", "m"}, [] { return !g_bUseNullTex; }},
        {{"-clipeconomy", "m"}, [] { return g_bClipNazi; }},
        {{"-cliptype", "LEGACY", "m"}, [] { return g_cliptype == clip_legacy; }},
        {{"-cliptype", "Precise", "m"}, [] { return g_cliptype == clip_precise; }},
        {{"-cliptype", "round", "m"}, [] { return g_cliptype == clip_simple; }},
        {{"-nullfile", "null.txt", "m"}, [] { return g_nullfile && !strcmp(g_nullfile, "null.txt"); }},
        {{"-wadautodetect", "m"}, [] { return g_bWadAutoDetect; }},
        {{"-nowadtextures", "m"}, [] { return !g_wadtextures; }},
        {{"-wadinclude", "a", "-wadinclude", "b", "m"},
         [] { return g_WadInclude == std::vector<std::string>{"vorq.wad", "a", "b"}; }},
        {{"-brushunion", "12.3", "m"}, [] { return g_BrushUnionThreshold == 12.3f; }},
        {{"-tiny", "0.1", "m"}, [] { return g_tiny_threshold == (double)0.1f; }},
        {{"-hullfile", "h.txt", "m"}, [] { return g_hullfile && !strcmp(g_hullfile, "h.txt"); }},
        {{"-wadcfgfile", "w.cfg", "m"}, [] { return g_wadcfgfile && !strcmp(g_wadcfgfile, "w.cfg"); }},
        {{"-wadconfig", "grp", "m"}, [] { return g_wadcfgname && !strcmp(g_wadcfgname, "grp"); }},
        {{"-scale", "2.5", "m"}, [] { return g_scalesize == 2.5; }},
        {{"-noresetlog", "m"}, [] { return !g_resetlog; }},
        {{"-nolightopt", "m"}, [] { return g_nolightopt; }},
        {{"-viewsurface", "m"}, [] { return g_viewsurface; }},
        {{"-nonullifytrigger", "m"}, [] { return !g_nullifytrigger; }},
        {{"-threads", "3", "m"}, [] { return g_numthreads == 3; }},
        {{"-verbose", "-noinfo", "m"}, [] { return g_verbose && !g_info; }},
        {{"m", "-estimate"}, [] { return g_estimate; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ResetCsgForTest();
        // Some cases change these three flags, so they are set back by hand for each case.
        g_verbose = false;
        g_info = true;
        g_estimate = false;
        EXPECT_EQ(Parse(c.args), "m");
        EXPECT_TRUE(c.check());
    }
    // Put back, because the last case leaves the flag on.
    g_estimate = false;
}

TEST_F(OptionsTest, BadCommandLinesPrintTheUsageAndExit)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;  // null: the usage text alone
    };
    // Most rows leave out the value of an option that needs one. A second map name is reported as
    // an unknown option, since the first one is already taken. The -console row expects the answer
    // of a build for a system other than Windows.
    const Case cases[] = {
        {{"-cliptype"}, "Error: -cliptype: incorrect usage of parameter\n"},
        {{"m", "-nullfile"}, "Error: -nullfile: expected path to null ent file following parameter\n"},
        {{"-bogus", "m"}, "Unknown option \"-bogus\"\n"},
        {{"a.map", "b.map"}, "Unknown option \"b.map\"\n"},
        {{"-threads", "0", "m"}, "Expected value of at least 1 for '-threads'\n"},
        {{"m", "-tiny"}, nullptr},
        {{"m", "-brushunion"}, nullptr},
        {{"m", "-wadinclude"}, nullptr},
        {{"m", "-hullfile"}, nullptr},
        {{"m", "-scale"}, nullptr},
        {{"m", "-wadconfig"}, nullptr},
        {{"m", "-console"}, "The option '-console #' is only valid for Windows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string out;
        EXPECT_EQ(Parse(c.args, &out), "(exit 1)");
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        // the option list follows, from its title to its last line
        size_t title = out.find("\n-= kzcsg Options =-\n\n    -console #       : Set to 0");
        EXPECT_NE(title, std::string::npos) << out;
        size_t last = out.find("    -scale #         : Scale the world. Use at your own risk.\n"
                               "    mapfile          : The mapfile to compile\n\n");
        EXPECT_NE(last, std::string::npos);
        EXPECT_LT(title, last);
    }
    // A missing map name does not end the run here; the parser hands back null and leaves the
    // matter to its caller.
    EXPECT_EQ(Parse({"-noclip"}), "(none)");
}

TEST_F(OptionsTest, CompileParameterKeys)
{
    struct Case {
        const char* keys;
        std::function<bool()> check;
        const char* row;  // expected line, or null for none
    };
    // A row shows the feature, not the flag: csg_noclip 1 prints clipping as off. The value 0
    // leaves a setting alone and prints nothing, whereas 3 is no valid choice for csg_noclip but
    // still prints the row, as on. A negative csg_tiny becomes 0, and an unknown clip type becomes
    // Simple. With spawnflags 2 the csg keys are ignored, yet verbose still takes effect.
    const Case cases[] = {
        {"\"csg_tiny\" \"5\"", [] { return g_tiny_threshold == 5; }, "Minimum surface area            [                   5 ]\n"},
        {"\"csg_tiny\" \"-5\"", [] { return g_tiny_threshold == 0; }, nullptr},
        {"\"csg_brushunion\" \"7\"", [] { return g_BrushUnionThreshold == 7; }, "Brush union threshold           [                   7 ]\n"},
        {"\"csg_noclip\" \"1\"", [] { return g_noclip; }, "Clipping hull generation        [                 off ]\n"},
        {"\"csg_noclip\" \"3\"", [] { return !g_noclip; }, "Clipping hull generation        [                  on ]\n"},
        {"\"csg_noclip\" \"0\"", [] { return !g_noclip; }, nullptr},
        {"\"csg_nowadtextures\" \"1\"", [] { return !g_wadtextures; }, "WAD textures                    [                 off ]\n"},
        {"\"csg_clipeconomy\" \"1\"", [] { return g_bClipNazi; }, "Clipping economy mode           [                  on ]\n"},
        {"\"csg_cliptype\" \"-1\"", [] { return g_cliptype == clip_smallest; }, "Clipping hull type              [            Smallest ]\n"},
        {"\"csg_cliptype\" \"3\"", [] { return g_cliptype == clip_precise; }, "Clipping hull type              [             Precise ]\n"},
        {"\"csg_cliptype\" \"9\"", [] { return g_cliptype == clip_simple; }, "Clipping hull type              [              Simple ]\n"},
        {"\"csg_noskyclip\" \"1\"", [] { return !g_skyclip; }, "Sky brush clipping              [                 off ]\n"},
        {"\"csg_hullfile\" \"x.txt\"", [] { return !strcmp(g_hullfile, "x.txt"); }, "Custom hull file                [               x.txt ]\n"},
        {"\"csg_wadautodetect\" \"1\"", [] { return g_bWadAutoDetect; }, "WAD auto-detect                 [                  on ]\n"},
        {"\"csg_nonulltex\" \"1\"", [] { return !g_bUseNullTex; }, "Strip null texture faces        [                 off ]\n"},
        {"\"csg_nullifytrigger\" \"-1\"", [] { return !g_nullifytrigger; }, "Strip trigger texture faces     [                 off ]\n"},
        {"\"csg_nolightopt\" \"1\"", [] { return g_nolightopt; }, "Optimize engine light entities  [                 off ]\n"},
        {"\"csg_scale\" \"1.5\"", [] { return g_scalesize == 1.5; }, "Scale the world                 [               1.500 ]\n"},
        {"\"csg\" \"2\"", [] { return g_onlyents; }, "Entities only                   [                  on ]\n"},
        {"\"csg\" \"5\"", [] { return !g_onlyents; }, "Entities only                   [                 off ]\n"},
        {"\"spawnflags\" \"2\"\n\"csg_noclip\" \"1\"\n\"verbose\" \"1\"", [] { return !g_noclip && g_verbose; },
         "- CSG parameters ignored -\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ResetCsgForTest();
        ResetMessagesForTest();
        g_verbose = false;
        // The settings are applied while the entity is being parsed, so nothing else has to be
        // called before the check.
        std::string out = Capture([&] {
            ParseMap(World("") + "{\n\"classname\" \"info_compile_parameters\"\n" + c.keys + "\n}\n");
        });
        EXPECT_TRUE(c.check()) << out;
        if (c.row) {
            EXPECT_NE(out.find(c.row), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("csg"), std::string::npos) << out;
        }
    }
    g_verbose = false;
    // "csg" -1 cancels the run
    ResetCsgForTest();
    ResetMessagesForTest();
    bool exited = false;
    std::string out = Capture([] { ParseMap(World("") + "{\n\"classname\" \"info_compile_parameters\"\n\"csg\" \"-1\"\n}\n"); },
                              &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("kzcsg was set to \"Off\" (-1) in info_compile_parameters entity, execution cancelled"),
              std::string::npos)
        << out;
}

TEST_F(OptionsTest, ParserSettingsApplyToTheEntitiesThatFollow)
{
    // The same sky box stands before and after the entity that turns sky clipping off. func_group
    // is merged into the world, which leaves two entities.
    ParseMap(World(BoxText(0, 0, 0, 8, 8, 8, "SKY")) + "{\n\"classname\" \"info_compile_parameters\"\n\"csg_noskyclip\" \"1\"\n}\n" +
             "{\n\"classname\" \"func_group\"\n" + BoxText(0, 0, 0, 8, 8, 8, "SKY") + "}\n");
    // the world's sky brush got its clip copy, the later one did not
    EXPECT_EQ(g_numentities, 2);
    // The world's sky brush, its clip copy and the brush from func_group.
    EXPECT_EQ(g_entities[0].numbrushes, 3);
    // The copy has every bit of its hull mask set. The merged brush behind it has none, being an
    // ordinary brush.
    EXPECT_EQ(g_mapbrushes[1].cliphull, ~0u);
    EXPECT_EQ(g_mapbrushes[2].cliphull, 0u);
}

TEST_F(OptionsTest, SettingsTableRows)
{
    // Three settings are moved from their defaults so that the two columns differ: the first holds
    // the current value and the second the default.
    g_tiny_threshold = 0.5f;
    g_scalesize = 2;
    g_cliptype = clip_precise;
    std::string out = Capture([] { PrintCsgSettings(); });
    const char* rows[] = {
        "Entities only                   [                 off ] [                 off ]\n",
        "Clipping hull type              [             Precise ] [              Simple ]\n",
        "Custom hull file                [                None ] [                None ]\n",
        "Minimum surface area            [               0.500 ] [               0.000 ]\n",
        "Brush union threshold           [               0.000 ] [               0.000 ]\n",
        "Optimize engine light entities  [                  on ] [                  on ]\n",
        "Scale the world                 [               2.000 ] [                None ]\n\n\n",
    };
    // Each row must be found no earlier than the one before, which checks the order of the table
    // as well as its text.
    size_t last = 0;
    for (const char* row : rows) {
        size_t at = out.find(row);
        EXPECT_NE(at, std::string::npos) << row << out;
        EXPECT_GE(at, last) << row;
        last = at;
    }
    g_info = false;
    EXPECT_EQ(Capture([] { PrintCsgSettings(); }), "");
}

TEST_F(OptionsTest, ClipEconomyDiscardsEntitiesThatNeverBlock)
{
    struct Case {
        const char* keys;
        bool discarded;
    };
    // The same spawnflags value counts differently by class: 8 discards a func_door but not a
    // func_wall or a func_rotating, which needs 64. The skin works both ways: -16 keeps a
    // func_illusionary that would otherwise go, and -3 discards a door that would otherwise stay.
    const Case cases[] = {
        {"\"classname\" \"func_illusionary\"", true},
        {"\"classname\" \"func_illusionary\"\n\"skin\" \"-16\"", false},
        {"\"classname\" \"func_door\"\n\"spawnflags\" \"8\"", true},
        {"\"classname\" \"func_door\"\n\"skin\" \"-3\"", true},
        {"\"classname\" \"func_door\"", false},
        {"\"classname\" \"func_wall\"\n\"spawnflags\" \"8\"", false},
        {"\"classname\" \"func_conveyor\"\n\"spawnflags\" \"2\"", true},
        {"\"classname\" \"func_rot_button\"\n\"spawnflags\" \"1\"", true},
        {"\"classname\" \"func_rotating\"\n\"spawnflags\" \"64\"", true},
        {"\"classname\" \"func_rotating\"\n\"spawnflags\" \"8\"", false},
    };
    std::string map = World(BoxText(0, 0, 0, 8, 8, 8));
    for (const Case& c : cases)
        map += std::string("{\n") + c.keys + "\n" + BoxText(0, 0, 0, 8, 8, 8) + "}\n";
    ParseMap(map);
    // Adding up the true entries gives 6 of the 10 cases, so a new row needs no change to the
    // expected number.
    int expected = 0;
    for (const Case& c : cases)
        expected += c.discarded;
    std::string out = Capture([] { ClipEconomy(); });
    EXPECT_NE(out.find(std::to_string(expected) + " entities discarded from clipping hulls\n"), std::string::npos) << out;
    // The world's own brush must keep its clipping hulls.
    EXPECT_EQ(g_mapbrushes[0].noclip, 0);
    // The world is entity 0, so case i is entity i + 1. Each has a single brush, found through
    // firstbrush.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(g_mapbrushes[g_entities[i + 1].firstbrush].noclip != 0, cases[i].discarded) << cases[i].keys;
}

TEST_F(OptionsTest, ReuseModelSharesAndMovesEntities)
{
    // The first door uses a model from an entity further down, the fourth from one that already
    // stands before it, and the last asks for NULL.
    ParseMap(World("") + "{\n\"classname\" \"func_door\"\n\"vorq_usemodel\" \"late\"\n\"name\" \"A\"\n}\n" +
             "{\n\"classname\" \"func_door\"\n\"targetname\" \"early\"\n\"model\" \"*1\"\n}\n" +
             "{\n\"classname\" \"func_door\"\n\"targetname\" \"late\"\n\"model\" \"*2\"\n}\n" +
             "{\n\"classname\" \"func_door\"\n\"vorq_usemodel\" \"early\"\n\"name\" \"B\"\n}\n" +
             "{\n\"classname\" \"func_door\"\n\"vorq_usemodel\" \"NULL\"\n\"model\" \"*9\"\n\"name\" \"C\"\n}\n");
    ReuseModel();
    ASSERT_EQ(g_numentities, 6);
    // The source order A, early, late, B, C becomes early, late, A, B, C. An entity has to stand
    // behind its target, so A moves, while B is already in place.
    EXPECT_STREQ(ValueForKey(&g_entities[1], "targetname"), "early");
    EXPECT_STREQ(ValueForKey(&g_entities[2], "targetname"), "late");
    EXPECT_STREQ(ValueForKey(&g_entities[3], "name"), "A");  // moved behind its target
    // The model is copied from the target: *2 from late, and below *1 from early.
    EXPECT_STREQ(ValueForKey(&g_entities[3], "model"), "*2");
    EXPECT_STREQ(ValueForKey(&g_entities[4], "model"), "*1");
    // NULL clears the model, so the *9 from the source is gone.
    EXPECT_STREQ(ValueForKey(&g_entities[5], "model"), "");

    ResetCsgForTest();
    ResetMessagesForTest();
    // No entity is named gone, so there is nothing to share and the run must end.
    ParseMap(World("") + "{\n\"classname\" \"func_door\"\n\"vorq_usemodel\" \"gone\"\n}\n");
    bool exited = false;
    std::string out = Capture([] { ReuseModel(); }, &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("vorq_usemodel: can not find target entity 'gone', or that entity is also using 'vorq_usemodel'."),
              std::string::npos);
}

TEST_F(OptionsTest, EntityUpdateRecoversTheWadKey)
{
    struct Case {
        const char* text;
        const char* wad;      // null: the run stops
        const char* message;
    };
    // In the first row the second entity has a wad key of its own, which must not replace the one
    // of the first. A world without the key and an empty text both count as no wad files, but text
    // that does not open or close its entity stops the run.
    const Case cases[] = {
        {"{\n\"classname\" \"worldspawn\"\n\"wad\" \"a.wad;b.wad\"\n}\n{\n\"wad\" \"x\"\n}\n", "a.wad;b.wad",
         "Wad files required to run the map: \"a.wad;b.wad\"\n"},
        {"{\n\"classname\" \"worldspawn\"\n}\n", "", "Wad files required to run the map: (None)\n"},
        {"", "", "Wad files required to run the map: (None)\n"},
        {"\"classname\" \"worldspawn\"\n", nullptr, "ParseEntity: { not found"},
        {"{\n\"classname\" \"worldspawn\"\n", nullptr, "ParseEntity: EOF without closing brace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResetCsgForTest();
        ResetMessagesForTest();
        // Gives g_entities[0] a world without a wad key, so that a value found there later must
        // have come from the entity text.
        ParseMap(World(""));
        size_t n = strlen(c.text);
        // The closing NUL is copied too and counted in g_entdatasize, so even the empty text has a
        // size of 1.
        memcpy(g_dentdata, c.text, n + 1);
        g_entdatasize = (int)n + 1;
        bool exited = false;
        std::string out = Capture([] { LoadWadValue(); }, &exited);
        EXPECT_EQ(exited, c.wad == nullptr);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        if (c.wad) {
            // The value has moved from the stored text into the parsed world entity; a missing key
            // reads as an empty string.
            EXPECT_STREQ(ValueForKey(&g_entities[0], "wad"), c.wad);
        }
    }
    // Empties the stored entity text again, so that later tests do not see what the last case
    // left.
    g_entdatasize = 0;
}

}  // namespace
