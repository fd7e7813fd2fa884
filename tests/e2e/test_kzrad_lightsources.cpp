// kzrad's light sources end to end on room_classic (a 512 x 512 x 256 room
// with one light): lights too bright to sum give no light and a message
// instead of a black level; what light_surface's filters and overrides,
// light_bounce, translucent textures, the wall-bleed mask and -circus do
// to the lit level.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

using RGB = std::array<double, 3>;

// A face's texture name.
std::string FaceTexture(const kztest::LevelData& level, const kztest::level::Face& f)
{
    const int miptex = level.texinfo[(size_t)f.texinfo].miptex;
    int32_t ofs = -1;
    memcpy(&ofs, level.textures.data() + 4 + 4 * miptex, 4);
    char name[17] = {};
    memcpy(name, level.textures.data() + ofs, 16);
    return name;
}

// One sample of a face's lightmap: its point (on axis-aligned faces) and
// its bytes in one style.
struct Sample {
    double x, y;
    uint8_t rgb[3];
};

// The samples of a style of the faces of a texture, black on a face that
// does not keep the style. Points are found for faces whose texture axes
// lie in the x-y plane (the floor and the ceiling).
std::vector<Sample> Samples(const kztest::LevelData& level, const std::string& tex, int style = 0)
{
    std::vector<Sample> out;
    for (size_t i = 0; i < level.faces.size(); i++) {
        const auto& f = level.faces[i];
        if (FaceTexture(level, f) != tex)
            continue;
        int slot = 0;
        while (slot < 4 && f.styles[slot] != style)
            slot++;
        int size[2];
        EXPECT_TRUE(kztest::FaceLightmapSize(level, (int)i, size));
        const auto& tx = level.texinfo[(size_t)f.texinfo];
        double lo[2] = {1e30, 1e30};
        for (int e = 0; e < f.numedges; e++) {
            const int32_t se = level.surfedges[(size_t)(f.firstedge + e)];
            const auto& ed = level.edges[(size_t)(se < 0 ? -se : se)];
            const float* v = level.vertexes[se < 0 ? ed.v[1] : ed.v[0]].point;
            for (int a = 0; a < 2; a++)
                lo[a] = std::min(lo[a], (double)(v[0] * tx.vecs[a][0] + v[1] * tx.vecs[a][1] +
                                                 v[2] * tx.vecs[a][2] + tx.vecs[a][3]));
        }
        const double det = tx.vecs[0][0] * tx.vecs[1][1] - tx.vecs[0][1] * tx.vecs[1][0];
        const size_t count = (size_t)(size[0] * size[1]);
        for (int t = 0; t < size[1]; t++)
            for (int s = 0; s < size[0]; s++) {
                const double S = (std::floor(lo[0] / 16) + s) * 16 - tx.vecs[0][3];
                const double T = (std::floor(lo[1] / 16) + t) * 16 - tx.vecs[1][3];
                Sample smp{};
                if (det != 0) {
                    smp.x = (S * tx.vecs[1][1] - tx.vecs[0][1] * T) / det;
                    smp.y = (tx.vecs[0][0] * T - tx.vecs[1][0] * S) / det;
                }
                if (slot < 4)
                    memcpy(smp.rgb, level.lighting.data() + f.lightofs + 3 * (count * slot + (size_t)(s + size[0] * t)),
                           3);
                out.push_back(smp);
            }
    }
    return out;
}

// The mean light of a style over the faces of a texture, per channel.
RGB Mean(const kztest::LevelData& level, const std::string& tex, int style = 0)
{
    RGB sum = {0, 0, 0};
    const std::vector<Sample> samples = Samples(level, tex, style);
    for (const Sample& s : samples)
        for (int c = 0; c < 3; c++)
            sum[(size_t)c] += s.rgb[c];
    for (double& c : sum)
        c = samples.empty() ? 0 : c / (double)samples.size();
    return sum;
}

// room_classic with extra map text, compiled up to kzvis and lit by kzrad.
struct Room : testing::Test {
    TempDir dir;
    std::string output;  // kzrad's
    kztest::LevelData level;

