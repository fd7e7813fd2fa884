// kzrad's bounces end to end on the example maps: textures that reflect
// nothing give the same level with bounces as without, the bounced level
// is the same bytes for any thread count and on every run, -dump writes
// one file per bounce in the working folder, light only grows with the
// bounce count, and a switchable light's block added to style 0 is the
// light made permanent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

struct ExampleBounces : testing::Test {
    TempDir dir;
    std::vector<uint8_t> unlit;
    void SetUp() override
    {
        kze2e::WriteExampleArchives(dir.path());
        kze2e::CopyExampleMap("example.map", dir.path());
        std::string why;
        ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "example", {"kzcsg", "kzbsp", "kzvis"}), why))
            << why;
        unlit = kztest::ReadBytes(dir.file("example.bsp"));
    }
    // One kzrad run on the unlit level; returns the lit level.
    std::vector<uint8_t> Rad(std::vector<std::string> args, std::string* output = nullptr)
    {
        kztest::WriteBytes(dir.file("example.bsp"), unlit);
        args.push_back("example");
        kztest::RunResult r = kztest::RunTool("kzrad", args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        if (output)
            *output = r.output;
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(dir.file("example.bsp"))), "");
        return kztest::ReadBytes(dir.file("example.bsp"));
    }
};

TEST_F(ExampleBounces, NothingReflectedChangesNothing)
{
    const std::vector<uint8_t> none = Rad({"-texreflectscale", "0", "-bounce", "0"});
    std::string out;
    const std::vector<uint8_t> three = Rad({"-texreflectscale", "0", "-bounce", "3"}, &out);
    EXPECT_NE(out.find("Bounce 3 GatherLight:"), std::string::npos) << out;
    EXPECT_TRUE(none == three) << "bounces of no reflected light changed the level";
}

TEST_F(ExampleBounces, SameBytesForEveryThreadCountAndRun)
{
    std::string out;
    const std::vector<uint8_t> one = Rad({"-bounce", "4", "-threads", "1"}, &out);
    EXPECT_NE(out.find("Bounce 4 GatherLight:"), std::string::npos) << out;
    for (const char* threads : {"7", "15", "15"})
        EXPECT_TRUE(Rad({"-bounce", "4", "-threads", threads}) == one) << threads << " threads";
    // Colour transfers too.
    const std::vector<uint8_t> rgb = Rad({"-bounce", "2", "-rgbtransfers", "-threads", "1"}, &out);
    EXPECT_NE(out.find("Bounce 2 GatherRGBLight:"), std::string::npos) << out;
    EXPECT_TRUE(Rad({"-bounce", "2", "-rgbtransfers", "-threads", "15"}) == rgb);
}

TEST_F(ExampleBounces, DumpWritesOneFilePerBounce)
{
    Rad({"-bounce", "2", "-dump"});
    EXPECT_TRUE(kztest::FileExists(dir.file("bounce0.txt")));
    EXPECT_TRUE(kztest::FileExists(dir.file("bounce1.txt")));
    EXPECT_FALSE(kztest::FileExists(dir.file("bounce2.txt")));
    // A patch's point count, its points with the light, a blank line.
    const std::string text = kztest::ReadText(dir.file("bounce1.txt"));
    ASSERT_FALSE(text.empty());
    const size_t line = text.find('\n');
    EXPECT_GE(std::stoi(text.substr(0, line)), 3);
    EXPECT_NE(text.find("\n\n"), std::string::npos);
}

// room_classic with its light and a second one, switchable (style 5) or
// not, compiled up to kzvis; kzrad runs on a copy of the unlit level.
struct RoomBounces : testing::Test {
    TempDir dir;
    std::vector<uint8_t> unlit;
    void Compile(bool switchable)
    {
        kze2e::WriteExampleArchives(dir.path());
        kze2e::CopyExampleMap("room_classic.map", dir.path());
        const std::string second = std::string("{\n\"classname\" \"light\"\n\"origin\" \"384 128 200\"\n") +
                                   "\"_light\" \"255 220 180 200\"\n" + (switchable ? "\"style\" \"5\"\n" : "") + "}\n";
        kztest::WriteText(dir.file("room_classic.map"), kztest::ReadText(dir.file("room_classic.map")) + second);
        std::string why;
        ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp", "kzvis"}), why))
            << why;
        unlit = kztest::ReadBytes(dir.file("room_classic.bsp"));
    }
    kztest::LevelData Rad(std::vector<std::string> args)
    {
        kztest::WriteBytes(dir.file("room_classic.bsp"), unlit);
        args.push_back("room_classic");
        kztest::RunResult r = kztest::RunTool("kzrad", args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        kztest::LevelData level;
        std::string error;
        EXPECT_TRUE(kztest::ReadLevel(dir.file("room_classic.bsp"), level, error)) << error;
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "");
        return level;
    }
};

