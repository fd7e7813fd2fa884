// The kzrad driver: option list, option parsing, the settings table and the
// settings derived after the entities.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "radtest.h"

using kztest::Capture;
using kztest::ExpectExit;

namespace {

// These tests push command lines through the parser and then read the global settings it fills, or
// the text it prints. Parsed values outlive a test, so the settings are reset before each one, to
// start from defaults, and again afterwards, so nothing leaks into tests outside this fixture.
class RadOptions : public ::testing::Test {
protected:
    void SetUp() override { radtest::ResetSettings(); }
    void TearDown() override { radtest::ResetSettings(); }
};

TEST_F(RadOptions, UsageListsComputedEncodingLinesAndEndsTheRun)
{
    // Usage ends the run instead of returning, so it is called through ExpectExit, which hands
    // back the text printed before the exit.
    std::string out = ExpectExit([] { Usage(); });
    EXPECT_NE(out.find("\n-= kzrad Options =-\n\n"), std::string::npos) << out;
    // The numbers listed in these two lines agree with what the parser takes: OptionTable accepts
    // 2 for -compress but gets the usage text for 3, and gets it for 4 after -rgbcompress.
    EXPECT_NE(out.find("   -compress #    : compress transfer ( 0=32bit 1=16bit 2=8bit )\n"), std::string::npos);
    EXPECT_NE(out.find("   -rgbcompress # : compress RGB transfer ( 0=96bit 1=48bit 2=32bit 3=24bit )\n"),
              std::string::npos);
    // First and last option lines, in order.
    size_t first = out.find("    -console #      : Set to 0 to turn off the pop-up console (default is 1)\n");
    size_t last = out.find("    mapfile       : The mapfile to compile\n\n");
    // Both positions must be checked before they are compared. npos is the largest size_t, so a
    // missing last line would otherwise satisfy first < last.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(first, last);
}

// Every option the option list names is one the parser accepts.
TEST_F(RadOptions, EveryListedOptionIsAccepted)
{
    // The names come from the printed help itself, so an option line added there is tried here
    // without editing this test.
    std::string out = ExpectExit([] { Usage(); });
    // With multiline set, ^ matches at the start of every line, so "   -compress #" yields
    // "-compress". The iterator below keeps pointers into both the text and the regex, so both
    // must be named objects that outlive the loop.
    std::regex option(R"(^ +(-[a-z]+))", std::regex::multiline);
    int seen = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), option), end; it != end; ++it) {
        std::string name = (*it)[1];
        // Enough numeric values for any option, then the map name.
        std::vector<std::string> words = {name, "1", "1", "1", "1", "map"};
        // This option takes a method name, so the numeric filler words would not suit it.
        if (name == "-vismatrix")
            words = {name, "sparse", "map"};
        if (name == "-lang")
            continue;  // needs a file
        radtest::ResetSettings();
        std::string text;
        // Output is captured by hand because either outcome is fine here: the parse may return or
        // exit. Surplus filler often forces an exit. With -bounce, the first "1" is its value, the
        // second becomes the map name and the third is refused as an unknown option.
        testing::internal::CaptureStdout();
        KzThrowOnExit();
        try {
            radtest::ParseWords(words);
        } catch (const KzExitError&) {
        }
        // This has to run on both paths, since gtest allows only one stdout capture at a time and
        // the next pass starts another.
        text = testing::internal::GetCapturedStdout();
        // Only a complaint about this very name counts as a failure; one about a leftover "1" is
        // expected. The closing quote keeps a longer name with the same beginning from matching.
        EXPECT_EQ(text.find("Unknown option \"" + name + "\""), std::string::npos) << name << ": " << text;
        seen++;
    }
    // Without a lower bound, a change in the help layout that stopped the pattern from matching
    // would let the loop pass with nothing tried.
    EXPECT_GT(seen, 50);
}

// One command line and its expected outcome. Rows that exit leave check null, as they are judged
// by their message alone.
struct OptionCase {
    std::vector<std::string> words;
    bool exits;
    const char* output;  // text the run prints ("" for no check)
    std::function<bool()> check;
};

