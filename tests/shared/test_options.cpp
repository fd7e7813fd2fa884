/*
 * Checks the options and map settings shared by the tools, along with the text printed for them.
 * The fixture puts the global settings back to their defaults around each test and makes a tool's
 * exit throw, so a refused option can be caught in the same process. Parse feeds arguments through
 * ParseSharedOption as a tool would, ParseFails expects that run to end, and Params applies an
 * entity's keys and returns the log. Printed text is mostly compared whole, so a change of wording
 * or padding in the tools shows up here.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "filelib.h"
#include "messages.h"
#include "options.h"
#include "testutil.h"
#include "threads.h"

namespace {

// Stands in for a tool's usage function, which has to end the run. The exit code 1 is what
// ParseFails looks for, and the USAGE line shows in the captured text that this function was
// reached.
void TestUsage()
{
    Log("USAGE\n");
    KzExit(1);
}

// Every test starts from the shared defaults.
class SharedOptions : public testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before any test code that may exit, since KzExit would otherwise end the
        // whole test program.
        KzThrowOnExit();
        ResetMessagesForTest();
        Defaults();
        safe_strncpy(g_Program, "kztool", sizeof g_Program);
    }
    void TearDown() override
    {
        // The keys that Params sets live in the global entity table, so they are released here and
        // do not reach the next test.
        FreeEntities();
        ResetMessagesForTest();
        Defaults();
    }
    static void Defaults()
    {
        // The value -1 stands for no fixed thread count, which the log shows as Auto.
        g_numthreads = -1;
        g_threadpriority = eThreadPriorityNormal;
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        g_verbose = false;
        g_estimate = false;
        g_chart = false;
        g_info = true;
        g_log = true;
        g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
        g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
    }

    // Parses args (argument 0 added) like a tool's option loop; returns
    // the arguments that were no shared option.
    std::vector<std::string> Parse(std::vector<std::string> args, unsigned accepted = SHOPT_ALL)
    {
        // The program path goes in before the pointers are taken, because an insertion afterwards
        // could move the strings and leave argv dangling.
        args.insert(args.begin(), "/bin/kztool");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        std::vector<std::string> rest;
        // The parser advances i past any value it consumes, so the value of an accepted option
        // does not turn up in rest. An option it declines leaves i alone, and its value is then
        // offered as an argument of its own.
        for (int i = 1; i < static_cast<int>(argv.size()); ++i)
            if (!ParseSharedOption(static_cast<int>(argv.size()), argv.data(), i, TestUsage, accepted))
                rest.push_back(argv[i]);
        return rest;
    }
    // Parse that must end the run; returns its output.
    std::string ParseFails(std::vector<std::string> args, unsigned accepted = SHOPT_ALL)
    {
        testing::internal::CaptureStdout();
        bool exited = false;
        try {
            Parse(args, accepted);
        } catch (const KzExitError& e) {
            exited = e.code == 1;
        }
        // The capture is ended on both paths, with or without an exit, since gtest allows one
        // stdout capture at a time.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(exited) << out;
        return out;
    }
    // The compile-parameters entity with these keys; returns the log.
    std::string Params(const std::vector<std::pair<const char*, const char*>>& keys)
    {
        // Keys from an earlier call are dropped first, so that the entity holds just the ones
        // given and a test may call this repeatedly. The global settings are not reset and carry
        // over between calls.
        FreeEntities();
        entity_t* ent = &g_entities[0];
        for (auto& kv : keys)
            SetKeyValue(ent, kv.first, kv.second);
        testing::internal::CaptureStdout();
        GetSharedParamsFromEnt(ent);
        return testing::internal::GetCapturedStdout();
    }
};

const std::string kParamsHeader =
    "\n-= Compile settings detected from \"info_compile_parameters\" entity =-\n"
    "Setting                        |  Map value            \n"
    "-------------------------------|-----------------------\n";

// Builds the expected log line: the label padded to 31 columns and the value set to the right in
// 19. Together with the overload for numbers it mirrors the layout of the tools' output, so the
// padding must match exactly.
std::string Row(const char* label, const char* value)
{
    char line[128];
    snprintf(line, sizeof line, "%-31s [ %19s ]\n", label, value);
    return line;
}

std::string Row(const char* label, int value)
{
    char line[128];
    snprintf(line, sizeof line, "%-31s [ %19d ]\n", label, value);
    return line;
}

}  // namespace

TEST_F(SharedOptions, EveryOptionSetsItsGlobal)
{
    // The last argument is no option and must come back untouched, which also shows that each
    // value before it was consumed with its option.
    auto rest = Parse({"-threads", "3", "-low", "-dev", "4", "-verbose", "-estimate", "-chart", "-noinfo", "-nolog",
                       "-texdata", "1000", "-lightdata", "2000", "mapname"});
    EXPECT_EQ(rest, std::vector<std::string>{"mapname"});
    EXPECT_EQ(g_numthreads, 3);
    EXPECT_EQ(g_threadpriority, eThreadPriorityLow);
    EXPECT_EQ(g_developer, DEVELOPER_LEVEL_FLUFF);
    EXPECT_TRUE(g_verbose);
    EXPECT_TRUE(g_estimate);
    EXPECT_TRUE(g_chart);
    EXPECT_FALSE(g_info);
    EXPECT_FALSE(g_log);
    // The size options count in KiB: 1000 becomes 1000 * 1024 = 1024000 bytes.
    EXPECT_EQ(g_max_map_miptex, 1024000);
    EXPECT_EQ(g_max_map_lightdata, 2048000);
    // Option names are matched without regard to case, and -2 is taken as the value of -DEV
    // although it starts with a dash.
    Parse({"-HIGH", "-DEV", "-2", "-Texdata", "0"});
    EXPECT_EQ(g_threadpriority, eThreadPriorityHigh);
    EXPECT_EQ(g_developer, -2) << "-dev takes any integer";
    EXPECT_EQ(g_max_map_miptex, 0);
}

TEST_F(SharedOptions, NumbersAreLeadingDecimals)
{
    // Parsing stops at the first character that is no digit, so 12abc gives 12 and x gives 0. A
    // leading zero does not mean octal: 0010 is ten, hence 10240 bytes.
    Parse({"-threads", "12abc", "-dev", "x", "-lightdata", "0010"});
    EXPECT_EQ(g_numthreads, 12);
    EXPECT_EQ(g_developer, 0);
    EXPECT_EQ(g_max_map_lightdata, 10240);
}

TEST_F(SharedOptions, KzbspChecksThreadsWithoutStoringThem)
{
    // With the check-only flag the count is still tested for validity, but g_numthreads keeps its
    // default.
    Parse({"-threads", "5"}, SHOPT_ALL | SHOPT_THREADS_CHECK_ONLY);
    EXPECT_EQ(g_numthreads, -1);
    EXPECT_EQ(ParseFails({"-threads", "0"}, SHOPT_ALL | SHOPT_THREADS_CHECK_ONLY),
              "Expected value of at least 1 for '-threads'\nUSAGE\n");
}

TEST_F(SharedOptions, RefusedValuesPrintTheUsage)
{
    // The upper limit is the largest KiB count whose byte count fits a signed 32-bit int: 2097151
    // * 1024 = 2147482624, while 2097152 * 1024 is exactly 2^31. The value 4194304 would give
    // 2^32, which wraps to 0 and could look harmless if the product were tested instead of the
    // input.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-threads", "0"}, "Expected value of at least 1 for '-threads'\nUSAGE\n"},
        {{"-threads", "-3"}, "Expected value of at least 1 for '-threads'\nUSAGE\n"},
        {{"-threads"}, "USAGE\n"},
        {{"-dev"}, "USAGE\n"},
        {{"-texdata"}, "USAGE\n"},
        {{"-lightdata"}, "USAGE\n"},
        {{"-lang"}, "USAGE\n"},
        {{"-console"}, "Warning: The option '-console #' is only valid for Windows.\nUSAGE\n"},
        // The KiB value must give a byte count that fits: no wrap into a
        // small or negative buffer size.
        {{"-texdata", "99999999"}, "Expected value between 0 and 2097151 for '-texdata'\nUSAGE\n"},
        {{"-texdata", "2097152"}, "Expected value between 0 and 2097151 for '-texdata'\nUSAGE\n"},
        {{"-texdata", "99999999999999999999"}, "Expected value between 0 and 2097151 for '-texdata'\nUSAGE\n"},
        {{"-lightdata", "-1"}, "Expected value between 0 and 2097151 for '-lightdata'\nUSAGE\n"},
        {{"-lightdata", "4194304"}, "Expected value between 0 and 2097151 for '-lightdata'\nUSAGE\n"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ParseFails(c.first), c.second) << c.first[0];
        // A refused value must not have been stored before the usage was printed.
        EXPECT_EQ(g_max_map_miptex, DEFAULT_MAX_MAP_MIPTEX);
        EXPECT_EQ(g_max_map_lightdata, DEFAULT_MAX_MAP_LIGHTDATA);
    }
    // The limit itself is still accepted.
    Parse({"-texdata", "2097151"});
    EXPECT_EQ(g_max_map_miptex, 2097151 * 1024);
}

TEST_F(SharedOptions, ConsoleWarnsAndSkipsItsValue)
{
    testing::internal::CaptureStdout();
    auto rest = Parse({"-console", "0", "map"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: The option '-console #' is only valid for Windows.\n");
    EXPECT_EQ(rest, std::vector<std::string>{"map"});
}

TEST_F(SharedOptions, LangLoadsAtOnceBesideTheProgram)
{
    kztest::TempDir dir;
    // The file holds pairs of lines, the original text and then its translation.
    kztest::WriteText(dir.file("de.txt"), "Warning: \nWarnung: \n");
    testing::internal::CaptureStdout();
    // The order matters: the warning for -console is printed while the same command line is still
    // being read, so it comes out translated only if -lang has taken effect by then.
    Parse({"-lang", dir.file("de.txt"), "-console", "1"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Localization file: '" + dir.file("de.txt") +
                       "'\nWarnung: The option '-console #' is only valid for Windows.\n");
}

TEST_F(SharedOptions, LumpexSubsetLeavesOtherOptionsToTheTool)
{
    auto rest = Parse({"-threads", "2", "-texdata", "4", "-verbose", "-chart", "-noinfo", "-nolog"}, SHOPT_LUMPEX);
    // Options outside the subset come back with their values, here -threads with its 2, so that
    // the tool can parse them itself.
    EXPECT_EQ(rest, (std::vector<std::string>{"-threads", "2", "-verbose", "-nolog"}));
    EXPECT_EQ(g_numthreads, -1);
    EXPECT_EQ(g_max_map_miptex, 4096);
    EXPECT_TRUE(g_chart);
    EXPECT_FALSE(g_info);
    EXPECT_TRUE(g_log);
}

TEST_F(SharedOptions, SpawnflagsBitOneIgnoresSharedKeys)
{
    // The value 3 includes bit 1, which makes the shared keys count for nothing. Below, 30 is 2 +
    // 4 + 8 + 16 and leaves that bit clear.
    std::string out = Params({{"spawnflags", "3"}, {"verbose", "1"}, {"threads", "7"}});
    EXPECT_EQ(out, kParamsHeader + "- Shared parameters ignored -\n");
    EXPECT_FALSE(g_verbose);
    EXPECT_EQ(g_numthreads, -1);
    // Other bits leave the shared keys alone.
    out = Params({{"spawnflags", "30"}, {"verbose", "1"}});
    EXPECT_EQ(out, kParamsHeader + Row("Verbose", "on"));
    EXPECT_TRUE(ParamsIgnored(&g_entities[0], PARAMS_IGNORE_RAD));
    EXPECT_FALSE(ParamsIgnored(&g_entities[0], PARAMS_IGNORE_SHARED));
}

TEST_F(SharedOptions, SharedKeysApplyInTableOrder)
{
    // Pairs are stored newest first; the rows still follow the table order.
    std::string out = Params({{"lightdata", "131072"}, {"texdata", "131072"}, {"priority", "2"}, {"threads", "3"},
                              {"chart", "1"}, {"estimate", "1"}, {"dev", "2"}, {"nolog", "1"}, {"noinfo", "1"},
                              {"verbose", "1"}});
    // The nolog key is reported under the name Log with the opposite value, whereas noinfo keeps
    // its own name and sense.
    EXPECT_EQ(out, kParamsHeader + Row("Verbose", "on") + Row("noinfo", "on") + Row("Log", "off") +
                       Row("Developer mode", 2) + Row("Estimate times", "on") + Row("Statistics chart", "on") +
                       Row("CPU thread count", 3) + Row("CPU process priority", "Normal") +
                       Row("Texture data memory limit", 134217728) + Row("Lighting data memory limit", 134217728));
    EXPECT_TRUE(g_verbose);
    EXPECT_FALSE(g_info);
    EXPECT_FALSE(g_log);
    EXPECT_EQ(g_developer, 2);
    EXPECT_TRUE(g_estimate);
    EXPECT_TRUE(g_chart);
    EXPECT_EQ(g_numthreads, 3);
    EXPECT_EQ(g_max_map_miptex, 134217728);
    EXPECT_EQ(g_max_map_lightdata, 134217728);
}

TEST_F(SharedOptions, KeyValues)
{
    struct Case {
        const char* key;
        const char* value;
        std::string rows;  // after the header
    };
    // These start values differ from the defaults so that a key which changes nothing can be told
    // from one that resets its setting.
    g_verbose = true;
    g_chart = true;
    g_log = false;
    g_developer = DEVELOPER_LEVEL_WARNING;
    // The rows build on each other, because the settings carry over from case to case. Verbose is
    // switched off by -1, so the following 5, which decides nothing, still shows off. The level 7
    // is not taken and the row shows the one set above, whereas 6 is taken and -1 gives 0. Memory
    // limits can only go up: 1024 KiB is below the default, so the row shows the default, while
    // 65537 KiB is just above it.
    const Case cases[] = {
        {"verbose", "-1", Row("Verbose", "off")},
        {"verbose", "5", Row("Verbose", "off")},
        {"verbose", "0", ""},            // "0" means absent
        {"chart", "0.0", ""},
        {"chart", "2", Row("Statistics chart", "on")},
        {"noinfo", "-1", Row("noinfo", "off")},
        {"nolog", "-1", Row("Log", "on")},
        {"dev", "7", Row("Developer mode", 2)},
        {"dev", "6", Row("Developer mode", 6)},
        {"dev", "-1", Row("Developer mode", 0)},
        {"threads", "0", ""},
        {"threads", "-4", Row("CPU thread count", "Auto")},
        {"priority", "4", ""},
        {"texdata", "1024", Row("Texture data memory limit", 67108864)},  // never lowered
        {"texdata", "-5", ""},
        {"texdata", "99999999", ""},      // would wrap: no row, no change
        {"lightdata", "65537", Row("Lighting data memory limit", 67109888)},
    };
    // A key that is ignored or absent prints no row, so the header alone is the expected log.
    for (const Case& c : cases)
        EXPECT_EQ(Params({{c.key, c.value}}), kParamsHeader + c.rows) << c.key << " " << c.value;
    EXPECT_FALSE(g_verbose);
    EXPECT_TRUE(g_chart);
    EXPECT_TRUE(g_info);
    EXPECT_TRUE(g_log);
    EXPECT_EQ(g_developer, 0);
    EXPECT_EQ(g_numthreads, -1);
    EXPECT_EQ(g_max_map_miptex, 67108864);
    EXPECT_EQ(g_max_map_lightdata, 67109888);
}

// The switch-key rule that every tool's keys share: only 1 and -1 decide.
TEST(SwitchKeyState, OnlyOneAndMinusOneDecide)
{
    struct Case {
        int value;
        bool before, after;
    };
    // Values other than 1 and -1 must return the state from before, so they are tried from both
    // states. The two int extremes stand for keys far out of range.
    const Case cases[] = {
        {1, false, true},   {1, true, true},    {-1, true, false}, {-1, false, false},
        {0, true, true},    {0, false, false},  {2, false, false}, {2, true, true},
        {-2, true, true},   {-2, false, false}, {INT_MAX, false, false}, {INT_MIN, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SwitchKeyState(c.value, c.before), c.after) << c.value << " from " << c.before;
}

TEST_F(SharedOptions, RaisedLimitsAreBackedByTheLumpBuffers)
{
    // The buffer must exist before its first byte is marked. That byte shows later whether growing
    // the lump kept the old contents.
    dtexdata_init();
    g_dtexdata[0] = 0x5a;
    // In bytes this is 71680000, above the default limit of 67108864. A smaller value would leave
    // the limit as it was and test nothing.
    Params({{"texdata", "70000"}});
    EXPECT_EQ(g_max_map_miptex, 70000 * 1024);
    // The lump can grow to the whole raised size, keeping its contents.
    ReserveTexData(g_max_map_miptex);
    // Writing the last byte shows that the buffer really reaches the raised limit.
    g_dtexdata[g_max_map_miptex - 1] = 1;
    EXPECT_EQ(g_dtexdata[0], 0x5a);
    dtexdata_free();
}

TEST_F(SharedOptions, StageCancelKey)
{
    // The capture encloses the throwing call, as the message is printed before the exit. The tool
    // name in it comes from g_Program, which SetUp fills in.
    testing::internal::CaptureStdout();
    EXPECT_THROW(CancelStageFromParams(), KzExitError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: kztool was set to \"Off\" (-1) in info_compile_parameters entity, execution cancelled\n"
              "Error: Execution Cancelled\n"
              "Description: Tool execution was cancelled either by the user or due to a fatal compile setting\n"
              "Howto Fix: Self explanitory\n\n");
}

TEST_F(SharedOptions, SettingsTable)
{
    // These four settings are moved away from their defaults, so that a mix-up of the two value
    // columns would show.
    g_numthreads = 8;
    g_developer = DEVELOPER_LEVEL_SPAM;
    g_threadpriority = eThreadPriorityHigh;
    g_verbose = true;
    testing::internal::CaptureStdout();
    SettingsShared();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n-= Current kztool Settings =-\n"
              "Setting                        |  Map value            |  Default value        \n"
              "-------------------------------|-----------------------|-----------------------\n"
              "Verbose                         [                  on ] [                 off ]\n"
              "Log                             [                  on ] [                  on ]\n"
              "Developer mode                  [                   5 ] [                   0 ]\n"
              "Estimate times                  [                 off ] [                 off ]\n"
              "Statistics chart                [                 off ] [                 off ]\n"
              "CPU thread count                [                   8 ] [              Varies ]\n"
              "CPU process priority            [                High ] [              Normal ]\n"
              "Texture data memory limit       [            67108864 ] [            67108864 ]\n"
              "Lighting data memory limit      [            67108864 ] [            67108864 ]\n"
              "\n");
    // With g_info off the table must vanish entirely, header included.
    g_info = false;
    testing::internal::CaptureStdout();
    SettingsShared();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SharedOptions, MapNameAndArgumentsLine)
{
    // Backslashes turn into slashes and the final extension goes, while the dot in the directory
    // name stays.
    SetMapName("maps\\sub.d\\level.map");
    EXPECT_STREQ(g_Mapname, "maps/sub.d/level");
    // Writable arrays are used because argv takes char pointers, to which string literals do not
    // convert.
    char a0[] = "kztool", a1[] = "-chart", a2[] = "my map";
    char* argv[] = {a0, a1, a2};
    testing::internal::CaptureStdout();
    LogArguments(3, argv);
    // The program name is left out, an argument with a space is quoted, and each argument is
    // followed by a space, including the last.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Arguments: -chart \"my map\" \n");
}