    // `extra` is appended to the map, `world` brushes go into the world
    // entity; `dark` removes the room's own light.
    void Compile(const std::string& extra = "", bool dark = false, const std::string& world = "")
    {
        kze2e::WriteExampleArchives(dir.path());
        kze2e::CopyExampleMap("room_classic.map", dir.path());
        std::string map = kztest::ReadText(dir.file("room_classic.map"));
        if (dark) {
            const size_t at = map.find("\"classname\" \"light\"");
            ASSERT_NE(at, std::string::npos);
            const size_t open = map.rfind('{', at), close = map.find('}', at);
            map.erase(open, close + 1 - open);
        }
        const size_t end = map.find("}\n{\n\"classname\" \"info_player_start\"");
        ASSERT_NE(end, std::string::npos);
        map.insert(end, world);
        kztest::WriteText(dir.file("room_classic.map"), map + extra);
        std::string why;
        ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp", "kzvis"}), why))
            << why;
        unlit = kztest::ReadBytes(dir.file("room_classic.bsp"));
    }
    // Lights the compiled level (again) with `args` and `lights` as the
    // map's texlight file; returns its light: the light lump, then every
    // face's styles and light offset.
    std::vector<uint8_t> Rad(std::vector<std::string> args = {}, const std::string& lights = "")
    {
        kztest::WriteBytes(dir.file("room_classic.bsp"), unlit);
        kztest::WriteText(dir.file("room_classic.rad"), lights);
        args.push_back("room_classic");
        kztest::RunResult r = kztest::RunTool("kzrad", args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        output = r.output;
        std::string error;
        EXPECT_TRUE(kztest::ReadLevel(dir.file("room_classic.bsp"), level, error)) << error;
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "");
        std::vector<uint8_t> light = level.lighting;
        for (const auto& f : level.faces) {
            light.insert(light.end(), f.styles, f.styles + 4);
            light.insert(light.end(), (const uint8_t*)&f.lightofs, (const uint8_t*)&f.lightofs + 4);
        }
        return light;
    }
    std::vector<uint8_t> unlit;
};

// A light value that is not finite, or whose light would be (the point
// light's square factor, a texture light's area), gives no light: the level
// is lit as without it, and the log names it.
TEST_F(Room, TooBrightLightsGiveNoLightInsteadOfABlackLevel)
{
    Compile();
    const std::vector<uint8_t> plain = Rad();
    ASSERT_GT(level.lighting.size(), 1000u);
    struct Case {
        const char* entity;  // appended to the map
        const char* lights;  // the map's texlight file
        const char* message;
    };
    const Case cases[] = {
        {"{\n\"classname\" \"light\"\n\"origin\" \"384 128 200\"\n\"_light\" \"255 255 255 1e14\"\n}\n", "",
         "light at (384.000000,128.000000,200.000000) has bad or missing '_light' value : '255 255 255 1e14'"},
        {"{\n\"classname\" \"light_spot\"\n\"origin\" \"384 128 200\"\n\"_light\" \"inf\"\n\"pitch\" \"-90\"\n}\n",
         "", "has bad or missing '_light' value : 'inf'"},
        {"{\n\"classname\" \"light\"\n\"origin\" \"384 128 200\"\n\"_light\" \"255 255 255 1e6\"\n\"_fade\" "
         "\"1e-30\"\n}\n",
         "", "has the '_fade' value '1e-30', which makes its light brighter than 1e+30; it gives no light"},
        {"", "CEIL_PLAIN 1e37\n", "ignoring bad texlight 'CEIL_PLAIN 1e37'"},
        // Finite, but not once times a ceiling face's area.
        {"", "CEIL_PLAIN 1e28\n", "(texture 'CEIL_PLAIN') is brighter than 1e+30; it gives no light"},
        {"{\n\"classname\" \"light_surface\"\n\"origin\" \"256 256 256\"\n\"_tex\" \"CEIL_PLAIN\"\n\"_light\" "
         "\"100\"\n\"_scale\" \"1e38\"\n}\n",
         "", "(texture 'CEIL_PLAIN') is brighter than 1e+30; it gives no light"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entity) + c.lights);
        if (*c.entity)
            Compile(c.entity);
        EXPECT_EQ(Rad({}, c.lights), plain);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        Compile();
    }
}

}  // namespace