TEST_F(RadOptions, OptionTable)
{
    // The checks read through this reference when they are called, not when the table is built, so
    // each sees the settings left by its own row's parse.
    const radsettings_t& s = g_rad;
    // Some values out of range are clamped and others end the run: -minlight 300 becomes 255 and
    // -5 becomes 0, while -bounce 1001 exits. The chop warnings have separate limits, so 20 warns
    // for -chop (below 32) but not for -texchop (below 16). Ambient values are scaled by 128, so
    // 0.5 1 0 is stored as 64 128 0. Option names match in any letter case, and repeated -waddir
    // options add up in order.
    const std::vector<OptionCase> cases = {
        {{"-bounce", "0", "m"}, false, "", [&] { return s.numbounce == 0; }},
        {{"-bounce", "-1", "m"}, true, "Unexpectedly large value (>1000) for '-bounce'\n", nullptr},
        {{"-bounce", "1001", "m"}, true, "Unexpectedly large value (>1000) for '-bounce'\n", nullptr},
        {{"-bounce"}, true, "-= kzrad Options =-", nullptr},
        {{"-texchop", "10", "m"}, false, "Warning: texchop values below 16 are not recommended.\n",
         [&] { return s.texchop == 10; }},
        {{"-chop", "20", "m"}, false, "Warning: Chop values below 32 are not recommended.\n",
         [&] { return s.chop == 20; }},
        {{"-chop", "1", "m"}, false, "Warning: Chop values below 32", [&] { return s.chop == 1; }},
        {{"-texchop", "20", "m"}, false, "", [&] { return s.texchop == 20; }},
        {{"-chop", "0.5", "m"}, true, "expected value greater than 1 for '-chop'\n", nullptr},
        {{"-texchop", "nan", "m"}, true, "expected value greater than 1 for '-texchop'\n", nullptr},
        {{"-minlight", "300", "m"}, false, "", [&] { return s.minlight == 255; }},
        {{"-minlight", "-5", "m"}, false, "", [&] { return s.minlight == 0; }},
        {{"-softsky", "5", "m"}, false, "", [&] { return s.softsky; }},
        {{"-softsky", "0", "m"}, false, "", [&] { return !s.softsky; }},
        {{"-scale", "1", "m"}, false, "",
         [&] { return s.colour_lightscale[0] == 1 && s.colour_lightscale[1] == 1 && s.colour_lightscale[2] == 1; }},
        {{"-scale", "0", "m"}, true, "-scale must be a positive number\n", nullptr},
        {{"-gamma", "-2", "m"}, true, "-gamma must be a positive number\n", nullptr},
        {{"-fade", "-1", "m"}, true, "-fade must be a positive number\n", nullptr},
        {{"-fade", "0", "m"}, true, "-fade must be a positive number\n", nullptr},
        {{"-fade", "inf", "m"}, true, "-fade must be a positive number\n", nullptr},
        {{"-texreflectgamma", "0", "m"}, true, "-texreflectgamma must be a positive number\n", nullptr},
        {{"-limiter", "nan", "m"}, true, "expected a finite number for '-limiter'\n", nullptr},
        {{"-limiter", "-1", "m"}, false, "", [&] { return s.limitthreshold == -1; }},
        {{"-blur", "1e9", "m"}, true, "expected value of at most 64 for '-blur'\n", nullptr},
        {{"-blur", "0.5", "m"}, false, "", [&] { return s.blur == 0.5f; }},
        {{"-vismatrix", "NORMAL", "m"}, false, "", [&] { return s.method == eMethodVismatrix; }},
        {{"-vismatrix", "off", "m"}, false, "", [&] { return s.method == eMethodNoVismatrix; }},
        {{"-vismatrix", "full", "m"}, true, "Unknown vismatrix type: 'full'", nullptr},
        {{"-ambient", "0.5", "1", "0", "m"}, false, "",
         [&] { return s.ambient[0] == 64 && s.ambient[1] == 128 && s.ambient[2] == 0; }},
        {{"-ambient", "0.5", "1"}, true, "expected three color values after '-ambient'\n", nullptr},
        // Every gamma and scale channel: finite and above 0, as -gamma and -scale.
        {{"-gamma", "0", "m"}, true, "-gamma must be a positive number\n", nullptr},
        {{"-colourgamma", "1", "-1", "1", "m"}, true, "expected three color values above 0 after '-colourgamma'",
         nullptr},
        {{"-colourgamma", "0", "0", "0", "m"}, true, "expected three color values above 0 after '-colourgamma'",
         nullptr},
        {{"-colourscale", "1", "0", "1", "m"}, true, "expected three color values above 0 after '-colourscale'",
         nullptr},
        {{"-colourgamma", "1", "inf", "1", "m"}, true, "expected three finite color values after '-colourgamma'",
         nullptr},
        {{"-colourgamma", "0.5", "1", "2", "m"}, false, "",
         [&] { return s.colour_qgamma[0] == 0.5f && s.colour_qgamma[1] == 1 && s.colour_qgamma[2] == 2; }},
        {{"-colourscale", "1", "2", "3", "m"}, false, "",
         [&] { return s.colour_lightscale[0] == 1 && s.colour_lightscale[2] == 3; }},
        {{"-jitter", "1", "2"}, true, "expected three color values after '-jitter'\n", nullptr},
        {{"-compress", "2", "m"}, false, "", [&] { return s.transfer_compress_type == 2; }},
        {{"-compress", "3", "m"}, true, "-= kzrad Options =-", nullptr},
        {{"-rgbcompress", "4", "m"}, true, "-= kzrad Options =-", nullptr},
        {{"-drawsample", "1", "2", "3"}, true, "-= kzrad Options =-", nullptr},
        {{"-drawsample", "1", "2", "3", "4", "m"}, false, "",
         [&] { return s.drawsample && s.drawsample_origin[2] == 3 && s.drawsample_radius == 4; }},
        {{"-nopaque", "m"}, false, "", [&] { return !s.allow_opaques; }},
        {{"-NOOPAQUE", "m"}, false, "", [&] { return !s.allow_opaques; }},
        {{"-nosubdivide", "m"}, false, "", [&] { return !s.subdivide; }},
        {{"-waddir", "a", "-waddir", "b", "m"}, false, "",
         [&] { return s.waddirs == std::vector<std::string>{"a", "b"}; }},
        {{"-lights", "my.rad", "m"}, false, "", [&] { return s.user_lights == "my.rad"; }},
        {{"-bscale", "1", "m"}, true, "'-bscale' is obsolete.", nullptr},
        {{"m", "n"}, true, "Unknown option \"n\"\n", nullptr},
        {{"-bogus", "m"}, true, "Unknown option \"-bogus\"\n", nullptr},
        {{"-fast"}, true, "No mapname specified\n", nullptr},
        {{"-Fast", "-EXTRA", "m"}, false, "", [&] { return s.fastmode && s.extra; }},
    };
    for (const OptionCase& c : cases) {
        // Rows must not depend on one another: a value left by an earlier row could make a later
        // check pass by accident.
        radtest::ResetSettings();
        std::string joined;
        for (const std::string& w : c.words)
            joined += w + " ";
        // A successful parse returns the map name, so every row that does not exit must end in
        // "m".
        std::string out = c.exits ? ExpectExit([&] { radtest::ParseWords(c.words); })
                                  : Capture([&] { EXPECT_EQ(radtest::ParseWords(c.words), "m") << joined; });
        // Searching for an empty string always succeeds, so such rows are left to the warning test
        // below.
        if (*c.output) {
            EXPECT_NE(out.find(c.output), std::string::npos) << joined << "\n" << out;
        }
        // Calling an empty std::function throws, hence the test first.
        if (c.check) {
            EXPECT_TRUE(c.check()) << joined;
        }
        // A row that expects neither an exit nor any text also asserts silence about warnings.
        // This is what proves that -texchop 20 is accepted quietly.
        if (!c.exits && !*c.output) {
            EXPECT_EQ(out.find("Warning"), std::string::npos) << joined << "\n" << out;
        }
    }
}

