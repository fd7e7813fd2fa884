// Runs kzrad after kzcsg, kzbsp and kzvis on the example maps: the level it
// writes keeps every other lump byte for byte, its light data passes the
// checker, and a broken level is refused and left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

constexpr int kLumps = 15;
constexpr int kVisLump = 4;
constexpr int kLightLump = 8;
constexpr int kFaceLump = 7;

struct Lump {
    int32_t ofs, len;
};

std::vector<Lump> Lumps(const std::vector<uint8_t>& file)
{
    std::vector<Lump> lumps(kLumps);
    if (file.size() >= 4 + 8 * kLumps)
        memcpy(lumps.data(), file.data() + 4, 8 * kLumps);
    return lumps;
}

std::vector<uint8_t> LumpBytes(const std::vector<uint8_t>& file, int n)
{
    Lump l = Lumps(file)[(size_t)n];
    return std::vector<uint8_t>(file.begin() + l.ofs, file.begin() + l.ofs + l.len);
}

// The face records with their light fields (styles, light offset) blanked.
std::vector<uint8_t> FaceGeometry(const std::vector<uint8_t>& file)
{
    std::vector<uint8_t> faces = LumpBytes(file, kFaceLump);
    for (size_t at = 0; at + 20 <= faces.size(); at += 20)
        memset(faces.data() + at + 12, 0, 8);
    return faces;
}

// Compiles a map of examples/ (optionally edited) up to kzvis in `dir`.
std::vector<uint8_t> CompileUnlit(const TempDir& dir, const std::string& map, const std::string& drop = "")
{
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap(map + ".map", dir.path());
    if (!drop.empty()) {
        std::string text = kztest::ReadText(dir.file(map + ".map"));
        size_t at = text.find(drop);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            size_t open = text.rfind('{', at), close = text.find('}', at);
            text.erase(open, close + 1 - open);
        }
        kztest::WriteText(dir.file(map + ".map"), text);
    }
    auto runs = kze2e::Compile(dir.path(), map, {"kzcsg", "kzbsp", "kzvis"});
    std::string why;
    EXPECT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    return kztest::ReadBytes(dir.file(map + ".bsp"));
}

kztest::LevelData ReadLit(const std::string& bsp)
{
    kztest::LevelData level;
    std::string error;
    EXPECT_TRUE(kztest::ReadLevel(bsp, level, error)) << error;
    return level;
}

class LitLevels : public ::testing::TestWithParam<const char*> {};

TEST_P(LitLevels, OtherLumpsKeptLightLumpSoundAndSameForAnyThreadCount)
{
    TempDir dir;
    const std::string map = GetParam();
    const std::vector<uint8_t> visbsp = CompileUnlit(dir, map);
    const std::string bsp = dir.file(map + ".bsp");

    kztest::RunResult rad = kztest::RunTool("kzrad", {"-threads", "1", map}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    EXPECT_NE(rad.output.find("Fast mode                       [                 off ] [                 off ]"),
              std::string::npos);
    EXPECT_NE(rad.output.find("Using Wadfile: " + map + ".wa_"), std::string::npos) << rad.output;
    EXPECT_NE(rad.output.find("textures referenced"), std::string::npos);
    EXPECT_EQ(rad.output.find("Warning"), std::string::npos) << rad.output;
    const std::vector<uint8_t> lit = kztest::ReadBytes(bsp);
    for (int n = 0; n < kLumps; n++) {
        if (n != kLightLump && n != kFaceLump) {
            EXPECT_EQ(LumpBytes(lit, n), LumpBytes(visbsp, n)) << "lump " << n;
        }
    }
    EXPECT_EQ(FaceGeometry(lit), FaceGeometry(visbsp));
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(bsp)), "");
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(ReadLit(bsp))), "");
    EXPECT_FALSE(kztest::FileExists(dir.file(map + ".err")));

    // The same level again, on 7 and 15 threads and on every processor:
    // byte-identical.
    for (const char* threads : {"7", "15", ""}) {
        kztest::WriteBytes(bsp, visbsp);
        std::vector<std::string> args = {map};
        if (*threads)
            args = {"-threads", threads, map};
        rad = kztest::RunTool("kzrad", args, dir.path());
        ASSERT_EQ(rad.exit_code, 0) << rad.output;
        EXPECT_EQ(kztest::ReadBytes(bsp), lit) << "threads " << threads;
    }
}