namespace {

// A wall entity in the room, opaque (it casts shadows), named "panel".
std::string Panel(const std::string& keys = "\"vorq_lightflags\" \"2\"\n")
{
    return "{\n\"classname\" \"func_wall\"\n\"targetname\" \"panel\"\n" + keys +
           kztest::BoxBrush(320, 96, 0, 336, 416, 192, "METAL_DOOR") + "}\n";
}

// A light_shadow or light_bounce of style 255 (the mark of an empty style
// slot) is left out, and the warning names its target: the level is lit as
// without it.
TEST_F(Room, TargetingEntitiesOfStyle255AreLeftOut)
{
    Compile(Panel());
    const std::vector<uint8_t> plain = Rad();
    for (const char* classname : {"light_shadow", "light_bounce"}) {
        SCOPED_TRACE(classname);
        Compile(Panel() + "{\n\"classname\" \"" + classname +
                "\"\n\"target\" \"panel\"\n\"style\" \"255\"\n\"origin\" \"8 8 8\"\n}\n");
        EXPECT_EQ(Rad(), plain);
        EXPECT_NE(output.find(std::string("Warning: ") + classname +
                              " targeting 'panel' has the invalid style 255; it is ignored"),
                  std::string::npos)
            << output;
    }
}

}  // namespace

