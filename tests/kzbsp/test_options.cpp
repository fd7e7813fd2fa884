// Command-line options and compile-parameter keys of kzbsp.
#include "entities.h"
#include "kzbsp_fixture.h"
#include "threads.h"

using namespace bsptest;

namespace {

class OptionsTest : public BspTest {
protected:
    // Parses "kzbsp <args>" and returns the map path.
    std::string Parse(std::vector<std::string> args)
    {
        // The program name takes the place of argv[0], as it does in a real command line.
        args.insert(args.begin(), "kzbsp");
        std::vector<char*> argv;
        // Must be a reference: argv keeps pointers into the strings of args, and a copy would be
        // gone at the end of each step.
        for (std::string& a : args)
            argv.push_back(a.data());
        // The closing null is not part of the count passed to the parser, just as with main.
        argv.push_back(nullptr);
        const char* map = ParseBSPOptions((int)args.size(), argv.data());
        // Copied into a string here, because the argument strings end with this function. No map
        // path becomes an empty string.
        return map ? map : "";
    }
};

TEST_F(OptionsTest, SizeOptionsAreClampedWithAWarning)
{
    // A value out of range is moved to the nearest limit, although the warning calls it ignored:
    // 1000 becomes 528 and 10 becomes 64. The limits themselves are accepted without a warning,
    // and the upper-case row shows that case doesn't matter in option names.
    struct Case {
        const char* option;
        const char* value;
        // Points at the global the option changes, so one loop can check different settings.
        int* setting;
        int expect;
        const char* warning;  // null: none
    } cases[] = {
        {"-subdivide", "1000", &g_subdivide_size, 528, "Maximum value for subdivide size is 528, '-subdivide 1000' ignored"},
        {"-subdivide", "10", &g_subdivide_size, 64, "Mininum value for subdivide size is 64, '-subdivide 10' ignored"},
        {"-subdivide", "240", &g_subdivide_size, 240, nullptr},
        {"-subdivide", "528", &g_subdivide_size, 528, nullptr},
        {"-SUBDIVIDE", "64", &g_subdivide_size, 64, nullptr},
        {"-maxnodesize", "70000", &g_maxnode_size, 65536,
         "Maximum value for max node size is 65536, '-maxnodesize 70000' ignored"},
        {"-maxnodesize", "32", &g_maxnode_size, 64, "Mininimum value for max node size is 64, '-maxnodesize 32' ignored"},
        {"-maxnodesize", "4096", &g_maxnode_size, 4096, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        // Clears what the case before has set. Otherwise a value left over could pass for the one
        // expected.
        ResetBSPSettings();
        std::string map;
        std::string out = Captured([&] { map = Parse({c.option, c.value, "level"}); });
        EXPECT_EQ(map, "level");
        EXPECT_EQ(*c.setting, c.expect);
        if (c.warning) {
            EXPECT_NE(out.find(std::string("Warning: ") + c.warning), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
        }
    }
}

TEST_F(OptionsTest, SwitchesSetTheirSettings)
{
    struct Case {
        const char* option;
        bool* setting;
        bool expect;
    } cases[] = {
        {"-notjunc", &g_notjunc, true},       {"-nobrink", &g_nobrink, true},
        {"-noclip", &g_noclip, true},         {"-nofill", &g_nofill, true},
        {"-noinsidefill", &g_noinsidefill, true}, {"-leakonly", &g_bLeakOnly, true},
        {"-nonulltex", &g_bUseNullTex, false}, {"-nohull2", &g_nohull2, true},
        {"-noopt", &g_noopt, true},           {"-NoClipNodeMerge", &g_noclipnodemerge, true},
        {"-viewportal", &g_viewportal, true}, {"-verbose", &g_verbose, true},
        {"-chart", &g_chart, true},           {"-noinfo", &g_info, false},
        {"-nolog", &g_log, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ResetBSPSettings();
        // These four are set by hand to the opposite of what their options give, so that a switch
        // without effect fails the check below.
        g_verbose = g_chart = false;
        g_info = g_log = true;
        // The map path may come before or after the options.
        EXPECT_EQ(Parse({"maps/level.map", c.option}), "maps/level.map");
        EXPECT_EQ(*c.setting, c.expect);
    }
    // Leaves logging off for the tests that follow, however the loop ended.
    g_log = false;
}

TEST_F(OptionsTest, BadCommandLinesPrintTheUsageText)
{
    // Each of these ends the program inside the parser. ExpectExit catches that and returns what
    // was printed.
    struct Case {
        std::vector<std::string> args;
        const char* message;  // null: only the usage text
    } cases[] = {
        {{"-frobnicate", "level"}, "Unknown option \"-frobnicate\""},
        {{"level", "other"}, "Unknown option \"other\""},
        {{"-notjunc"}, "No mapfile specified"},
        {{"level", "-subdivide"}, nullptr},
        {{"level", "-threads", "0"}, "Expected value of at least 1 for '-threads'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string out = ExpectExit([&] { Parse(c.args); });
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        EXPECT_NE(out.find("-= kzbsp Options =-"), std::string::npos) << out;
        EXPECT_NE(out.find("    -noclipnodemerge: Don't optimize clipnodes\n"), std::string::npos);
        EXPECT_NE(out.find("    mapfile        : The mapfile to compile\n\n"), std::string::npos);
    }
}

TEST_F(OptionsTest, ThreadsSetTheHullBuildersThreadCount)
{
    // A value the option can't produce, so the 8 below must come from the command line. It is put
    // back at the end.
    g_numthreads = -1;
    EXPECT_EQ(Parse({"-threads", "8", "level"}), "level");
    EXPECT_EQ(g_numthreads, 8);
    g_numthreads = -1;
}

// A compile-parameters entity with the given keys (freed by the destructor).
struct ParamsEntity {
    // Cleared, so the list of keys starts out empty.
    entity_t ent = {};
    ParamsEntity(std::initializer_list<std::pair<const char*, const char*>> keys)
    {
        SetKeyValue(&ent, "classname", "info_compile_parameters");
        for (const auto& kv : keys)
            SetKeyValue(&ent, kv.first, kv.second);
    }
    ~ParamsEntity()
    {
        // Deletes the first key until none is left.
        while (ent.epairs)
            DeleteKey(&ent, ent.epairs->key);
    }
};

TEST_F(OptionsTest, CompileParameterKeysOverrideWithoutRangeChecks)
{
    // The command line would limit 1000 to 528 and 16 to 64, while these keys are taken as they
    // are. For the switches 1 means on and -1 means off, and a value like 7 leaves the setting
    // alone. The value 2 of the last key selects the leak-only mode.
    ParamsEntity e({{"bsp_subdivide", "1000"}, {"bsp_maxnodesize", "16"}, {"bsp_notjunc", "1"}, {"bsp_nofill", "-1"},
                    {"bsp_nonulltex", "1"}, {"bsp_viewportal", "7"}, {"bsp", "2"}});
    // Turned on beforehand, so that the -1 has something to turn off.
    g_nofill = true;
    std::string out = Captured([&] { GetParamsFromEnt(&e.ent); });
    EXPECT_EQ(g_subdivide_size, 1000);
    EXPECT_EQ(g_maxnode_size, 16);
    EXPECT_TRUE(g_notjunc);
    EXPECT_FALSE(g_nofill);
    // The setting is the reverse of its key: turning on "don't strip" clears the flag. The printed
    // row follows the key and shows "on".
    EXPECT_FALSE(g_bUseNullTex);
    EXPECT_FALSE(g_viewportal);  // other values change nothing
    EXPECT_TRUE(g_bLeakOnly);
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    for (const char* row : {"Leak only mode                  [                  on ]",
                            "Face subdivide size             [                1000 ]",
                            "Maximum portal node size        [                  16 ]",
                            "Don't break edges on T-juncs?   [                  on ]",
                            "Don't fill outside?             [                 off ]",
                            "Don't strip NULL textures?      [                  on ]",
                            "Show portal boundaries in PTS file? [                 off ]"})
        EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
    // The rows follow the key order of the tool, not of the entity.
    EXPECT_LT(out.find("Leak only mode"), out.find("Face subdivide size"));
}

TEST_F(OptionsTest, CompileParameterKeysThatAreIgnored)
{
    {
        // With this spawnflags value the whole set of keys is passed over, so the valid
        // bsp_notjunc beside it has no effect.
        ParamsEntity e({{"spawnflags", "4"}, {"bsp_notjunc", "1"}});
        std::string out = Captured([&] { GetParamsFromEnt(&e.ent); });
        EXPECT_FALSE(g_notjunc);
        EXPECT_NE(out.find("- BSP parameters ignored -"), std::string::npos) << out;
    }
    {
        // Non-positive sizes print no row and change nothing.
        ParamsEntity e({{"bsp_subdivide", "-5"}, {"bsp_maxnodesize", "abc"}});
        std::string out = Captured([&] { GetParamsFromEnt(&e.ent); });
        // Both settings keep their defaults: neither the negative number nor the text without
        // digits is taken as a size.
        EXPECT_EQ(g_subdivide_size, DEFAULT_SUBDIVIDE_SIZE);
        EXPECT_EQ(g_maxnode_size, DEFAULT_MAXNODE_SIZE);
        EXPECT_EQ(out.find("Face subdivide size"), std::string::npos) << out;
    }
}

TEST_F(OptionsTest, BspKeyMinusOneCancelsTheStage)
{
    ParamsEntity e({{"bsp", "-1"}});
    // Set beforehand to show that -1 clears the mode before the run is cancelled. ExpectExit has
    // to make the call in this same process, or the change would not be seen here.
    g_bLeakOnly = true;
    std::string out = ExpectExit([&] { GetParamsFromEnt(&e.ent); });
    EXPECT_FALSE(g_bLeakOnly);
    EXPECT_NE(out.find("kzbsp was set to \"Off\" (-1) in info_compile_parameters entity, execution cancelled"),
              std::string::npos)
        << out;
}

}  // namespace