// A sealed room without lights is black: no face keeps a style and the
// light lump is one zero byte. With -ambient alone every lit face has one
// uniform style-0 block: 0.5 is 64 of 256, times the scale 2, through the
// gamma 0.55: floor(256 x 0.5^0.55 + 0.5) = 175.
TEST(LitLevelsAmbient, DarkRoomIsBlackAmbientIsUniform)
{
    TempDir dir;
    const std::vector<uint8_t> visbsp = CompileUnlit(dir, "room_classic", "\"classname\" \"light\"");
    const std::string bsp = dir.file("room_classic.bsp");
    kztest::RunResult rad = kztest::RunTool("kzrad", {"-threads", "3", "room_classic"}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    kztest::LevelData dark = ReadLit(bsp);
    EXPECT_EQ(dark.lighting, std::vector<uint8_t>(1, 0));
    for (const auto& f : dark.faces)
        EXPECT_EQ(f.styles[0], 255);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(dark)), "");

    kztest::WriteBytes(bsp, visbsp);
    rad = kztest::RunTool("kzrad", {"-threads", "3", "-ambient", "0.5", "0.5", "0.5", "room_classic"}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    kztest::LevelData bright = ReadLit(bsp);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(bright)), "");
    size_t lit = 0;
    for (size_t i = 0; i < bright.faces.size(); i++) {
        const auto& f = bright.faces[i];
        if (bright.texinfo[(size_t)f.texinfo].flags & 1)
            continue;
        lit++;
        EXPECT_EQ(f.styles[0], 0) << "face " << i;
        EXPECT_EQ(f.styles[1], 255) << "face " << i;
        int size[2];
        ASSERT_TRUE(kztest::FaceLightmapSize(bright, (int)i, size));
        for (int b = 0; b < size[0] * size[1] * 3; b++)
            ASSERT_EQ(bright.lighting[(size_t)f.lightofs + (size_t)b], 175) << "face " << i << " byte " << b;
    }
    EXPECT_GT(lit, 6u);
}

INSTANTIATE_TEST_SUITE_P(ExampleMaps, LitLevels, ::testing::Values("example", "room_classic"));

// The style-0 bytes (red) of the floor samples of room_classic (faces on
// z = 0 facing up, texture axes along x and y), each with its distance in
// the floor plane from (cx, cy).
struct FloorSample {
    double distance;
    int value;
};
std::vector<FloorSample> FloorSamples(const kztest::LevelData& level, double cx, double cy)
{
    std::vector<FloorSample> out;
    for (size_t i = 0; i < level.faces.size(); i++) {
        const auto& f = level.faces[i];
        const auto& pl = level.planes[(size_t)f.planenum];
        if (f.styles[0] != 0 || pl.type != 2 || std::fabs(pl.dist) > 0.5f || f.side)
            continue;
        const auto& tx = level.texinfo[(size_t)f.texinfo];
        int size[2];
        EXPECT_TRUE(kztest::FaceLightmapSize(level, (int)i, size));
        // Texture minimum of the face in 16-texel units.
        double lo[2] = {1e30, 1e30};
        for (int e = 0; e < f.numedges; e++) {
            int32_t se = level.surfedges[(size_t)(f.firstedge + e)];
            const auto& ed = level.edges[(size_t)(se < 0 ? -se : se)];
            const float* v = level.vertexes[se < 0 ? ed.v[1] : ed.v[0]].point;
            for (int a = 0; a < 2; a++)
                lo[a] = std::min(lo[a], (double)(v[0] * tx.vecs[a][0] + v[1] * tx.vecs[a][1] + v[2] * tx.vecs[a][2] +
                                                 tx.vecs[a][3]));
        }
        const int mins[2] = {(int)std::floor(lo[0] / 16), (int)std::floor(lo[1] / 16)};
        for (int t = 0; t < size[1]; t++)
            for (int s = 0; s < size[0]; s++) {
                // World x and y of the sample on this axis-aligned floor.
                double ws = (mins[0] + s) * 16.0 - tx.vecs[0][3], wt = (mins[1] + t) * 16.0 - tx.vecs[1][3];
                double x = tx.vecs[0][0] != 0 ? ws / tx.vecs[0][0] : wt / tx.vecs[1][0];
                double y = tx.vecs[0][1] != 0 ? ws / tx.vecs[0][1] : wt / tx.vecs[1][1];
                out.push_back({std::hypot(x - cx, y - cy), level.lighting[(size_t)f.lightofs + (size_t)(s + size[0] * t) * 3]});
            }
    }
    return out;
}