// The bytes of a face's block of `style`, empty when the face has none.
std::vector<uint8_t> Block(const kztest::LevelData& level, size_t face, int style)
{
    const auto& f = level.faces[face];
    int size[2];
    if (!kztest::FaceLightmapSize(level, (int)face, size))
        return {};
    const size_t bytes = (size_t)size[0] * (size_t)size[1] * 3;
    for (int k = 0; k < 4 && f.styles[k] != 255; k++)
        if (f.styles[k] == style) {
            const size_t at = (size_t)f.lightofs + (size_t)k * bytes;
            return std::vector<uint8_t>(level.lighting.begin() + (long)at, level.lighting.begin() + (long)(at + bytes));
        }
    return {};
}

TEST_F(RoomBounces, LightOnlyGrowsWithTheBounceCount)
{
    Compile(false);
    // Without the limiter a brighter sample is brighter in every channel.
    std::vector<kztest::LevelData> levels;
    for (const char* bounces : {"0", "1", "2", "4"})
        levels.push_back(Rad({"-limiter", "-1", "-bounce", bounces, "-threads", "3"}));
    long grown = 0;
    for (size_t b = 1; b < levels.size(); b++)
        for (size_t face = 0; face < levels[0].faces.size(); face++) {
            const std::vector<uint8_t> before = Block(levels[b - 1], face, 0), now = Block(levels[b], face, 0);
            if (before.empty())
                continue;
            ASSERT_EQ(now.size(), before.size()) << "face " << face;
            for (size_t i = 0; i < now.size(); i++) {
                ASSERT_GE(now[i], before[i]) << "face " << face << " byte " << i << " after bounce step " << b;
                grown += now[i] - before[i];
            }
        }
    EXPECT_GT(grown, 0) << "bounces added no light";
}

TEST_F(RoomBounces, SwitchableBlockAddedToStyleZeroIsThePermanentLight)
{
    // The limiter scales a sample's channels by its brightest one, so a
    // style block (the clipped difference from style 0) would not add up.
    Compile(false);
    const kztest::LevelData permanent = Rad({"-limiter", "-1", "-bounce", "4", "-threads", "5"});
    Compile(true);
    const kztest::LevelData direct = Rad({"-limiter", "-1", "-bounce", "0", "-threads", "5"});
    const kztest::LevelData bounced = Rad({"-limiter", "-1", "-bounce", "4", "-threads", "5"});
    ASSERT_EQ(permanent.faces.size(), bounced.faces.size());
    long styled_direct = 0, styled_bounced = 0;
    int compared = 0;
    for (size_t face = 0; face < bounced.faces.size(); face++) {
        const std::vector<uint8_t> p = Block(permanent, face, 0), b0 = Block(bounced, face, 0),
                                   b5 = Block(bounced, face, 5), d5 = Block(direct, face, 5);
        for (uint8_t v : b5)
            styled_bounced += v;
        for (uint8_t v : d5)
            styled_direct += v;
        if (p.empty())
            continue;
        ASSERT_EQ(b0.size(), p.size()) << "face " << face;
        for (size_t i = 0; i < p.size(); i++) {
            if (p[i] >= 250)
                continue;  // the sum may pass the byte's range
            const int sum = b0[i] + (b5.empty() ? 0 : b5[i]);
            ASSERT_LE(std::abs(sum - p[i]), 1) << "face " << face << " byte " << i << ": " << (int)b0[i] << " + " << (b5.empty() ? -1 : (int)b5[i]) << " vs " << (int)p[i];
            compared++;
        }
    }
    EXPECT_GT(compared, 1000);
    // The switchable light bounces in its own style, the same on one thread.
    EXPECT_GT(styled_bounced, styled_direct);
    const kztest::LevelData one = Rad({"-limiter", "-1", "-bounce", "4", "-threads", "1"});
    EXPECT_TRUE(one.lighting == bounced.lighting);
}

}  // namespace
