// kzrad's light sources end to end on room_classic (a 512 x 512 x 256 room
// with one light): lights too bright to sum give no light and a message
// instead of a black level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

// room_classic with extra map text, compiled up to kzvis and lit by kzrad.
struct Room : testing::Test {
    TempDir dir;
    std::string output;  // kzrad's
    kztest::LevelData level;

    // `extra` is appended to the map; `dark` removes the room's own light.
    void Compile(const std::string& extra = "", bool dark = false)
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