// The styles the lit faces of a level keep, each face's list once.
std::vector<int> StylesInUse(const kztest::LevelData& level)
{
    std::vector<int> styles;
    for (const auto& f : level.faces)
        for (int k = 0; k < 4 && f.styles[k] != 255; k++)
            if (std::find(styles.begin(), styles.end(), f.styles[k]) == styles.end())
                styles.push_back(f.styles[k]);
    std::sort(styles.begin(), styles.end());
    return styles;
}

// room_classic's own light hangs at (256 256 216) over the floor at z 0: the
// floor samples right under it are brighter than those far away. A light of
// style 5 and a named (switchable) light give the faces they reach blocks
// of their own styles. Direct light only (no bounces); the same bytes on 1
// (twice), 7 and 15 threads.
TEST(LitLevelsDirect, PointLightFallsOffAndSwitchableLightsGetTheirOwnStyles)
{
    TempDir dir;
    const std::string extra =
        "{\n\"classname\" \"light\"\n\"origin\" \"384 128 200\"\n\"_light\" \"255 255 255 200\"\n"
        "\"style\" \"5\"\n}\n"
        "{\n\"classname\" \"light\"\n\"origin\" \"128 400 120\"\n\"_light\" \"255 255 255 150\"\n"
        "\"targetname\" \"lamp\"\n}\n";
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("room_classic.map", dir.path());
    kztest::WriteText(dir.file("room_classic.map"), kztest::ReadText(dir.file("room_classic.map")) + extra);
    auto runs = kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp", "kzvis"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    const std::string bsp = dir.file("room_classic.bsp");
    const std::vector<uint8_t> visbsp = kztest::ReadBytes(bsp);
    kztest::RunResult rad = kztest::RunTool("kzrad", {"-threads", "1", "-bounce", "0", "room_classic"}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    EXPECT_NE(rad.output.find("3 light styles"), std::string::npos) << rad.output;
    const std::vector<uint8_t> lit = kztest::ReadBytes(bsp);
    kztest::LevelData level = ReadLit(bsp);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "");
    // The named light got the first switchable style, 32.
    EXPECT_EQ(StylesInUse(level), (std::vector<int>{0, 5, 32}));

    double near_sum = 0, far_sum = 0;
    int near_n = 0, far_n = 0;
    for (const FloorSample& fs : FloorSamples(level, 256, 256)) {
        if (fs.distance < 64)
            near_sum += fs.value, near_n++;
        else if (fs.distance > 300)
            far_sum += fs.value, far_n++;
    }
    ASSERT_GT(near_n, 0);
    ASSERT_GT(far_n, 0);
    EXPECT_GT(near_sum / near_n, far_sum / far_n + 10);

    for (const char* threads : {"1", "7", "15"}) {
        kztest::WriteBytes(bsp, visbsp);
        rad = kztest::RunTool("kzrad", {"-threads", threads, "-bounce", "0", "room_classic"}, dir.path());
        ASSERT_EQ(rad.exit_code, 0) << rad.output;
        EXPECT_EQ(kztest::ReadBytes(bsp), lit) << "threads " << threads;
    }
}