TEST_F(RadOptions, SettingsTableShowsValuesAndDefaults)
{
    // DeriveSettings is not run here, so the table is checked against the values as parsed. The
    // padding is part of each expected string, so a change of column width fails too.
    Capture([] { radtest::ParseWords({"-limiter", "-1", "-smooth2", "30", "-bounce", "3", "m"}); });
    std::string out = Capture([] { RadSettings(); });
    // A negative limiter means no clipping and is shown as None, not as -1.
    EXPECT_NE(out.find("Light clipping threshold        [                None ] [             188.000 ]\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Smoothing t.hold diff textures  [              30.000 ] [                 N/A ]\n"),
              std::string::npos);
    EXPECT_NE(out.find("Bounces                         [                   3 ] [                   8 ]\n"),
              std::string::npos);
    EXPECT_NE(out.find("Compress RGB transfers?         [               32bit ] [               32bit ]\n"),
              std::string::npos);
    EXPECT_NE(out.find("Don't fix wall bleeding?        [                 off ] [                 off ]\n\n\n"),
              std::string::npos);
    // With g_info off, RadSettings must print nothing at all.
    g_info = false;
    EXPECT_EQ(Capture([] { RadSettings(); }), "");
}

TEST_F(RadOptions, DerivedSettings)
{
    // A size of zero is what brings up the vis warning checked below; the second half sets 2 and
    // expects none.
    g_visdatasize = 0;
    Capture([] {
        radtest::ParseWords({"-fast", "-smooth", "60", "-drawlerp", "-blur", "0.25", "-scale", "1", "m"});
    });
    std::string out = Capture([] { DeriveSettings(g_rad); });
    EXPECT_EQ(out, "");  // derivation prints nothing: its warnings come later
    EXPECT_EQ(g_rad.numbounce, 0);  // -fast: no bounces, no soft sky
    EXPECT_FALSE(g_rad.softsky);
    // The threshold is the cosine of the smoothing angle: cos 60 degrees = 0.5.
    EXPECT_NEAR(g_rad.smoothing_threshold, 0.5f, 1e-6);
    EXPECT_EQ(g_rad.smoothing_threshold_2, g_rad.smoothing_threshold);  // -smooth2 not given
    EXPECT_EQ(g_rad.direct_scale, 1.0f);         // as given, for the settings table
    EXPECT_EQ(g_rad.direct_light_scale, 0.0f);  // -drawlerp shows bounced light only
    EXPECT_EQ(g_rad.blur, 0.25f);
    // The sample blur does not go below 1 here: 0.25 is raised to 1, while the 3 used further down
    // is kept.
    EXPECT_EQ(g_rad.sample_blur, 1.0f);
    out = Capture([] { WarnSettings(g_rad); });
    EXPECT_NE(out.find("Warning: light scale value should be 2.0 for final compile."), std::string::npos) << out;
    // The dscale warning goes by direct_scale, still 1, and not by the derived direct_light_scale,
    // which -drawlerp has brought to 0.
    EXPECT_EQ(out.find("dscale value"), std::string::npos);
    EXPECT_NE(out.find("Warning: No vis information."), std::string::npos);

    radtest::ResetSettings();
    g_visdatasize = 2;
    // These fields are written directly, bypassing the parser, to test the derivation alone. It
    // must run before the warnings, as in the first half.
    g_rad.smoothing_value_2 = 90;
    g_rad.direct_scale = 2;
    g_rad.blur = 3;
    out = Capture([] {
        DeriveSettings(g_rad);
        WarnSettings(g_rad);
    });
    // Without -fast the default of 8 bounces survives, the same default the settings table shows.
    EXPECT_EQ(g_rad.numbounce, 8);
    EXPECT_EQ(g_rad.direct_light_scale, 2.0f);
    EXPECT_EQ(g_rad.sample_blur, 3.0f);
    // The second angle now has its own value, so it is no longer copied from the first: cos 90
    // degrees is 0, give or take float rounding.
    EXPECT_NEAR(g_rad.smoothing_threshold_2, 0.0f, 1e-6);
    EXPECT_NE(out.find("Warning: dscale value should be 1.0 for final compile."), std::string::npos);
    EXPECT_EQ(out.find("No vis information"), std::string::npos);
}

}  // namespace
