// The lighting tool's keys of the info_compile_parameters entity.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "radtest.h"

using kztest::Capture;
using kztest::ExpectExit;

namespace {

// Feeds the keys of an info_compile_parameters entity to the lighting tool and checks both the
// settings they leave in g_rad and the rows they log. Params wraps the key lines in a small entity
// text, radtest::SetEntities applies it, and Row builds the expected log line. Values that are
// accepted or ignored go through one table under Capture; values that end the run go through
// another under ExpectExit. Since g_rad is global, the settings are reset around every test and
// before each table row.
std::string Params(const std::string& pairs)
{
    return "{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"info_compile_parameters\"\n" + pairs + "}\n";
}

// Pads the label on the right to 31 characters and the value on the left to 19, so a row must
// match to the space. A full row is 56 characters, well within the buffer; a longer label widens
// the row and is not cut.
std::string Row(const char* label, const char* value)
{
    char line[128];
    snprintf(line, sizeof line, "%-31s [ %19s ]\n", label, value);
    return line;
}

// One row of KeyTable. The log text and the resulting setting are checked separately, because a
// key can be logged without changing its setting, or ignored without a row.
struct KeyCase {
    // Whole key lines, each with its own line break, since Params appends the closing brace
    // directly.
    std::string pairs;
    std::string row;    // a row that must be logged ("" for none)
    std::string absent; // text that must not be logged ("" for no check)
    // Called after the entities are applied; it returns true if the settings are as expected.
    std::function<bool()> check;
};

class RadKeys : public ::testing::Test {
protected:
    void SetUp() override { radtest::ResetSettings(); }
    // Entities and settings are both global, so both are cleared before the next test.
    void TearDown() override
    {
        FreeEntities();
        radtest::ResetSettings();
    }
};

TEST_F(RadKeys, KeyTable)
{
    // A reference and not a copy: the checks capture it and have to see the values that each later
    // SetEntities call writes.
    const radsettings_t& s = g_rad;
    // Where a value is refused, the check names the default that must survive, such as 8 bounces,
    // a limit of 188 or a blur of 1.5. Others are converted: ambient 0.5 is stored as 0.5 * 128 =
    // 64 and a third number not given as 0, minlight 300.7 is capped at 255 and 0.9 cut to 0, and
    // a gap of 2.5 becomes 2. Smoothing at 90 degrees gives a threshold of 0, the cosine of the
    // angle. Two rows joined with + must follow each other directly in the log.
    const std::vector<KeyCase> cases = {
        {"\"rad_bounce\" \"0\"\n", "", "Bounces", [&] { return s.numbounce == 8; }},
        {"\"rad_bounce\" \"-3\"\n", "", "Bounces", [&] { return s.numbounce == 8; }},
        {"\"rad_bounce\" \"5\"\n", "Bounces                         [                   5 ]\n", "",
         [&] { return s.numbounce == 5; }},
        // The option's bound: a count that would run for days is ignored.
        {"\"rad_bounce\" \"1000\"\n", "Bounces                         [                1000 ]\n", "",
         [&] { return s.numbounce == 1000; }},
        {"\"rad_bounce\" \"99999999\"\n",
         "Warning: info_compile_parameters: rad_bounce 99999999 is above the largest bounce count 1000; ignored",
         "Bounces", [&] { return s.numbounce == 8; }},
        {"\"rad_limiter\" \"0\"\n", Row("Light clipping threshold", "0.000"), "", [&] { return s.limitthreshold == 0; }},
        {"\"rad_limiter\" \"-1\"\n", Row("Light clipping threshold", "None"), "",
         [&] { return s.limitthreshold == -1; }},
        {"\"rad_limiter\" \"nan\"\n", "", "Light clipping", [&] { return s.limitthreshold == 188; }},
        {"\"rad_vismatrix\" \"5\"\n", Row("Visibility matrix", "Sparse"), "",
         [&] { return s.method == eMethodSparseVismatrix; }},
        {"\"rad_vismatrix\" \"-1\"\n", Row("Visibility matrix", "Normal"), "",
         [&] { return s.method == eMethodVismatrix; }},
        {"\"rad_nospread\" \"1\"\n", Row("Disable sunlight spread angles?", "on"), "", [&] { return !s.allow_spread; }},
        {"\"rad_noopaque\" \"1\"\n", Row("Disable opaque light flags?", "on"), "", [&] { return !s.allow_opaques; }},
        {"\"rad_notexscale\" \"1\"\n", Row("Scale patches with texture?", "off"), "", [&] { return !s.texscale; }},
        {"\"rad_subdivide\" \"-1\"\n", Row("Patch subdividing?", "off"), "", [&] { return !s.subdivide; }},
        {"\"rad_nobleedfix\" \"1\"\n", Row("Don't fix wall bleeding?", "on"), "", [&] { return !s.bleedfix; }},
        {"\"rad_circus\" \"7\"\n", Row("Circus mode?", "off"), "", [&] { return !s.circus; }},
        {"\"rad_ambient\" \"0.5 0.5\"\n", Row("Ambient world light (R G B)", "0.500 0.500 0.000"), "",
         [&] { return s.ambient[0] == 64 && s.ambient[1] == 64 && s.ambient[2] == 0; }},
        {"\"rad_ambient\" \"0 0 0\"\n", "", "Ambient world light", [&] { return s.ambient[0] == 0; }},
        {"\"rad_minlight\" \"300.7\"\n", "Minimum final light             [                 255 ]\n", "",
         [&] { return s.minlight == 255; }},
        {"\"rad_minlight\" \"0.9\"\n", "", "Minimum final light", [&] { return s.minlight == 0; }},
        {"\"rad_texlightgap\" \"2.5\"\n", Row("Global gap distance for t-light", "2.000"), "",
         [&] { return s.texlightgap == 2; }},
        {"\"rad_smooth\" \"90\"\n", Row("Smoothing t.hold for blending", "90.000"), "",
         [&] { return s.smoothing_value == 90 && std::fabs(s.smoothing_threshold) < 1e-6; }},
        {"\"rad_fade\" \"inf\"\n", "", "Global fade", [&] { return s.fade == 1; }},
        {"\"rad_gamma\" \"-1\"\n", "", "Global gamma", [&] { return s.colour_qgamma[0] == 0.55f; }},
        {"\"rad_colourgamma\" \"0.5 1 2\"\n", Row("Per-colour gamma (R G B)", "0.500 1.000 2.000"), "",
         [&] { return s.colour_qgamma[0] == 0.5f && s.colour_qgamma[2] == 2; }},
        {"\"rad_blur\" \"1000\"\n", "", "Blur size", [&] { return s.blur == 1.5f; }},
        {"\"rad_blur\" \"3\"\n", Row("Blur size.", "3.000"), "", [&] { return s.blur == 3; }},
        {"\"rad_compresstransfers\" \"-1\"\n", Row("Compress transfers?", "32bit"), "",
         [&] { return s.transfer_compress_type == eFloat32; }},
        {"\"rad_compressrgbtransfers\" \"3\"\n", Row("Compress RGB transfers?", "24bit"), "",
         [&] { return s.rgbtransfer_compress_type == eVector24; }},
        {"\"rad_lights\" \"x.rad\"\n", Row("Light textures file", "x.rad"), "", [&] { return s.user_lights == "x.rad"; }},
        {"\"rad_waddir\" \"/w\"\n", Row("WAD search directory", "/w"), "",
         [&] { return s.waddirs == std::vector<std::string>{"/w"}; }},
        {"\"rad\" \"2\"\n", Row("Fast mode", "on") + Row("Extra mode", "off"), "", [&] { return s.fastmode; }},
        {"\"rad\" \"3\"\n\"rad_bounce\" \"2\"\n", Row("Extra mode", "on"), "",
         [&] { return s.extra && s.numbounce == 2; }},
        {"\"spawnflags\" \"16\"\n\"rad_bounce\" \"2\"\n", "- RAD parameters ignored -\n", "Bounces",
         [&] { return s.numbounce == 8; }},
    };
    for (const KeyCase& c : cases) {
        // Without this a setting from the previous row would survive, and a key that should be
        // ignored would seem to have changed it.
        radtest::ResetSettings();
        std::string out = Capture([&] { radtest::SetEntities(Params(c.pairs)); });
        if (!c.row.empty()) {
            EXPECT_NE(out.find(c.row), std::string::npos) << c.pairs << out;
        }
        // An empty string is found in any text, so an empty absent has to be skipped or this check
        // would always fail.
        if (!c.absent.empty()) {
            EXPECT_EQ(out.find(c.absent), std::string::npos) << c.pairs << out;
        }
        EXPECT_TRUE(c.check()) << c.pairs;
    }
}

// Each message is only a part of the output, so a row can stop at the channel it is about. A
// number that is not given counts as 0: colour gamma "0.5" therefore fails on green, although a
// missing ambient channel is accepted in KeyTable, where 0 is in range. Text without any number
// gets the other message, "unrecognised value".
TEST_F(RadKeys, BadThreeNumberValuesEndTheRun)
{
    struct Case {
        const char* pairs;
        const char* message;
    } cases[] = {
        {"\"rad_ambient\" \"2 0 0\"\n",
         "rad_ambient values must be within the range of 0.0 to 1.0\nParsed values:\n    Red [ 2.000 ] OUT OF RANGE\n"
         "  Green [ 0.000 ] \n"},
        {"\"rad_ambient\" \"bright\"\n", "rad_ambient has unrecognised value\nThis setting needs 3 numeric values from"},
        {"\"rad_colourgamma\" \"1 -1 1\"\n", "  Green [ -1.000 ] OUT OF RANGE\n"},
        // A gamma or scale of 0 (given, or a number not given) is refused
        // like rad_gamma 0 and -gamma 0.
        {"\"rad_colourgamma\" \"0 0 0\"\n",
         "rad_colourgamma values must be above 0.0\nParsed values:\n    Red [ 0.000 ] OUT OF RANGE\n"
         "  Green [ 0.000 ] OUT OF RANGE\n   Blue [ 0.000 ] OUT OF RANGE\n"},
        {"\"rad_colourgamma\" \"0.5\"\n", "    Red [ 0.500 ] \n  Green [ 0.000 ] OUT OF RANGE\n"},
        {"\"rad_colourscale\" \"1 0 1\"\n",
         "rad_colourscale values must be above 0.0\nParsed values:\n    Red [ 1.000 ] \n  Green [ 0.000 ] OUT OF RANGE\n"},
        {"\"rad_colourgamma\" \"gamma\"\n",
         "rad_colourgamma has unrecognised value\nThis setting needs 3 numeric values above 0.0."},
        {"\"rad_jitter\" \"1 nan 1\"\n", "rad_jitter values must be at least 0.0"},
        {"\"rad_colourscale\" \"x\"\n", "rad_colourscale has unrecognised value"},
    };
    for (const Case& c : cases) {
        // The row before ended its run partway through the keys, so the settings are put back
        // before the next one.
        radtest::ResetSettings();
        std::string out = ExpectExit([&] { radtest::SetEntities(Params(c.pairs)); });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.pairs << out;
    }
}

// A value of -1 for "rad" cancels the whole stage, unlike 2 and 3 in KeyTable, which choose a mode
// and let the run go on.
TEST_F(RadKeys, RadOffCancelsTheStage)
{
    std::string out = ExpectExit([] { radtest::SetEntities(Params("\"rad\" \"-1\"\n")); });
    EXPECT_NE(out.find("kzrad was set to \"Off\" (-1) in info_compile_parameters entity, execution cancelled"),
              std::string::npos) << out;
    // The flag is global and outlives this test, so it is cleared for the tests that follow in the
    // same process.
    fatal = false;
}

}  // namespace