// A spot light 200 units above the floor pointing down with cones of 20 and
// 25 degrees lights the floor within 200 tan 20 = 73 units of its foot and
// nothing beyond 200 tan 25 = 93 (plus a sample's blur). The same with
// -extra, which passes the checks too.
TEST(LitLevelsDirect, SpotConeHasAnEdgeAlsoWithExtra)
{
    TempDir dir;
    CompileUnlit(dir, "room_classic", "\"classname\" \"light\"");
    const std::string bsp = dir.file("room_classic.bsp");
    std::string map = kztest::ReadText(dir.file("room_classic.map"));
    map += "{\n\"classname\" \"light_spot\"\n\"origin\" \"256 256 200\"\n\"_light\" \"255 255 255 400\"\n"
           "\"pitch\" \"-90\"\n\"angle\" \"-2\"\n\"_cone\" \"20\"\n\"_cone2\" \"25\"\n}\n";
    kztest::WriteText(dir.file("room_classic.map"), map);
    auto runs = kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp", "kzvis"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    const std::vector<uint8_t> spotbsp = kztest::ReadBytes(bsp);
    for (const char* variant : {"", "-extra"}) {
        kztest::WriteBytes(bsp, spotbsp);
        std::vector<std::string> args = {"-bounce", "0", "room_classic"};
        if (*variant)
            args.insert(args.begin(), variant);
        kztest::RunResult rad = kztest::RunTool("kzrad", args, dir.path());
        ASSERT_EQ(rad.exit_code, 0) << rad.output;
        kztest::LevelData level = ReadLit(bsp);
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "") << variant;
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(bsp)), "") << variant;
        int inside = 0, outside = 0;
        for (const FloorSample& fs : FloorSamples(level, 256, 256)) {
            if (fs.distance < 50) {
                EXPECT_GT(fs.value, 20) << variant << " at " << fs.distance;
                inside++;
            } else if (fs.distance > 93 + 24) {
                EXPECT_EQ(fs.value, 0) << variant << " at " << fs.distance;
                outside++;
            }
        }
        EXPECT_GT(inside, 0) << variant;
        EXPECT_GT(outside, 0) << variant;
    }
}

// Four lights of styles 1 to 4, brighter by style, side by side near a
// corner of the floor that room_classic's own light reaches too: the faces
// lit by all five styles keep style 0 and the three brightest others, the
// dimmest is reported as the brightness lost.
TEST(LitLevelsDirect, FiveStylesKeepStyleZeroAndTheThreeBrightest)
{
    TempDir dir;
    std::string lights;
    for (int s = 1; s <= 4; s++)
        lights += "{\n\"classname\" \"light\"\n\"origin\" \"" + std::to_string(360 + 8 * s) +
                  " 384 48\"\n\"_light\" \"255 255 255 " + std::to_string(60 * s) + "\"\n\"style\" \"" +
                  std::to_string(s) + "\"\n}\n";
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("room_classic.map", dir.path());
    kztest::WriteText(dir.file("room_classic.map"), kztest::ReadText(dir.file("room_classic.map")) + lights);
    auto runs = kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp", "kzvis"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    kztest::RunResult rad = kztest::RunTool("kzrad", {"-verbose", "-bounce", "0", "room_classic"}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    EXPECT_NE(rad.output.find("Maximum brightness loss (too many light styles on a face) = "), std::string::npos)
        << rad.output;
    kztest::LevelData level = ReadLit(dir.file("room_classic.bsp"));
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "");
    int allfour = 0;
    for (const auto& f : level.faces) {
        for (int k = 0; k < 4; k++)
            EXPECT_NE(f.styles[k], 1);
        if (f.styles[0] == 0 && f.styles[1] == 4 && f.styles[2] == 3 && f.styles[3] == 2)
            allfour++;
    }
    EXPECT_GT(allfour, 0);
}

// Removes the brush holding `text` from a map's text.
std::string WithoutBrush(std::string text, const std::string& inside)
{
    size_t at = text.find(inside);
    EXPECT_NE(at, std::string::npos) << inside;
    if (at != std::string::npos) {
        size_t open = text.rfind('{', at), close = text.find('}', at);
        text.erase(open, close + 1 - open);
    }
    return text;
}