namespace {

// The number in the log line "%i base patches".
int BasePatches(const std::string& log)
{
    const size_t at = log.find(" base patches");
    if (at == std::string::npos)
        return -1;
    size_t start = log.rfind('\n', at);
    return atoi(log.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// A light_surface makes the ceiling glow in the dark room; each filter
// that leaves the ceiling out leaves the floor black, each override
// changes what reaches it. Direct light only.
TEST_F(Room, LightSurfaceFiltersAndOverrides)
{
    enum Floor { Black, Same, RedOnly, Brighter, Lit };
    struct Case {
        const char* keys;
        Floor floor;
        int patches;      // -1 fewer, 1 more than without the keys, 0 not checked
        const char* log;  // "" for no check
    };
    const Case cases[] = {
        {"", Same, 0, "and 0 fast direct lights"},
        {"\"_frange\" \"10\"\n", Black, 0, ""},     // the ceiling's centres lie farther
        {"\"_frange\" \"1000\"\n", Same, 0, ""},
        {"\"_fdist\" \"1\"\n", Black, 0, ""},       // 6 units off the ceiling's plane
        {"\"_fdist\" \"10\"\n", Same, 0, ""},
        {"\"_fclass\" \"func_wall\"\n", Black, 0, ""},
        {"\"_fclass\" \"worldspawn\"\n", Same, 0, ""},
        {"\"_fname\" \"lamp\"\n", Black, 0, ""},    // the world has no targetname
        {"\"_texcolor\" \"255 0 0\"\n", RedOnly, 0, ""},
        {"\"_scale\" \"0\"\n", Black, 0, ""},
        {"\"_scale\" \"2\"\n", Brighter, 0, ""},
        {"\"_fast\" \"1\"\n", Lit, 0, "\n0 direct lights and "},
        {"\"_chop\" \"16\"\n", Lit, 1, ""},
        {"\"_chop\" \"512\"\n", Lit, -1, ""},
    };
    auto surface = [](const char* keys) {
        return std::string("{\n\"classname\" \"light_surface\"\n\"origin\" \"256 256 250\"\n\"_tex\" \"CEIL_PLAIN\"\n"
                           "\"_light\" \"100\"\n") +
               keys + "}\n";
    };
    Compile(surface(""), true);
    Rad({"-bounce", "0"});
    const RGB plain = Mean(level, "FLOOR_TILE");
    const int plainpatches = BasePatches(output);
    ASSERT_GT(plain[0], 20);
    ASSERT_GT(plainpatches, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Compile(surface(c.keys), true);
        Rad({"-bounce", "0"});
        const RGB floor = Mean(level, "FLOOR_TILE");
        switch (c.floor) {
        case Black: EXPECT_EQ(floor, (RGB{0, 0, 0})); break;
        case Same: EXPECT_EQ(floor, plain); break;
        case RedOnly:
            EXPECT_GT(floor[0], 20);
            EXPECT_EQ(floor[1], 0);
            EXPECT_EQ(floor[2], 0);
            break;
        case Brighter:
            for (int k = 0; k < 3; k++)
                EXPECT_GT(floor[(size_t)k], plain[(size_t)k] + 5);
            break;
        case Lit: EXPECT_GT(floor[0], plain[0] / 2); break;
        }
        if (c.patches) {
            EXPECT_EQ(BasePatches(output) > plainpatches, c.patches > 0) << BasePatches(output);
        }
        if (*c.log) {
            EXPECT_NE(output.find(c.log), std::string::npos) << output;
        }
    }
}

// A brush entity sends no bounced light on unless a light_bounce targets
// it: then in style 0, or in the light_bounce's own style. The panel
// stands in the light; the floor gets the bounced light.
TEST_F(Room, LightBounceSendsABrushEntitysLightOn)
{
    Compile(Panel(""));
    Rad();
    const RGB none = Mean(level, "FLOOR_TILE");
    struct Case {
        const char* target;
        const char* style;
        bool brighter;  // style 0 brighter than without
        bool style5;    // the floor keeps a style-5 block
    };
    const Case cases[] = {
        {"panel", "0", true, false},
        {"panel", "5", false, true},
        {"other", "5", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.style);
        Compile(Panel("") + "{\n\"classname\" \"light_bounce\"\n\"target\" \"" + c.target + "\"\n\"style\" \"" +
                c.style + "\"\n}\n");
        Rad();
        const RGB floor = Mean(level, "FLOOR_TILE");
        if (c.brighter) {
            EXPECT_GT(floor[0] + floor[1] + floor[2], none[0] + none[1] + none[2] + 3);
        } else {
            EXPECT_EQ(floor, none);
        }
        EXPECT_EQ(Mean(level, "FLOOR_TILE", 5)[0] > 1, c.style5);
    }
}

// The two sides of a 2-unit panel across the room, the room's light on the
// side facing -x: a translucent texture mixes the light gathered behind
// each side into it, per channel.
TEST_F(Room, TranslucentTextureMixesInTheLightBehind)
{
    const std::string panel = "{\n\"classname\" \"func_wall\"\n" + kztest::BoxBrush(320, 0, 0, 322, 512, 256, "METAL_DOOR") + "}\n";
    auto sides = [this] {
        std::array<RGB, 2> side = {RGB{0, 0, 0}, RGB{0, 0, 0}};  // -x (lit), +x
        std::array<size_t, 2> n = {0, 0};
        for (size_t i = 0; i < level.faces.size(); i++) {
            const auto& f = level.faces[i];
            const float nx = level.planes[(size_t)f.planenum].normal[0] * (f.side ? -1 : 1);
            if (FaceTexture(level, f) != "METAL_DOOR" || std::fabs(nx) < 0.99f)
                continue;
            const size_t k = nx < 0 ? 0 : 1;
            int size[2];
            EXPECT_TRUE(kztest::FaceLightmapSize(level, (int)i, size));
            const size_t count = (size_t)(size[0] * size[1]);
            n[k] += count;
            if (f.styles[0] == 0)
                for (size_t s = 0; s < count; s++)
                    for (size_t c = 0; c < 3; c++)
                        side[k][c] += level.lighting[(size_t)f.lightofs + 3 * s + c];
        }
        for (size_t k = 0; k < 2; k++)
            for (double& c : side[k])
                c /= (double)n[k];
        return side;
    };
    Compile(panel);
    Rad({"-bounce", "0"});
    const auto opaque = sides();
    EXPECT_GT(opaque[0][0], 50);
    EXPECT_EQ(opaque[1], (RGB{0, 0, 0}));  // facing away from the light

    Compile(panel + "{\n\"classname\" \"info_translucent\"\n\"METAL_DOOR\" \"0.5\"\n}\n");
    Rad({"-bounce", "0"});
    const auto half = sides();
    EXPECT_EQ(half[0], half[1]);  // each side half its own light, half the other's
    EXPECT_LT(half[0][0], opaque[0][0]);
    EXPECT_GT(half[1][0], 20);

    Compile(panel + "{\n\"classname\" \"info_translucent\"\n\"METAL_DOOR\" \"1 0 0\"\n}\n");
    Rad({"-bounce", "0"});
    const auto red = sides();
    EXPECT_EQ(red[0], (RGB{0, opaque[0][1], opaque[0][2]}));  // its red from behind, where it is dark
    EXPECT_EQ(red[1], (RGB{opaque[0][0], 0, 0}));             // only the red from behind
}

// An opaque wall entity stands on the world's floor, the room's light on
// its -x side. With -extra a sample blends a 5 x 5 window of finer samples;
// the wall-bleed mask leaves out those beyond the wall's nudged ones, so
// the floor right behind the wall stays dark. Without the mask (or with
// the 3 x 3 window of no oversampling, too small for it) light creeps under
// the wall.
TEST_F(Room, WallBleedMaskKeepsTheLightFromCreepingUnderAWall)
{
    Compile("{\n\"classname\" \"func_wall\"\n\"vorq_lightflags\" \"2\"\n" +
            kztest::BoxBrush(320, 0, 0, 336, 512, 256, "METAL_DOOR") + "}\n");
    struct Case {
        std::vector<std::string> args;
        bool bleeds;
    };
    const Case cases[] = {
        {{"-extra"}, false},
        {{"-extra", "-nobleedfix"}, true},
        {{}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-bounce", "0"});
        Rad(args);
        int behind = -1, far = -1;
        for (const Sample& s : Samples(level, "FLOOR_TILE")) {
            if (std::fabs(s.y - 256) > 1)
                continue;
            if (std::fabs(s.x - 336) < 1)
                behind = s.rgb[0];
            if (std::fabs(s.x - 368) < 1)
                far = s.rgb[0];
        }
        SCOPED_TRACE(testing::Message() << c.args.size() << " " << behind);
        EXPECT_EQ(far, 0);
        if (c.bleeds)
            EXPECT_GT(behind, 20);
        else
            EXPECT_EQ(behind, 0);
    }
}

// -circus paints every sample that came out black with a debug colour and
// leaves every lit sample as it was.
TEST_F(Room, CircusPaintsOnlyTheBlackSamples)
{
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark);
        Compile("", dark);
        Rad({"-bounce", "0"});
        const kztest::LevelData plain = level;
        Rad({"-bounce", "0", "-circus"});
        int black = 0, painted = 0;
        for (const char* tex : {"FLOOR_TILE", "CEIL_PLAIN", "STONE_WALL", "BRICK_RED", "WOOD_CRATE"}) {
            const std::vector<Sample> was = Samples(plain, tex), after = Samples(level, tex);
            ASSERT_EQ(was.size(), after.size()) << tex;
            for (size_t i = 0; i < after.size(); i++) {
                const uint8_t* a = after[i].rgb;
                if (was[i].rgb[0] || was[i].rgb[1] || was[i].rgb[2]) {
                    EXPECT_EQ(memcmp(a, was[i].rgb, 3), 0) << tex << " " << i;
                    continue;
                }
                black++;
                // One of the seven colours: every channel off or full.
                bool some = false;
                for (int k = 0; k < 3; k++) {
                    EXPECT_TRUE(a[k] == 0 || a[k] > 150) << tex << " " << i << " " << (int)a[k];
                    some = some || a[k] > 150;
                }
                painted += some;
            }
        }
        EXPECT_EQ(painted, black);
        if (dark) {
            EXPECT_GT(black, 1000);
        }
    }
}

}  // namespace

namespace {

// Options at the far ends of their ranges still light a sound level (run
// by the sanitizer build, a value converted to an integer out of range ends
// the run).
TEST_F(Room, ExtremeOptionValuesLightASoundLevel)
{
    Compile();
    const std::vector<std::vector<std::string>> cases = {
        {"-colourjitter", "1e38", "1e38", "1e38"},
        {"-jitter", "1e38", "1e38", "1e38"},
        {"-scale", "1e38"},
        {"-gamma", "30"},
        {"-dscale", "1e38"},
        {"-sky", "1e38"},
        {"-limiter", "1e38"},
        {"-fade", "1e-38"},
        {"-texreflectscale", "1e38"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args[0]);
        args.insert(args.end(), {"-bounce", "2"});
        Rad(args);
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(dir.file("room_classic.bsp"))), "");
    }
}

}  // namespace
