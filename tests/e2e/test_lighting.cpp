// Runs kzrad after kzcsg, kzbsp and kzvis on the example maps: the level it
// writes keeps every other lump byte for byte, and a broken level is refused
// and left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

constexpr int kLumps = 15;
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

class LitLevels : public ::testing::TestWithParam<const char*> {};

TEST_P(LitLevels, OtherLumpsKeptAndLightLumpZeroFilled)
{
    TempDir dir;
    const std::string map = GetParam();
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap(map + ".map", dir.path());
    auto runs = kze2e::Compile(dir.path(), map, {"kzcsg", "kzbsp", "kzvis"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    const std::string bsp = dir.file(map + ".bsp");
    const std::vector<uint8_t> visbsp = kztest::ReadBytes(bsp);

    kztest::RunResult rad = kztest::RunTool("kzrad", {"-threads", "1", map}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    EXPECT_NE(rad.output.find("Fast mode                       [                 off ] [                 off ]"),
              std::string::npos);
    EXPECT_NE(rad.output.find("Using Wadfile: " + map + ".wa_"), std::string::npos) << rad.output;
    EXPECT_NE(rad.output.find("textures referenced"), std::string::npos);
    EXPECT_EQ(rad.output.find("Warning"), std::string::npos) << rad.output;
    const std::vector<uint8_t> lit = kztest::ReadBytes(bsp);
    for (int n = 0; n < kLumps; n++) {
        if (n != kLightLump) {
            EXPECT_EQ(LumpBytes(lit, n), LumpBytes(visbsp, n)) << "lump " << n;
        }
    }
    // No face is lit yet: the light lump is zeros, one byte or room for a
    // full lightmap of every style after each face's light offset.
    size_t end = 1;
    Lump faces = Lumps(visbsp)[kFaceLump];
    for (int32_t at = faces.ofs; at + 20 <= faces.ofs + faces.len; at += 20) {
        int32_t lightofs;
        memcpy(&lightofs, visbsp.data() + at + 16, 4);
        size_t styles = 0;
        while (styles < 4 && visbsp[(size_t)at + 12 + styles] != 255)
            styles++;
        if (lightofs >= 0)
            end = std::max(end, (size_t)lightofs + styles * 65 * 65 * 3);
    }
    EXPECT_EQ(LumpBytes(lit, kLightLump), std::vector<uint8_t>(end, 0));
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(bsp)), "");
    EXPECT_FALSE(kztest::FileExists(dir.file(map + ".err")));

    // The same level again, on every processor: byte-identical.
    kztest::WriteBytes(bsp, visbsp);
    rad = kztest::RunTool("kzrad", {map}, dir.path());
    ASSERT_EQ(rad.exit_code, 0) << rad.output;
    EXPECT_EQ(kztest::ReadBytes(bsp), lit);
}

INSTANTIATE_TEST_SUITE_P(ExampleMaps, LitLevels, ::testing::Values("example", "room_classic"));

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