// A level straight from kzcsg and kzbsp has no visibility data: kzrad warns
// and lights it with every leaf visible. room_classic is one sealed room, so
// every leaf sees every other and the light and face lumps are those of the
// level after kzvis, under each of the three visibility methods.
TEST(LitLevelsWithoutVis, SealedRoomLightsAsWithVisUnderEveryMethod)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("room_classic.map", dir.path());
    auto runs = kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    const std::string bsp = dir.file("room_classic.bsp");
    const std::vector<uint8_t> novis = kztest::ReadBytes(bsp);
    runs = kze2e::Compile(dir.path(), "room_classic", {"kzvis"});
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    const std::vector<uint8_t> withvis = kztest::ReadBytes(bsp);
    ASSERT_NE(LumpBytes(withvis, kVisLump), LumpBytes(novis, kVisLump));  // kzvis wrote its lump

    for (const char* method : {"normal", "sparse", "off"}) {
        const std::vector<std::string> args = {"-threads", "4", "-bounce", "2", "-vismatrix", method,
                                               "room_classic"};
        kztest::WriteBytes(bsp, withvis);
        kztest::RunResult rad = kztest::RunTool("kzrad", args, dir.path());
        ASSERT_EQ(rad.exit_code, 0) << method << "\n" << rad.output;
        EXPECT_EQ(rad.output.find("No vis information."), std::string::npos) << method;
        const std::vector<uint8_t> lit = kztest::ReadBytes(bsp);

        kztest::WriteBytes(bsp, novis);
        rad = kztest::RunTool("kzrad", args, dir.path());
        ASSERT_EQ(rad.exit_code, 0) << method << "\n" << rad.output;
        EXPECT_NE(rad.output.find("Warning: No vis information."), std::string::npos) << method << rad.output;
        const std::vector<uint8_t> litnovis = kztest::ReadBytes(bsp);
        EXPECT_GT(LumpBytes(litnovis, kLightLump).size(), 1000u) << method;
        EXPECT_EQ(LumpBytes(litnovis, kLightLump), LumpBytes(lit, kLightLump)) << method;
        EXPECT_EQ(LumpBytes(litnovis, kFaceLump), LumpBytes(lit, kFaceLump)) << method;
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(ReadLit(bsp))), "") << method;
        EXPECT_FALSE(kztest::FileExists(dir.file("room_classic.err"))) << method;
    }
    EXPECT_NE(kztest::ReadText(dir.file("room_classic.log")).find("Warning: No vis information."),
              std::string::npos);
}

// room_classic without one of its walls leaks: kzbsp writes the level and a
// point file but no portal file, so kzvis cannot run. Once the error file of
// the leak is removed (a designer lighting the level while hunting the
// leak), kzrad lights it: the warning, a sound light lump, lit faces.
TEST(LitLevelsWithoutVis, LeakingRoomIsLit)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("room_classic.map", dir.path());
    const std::string map = dir.file("room_classic.map");
    kztest::WriteText(map, WithoutBrush(kztest::ReadText(map), "BRICK_RED"));
    auto runs = kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    ASSERT_NE(runs.back().result.output.find("LEAK"), std::string::npos) << runs.back().result.output;
    ASSERT_FALSE(kztest::FileExists(dir.file("room_classic.prt")));
    ASSERT_TRUE(kztest::FileExists(dir.file("room_classic.err")));
    std::remove(dir.file("room_classic.err").c_str());

    for (const char* method : {"normal", "sparse", "off"}) {
        kztest::RunResult rad =
            kztest::RunTool("kzrad", {"-threads", "4", "-bounce", "2", "-vismatrix", method, "room_classic"},
                            dir.path());
        ASSERT_EQ(rad.exit_code, 0) << method << "\n" << rad.output;
        EXPECT_NE(rad.output.find("Warning: No vis information."), std::string::npos) << method << rad.output;
        kztest::LevelData level = ReadLit(dir.file("room_classic.bsp"));
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "") << method;
        size_t lit = 0;
        for (const auto& f : level.faces)
            lit += f.styles[0] == 0;
        EXPECT_GT(lit, 6u) << method;
        EXPECT_FALSE(kztest::FileExists(dir.file("room_classic.err"))) << method;
    }
}

TEST(LitLevelsBroken, BadFacePlaneRefusedAndLevelUntouched)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("example.map", dir.path());
    auto runs = kze2e::Compile(dir.path(), "example", {"kzcsg", "kzbsp", "kzvis"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    const std::string bsp = dir.file("example.bsp");
    std::vector<uint8_t> bytes = kztest::ReadBytes(bsp);
    // Face 3's plane number (the first 16 bits of its record) far outside.
    Lump faces = Lumps(bytes)[kFaceLump];
    ASSERT_GT(faces.len, 4 * 20);
    int16_t plane = 30000;
    memcpy(bytes.data() + faces.ofs + 3 * 20, &plane, 2);
    kztest::WriteBytes(bsp, bytes);

    kztest::RunResult rad = kztest::RunTool("kzrad", {"example"}, dir.path());
    EXPECT_EQ(rad.exit_code, 1);
    EXPECT_NE(rad.output.find("Invalid level file 'example.bsp': face 3 has plane 30000 outside 0.."),
              std::string::npos) << rad.output;
    EXPECT_EQ(kztest::ReadBytes(bsp), bytes);
    EXPECT_TRUE(kztest::FileExists(dir.file("example.err")));
}

}  // namespace
