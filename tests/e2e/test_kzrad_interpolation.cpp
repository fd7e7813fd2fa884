// kzrad's patch-light interpolation end to end: with -drawlerp every lit
// sample shows the colour of the rule that lit it, and the levels written
// with interpolation on or off (-nolerp) pass the light-lump check and do
// not depend on the thread count.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

void PrepareMap(const TempDir& dir, const std::string& map)
{
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap(map + ".map", dir.path());
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), map, {"kzcsg", "kzbsp", "kzvis"}), why)) << why;
}

kztest::LevelData Read(const std::string& bsp)
{
    kztest::LevelData level;
    std::string error;
    EXPECT_TRUE(kztest::ReadLevel(bsp, level, error)) << error;
    return level;
}

// -drawlerp lights with no direct light and paints each sample by the
// rule that found its patches: 100 in a channel becomes 188 after the
// scale, gamma and limiter. Pass one (100, 100, 0 or 100), pass two
// (100, 0, 0 or 100), the nearest patch (0, 100, 0 or 100), none black.
TEST(KzradInterpolation, DrawLerpPaintsEverySampleByItsRule)
{
    TempDir dir;
    PrepareMap(dir, "room_classic");
    const std::string bsp = dir.file("room_classic.bsp");
    kztest::RunResult rad = kztest::RunTool("kzrad", {"-drawlerp", "-threads", "4", "room_classic"}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    EXPECT_NE(rad.output.find("AddPatchLights:"), std::string::npos) << rad.output;
    const kztest::LevelData level = Read(bsp);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "");
    const std::set<std::vector<int>> allowed = {{188, 188, 188}, {188, 188, 0}, {188, 0, 188}, {188, 0, 0},
                                                {0, 188, 188},   {0, 188, 0},   {0, 0, 0}};
    std::set<std::vector<int>> seen;
    size_t lit = 0;
    for (size_t i = 0; i < level.faces.size(); i++) {
        const auto& f = level.faces[i];
        if (f.lightofs < 0 || f.styles[0] != 0)
            continue;
        lit++;
        int size[2];
        ASSERT_TRUE(kztest::FaceLightmapSize(level, (int)i, size));
        for (int s = 0; s < size[0] * size[1]; s++) {
            const uint8_t* rgb = level.lighting.data() + f.lightofs + 3 * s;
            const std::vector<int> colour = {rgb[0], rgb[1], rgb[2]};
            ASSERT_TRUE(allowed.count(colour)) << "face " << i << " sample " << s << ": " << colour[0] << " "
                                               << colour[1] << " " << colour[2];
            seen.insert(colour);
        }
    }
    EXPECT_GT(lit, 6u);
    // Most samples lie inside some triangulation.
    EXPECT_TRUE(seen.count({188, 188, 188}) || seen.count({188, 188, 0}));
}

TEST(KzradInterpolation, LevelsAreSoundAndSameForAnyThreadCount)
{
    TempDir dir;
    PrepareMap(dir, "example");
    const std::string bsp = dir.file("example.bsp");
    const std::vector<uint8_t> unlit = kztest::ReadBytes(bsp);
    std::vector<std::vector<uint8_t>> levels;
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-nolerp"}, {"-drawlerp"}}) {
        std::vector<uint8_t> first;
        for (const char* threads : {"1", "7", "15"}) {
            SCOPED_TRACE(std::string(options.empty() ? "" : options[0]) + " -threads " + threads);
            kztest::WriteBytes(bsp, unlit);
            std::vector<std::string> args = options;
            args.insert(args.end(), {"-threads", threads, "example"});
            kztest::RunResult rad = kztest::RunTool("kzrad", args, dir.path());
            ASSERT_EQ(rad.exit_code, 0) << rad.output;
            const std::vector<uint8_t> lit = kztest::ReadBytes(bsp);
            if (first.empty()) {
                first = lit;
                EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(bsp)), "");
                EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(Read(bsp))), "");
            } else {
                EXPECT_EQ(lit, first);
            }
        }
        levels.push_back(first);
    }
    // The patches' light reaches the samples: interpolated, it differs
    // from the nearest patch's.
    EXPECT_NE(levels[0], levels[1]);
}

}  // namespace
