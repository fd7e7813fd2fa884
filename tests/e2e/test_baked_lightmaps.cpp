// The example map with two brush entities marked for baked lightmaps and an
// entity copying floor light: kzrad bakes a texture per face, the level is
// sound and the same for any thread count and when lit again, and lumpex's
// removal of the baked textures gives back the unbaked texture lump.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

constexpr int kTextureLump = 2;
constexpr int kTexinfoLump = 6;
constexpr int kFaceLump = 7;

std::vector<uint8_t> LumpBytes(const std::vector<uint8_t>& file, int n)
{
    int32_t entry[2] = {0, 0};
    if (file.size() >= 4 + 8 * 15)
        memcpy(entry, file.data() + 4 + 8 * n, 8);
    return std::vector<uint8_t>(file.begin() + entry[0], file.begin() + entry[0] + entry[1]);
}

// The texture projection of every face.
std::vector<int16_t> FaceTexinfos(const std::vector<uint8_t>& file)
{
    std::vector<uint8_t> faces = LumpBytes(file, kFaceLump);
    std::vector<int16_t> texinfos;
    for (size_t at = 0; at + 20 <= faces.size(); at += 20) {
        int16_t t;
        memcpy(&t, faces.data() + at + 10, 2);
        texinfos.push_back(t);
    }
    return texinfos;
}

// Texture names of a texture lump, in order.
std::vector<std::string> TextureNames(const std::vector<uint8_t>& lump)
{
    std::vector<std::string> names;
    int32_t count = 0;
    if (lump.size() >= 4)
        memcpy(&count, lump.data(), 4);
    for (int32_t i = 0; i < count; i++) {
        int32_t ofs;
        memcpy(&ofs, lump.data() + 4 + 4 * i, 4);
        const char* name = ofs < 0 ? "" : reinterpret_cast<const char*>(lump.data() + ofs);
        names.push_back(std::string(name, strnlen(name, 16)));
    }
    return names;
}

// "__rad", five digits, a letter, then four letters or digits.
bool BakedName(const std::string& name)
{
    if (name.size() != 15 || name.compare(0, 5, "__rad") != 0 || !isalpha((unsigned char)name[10]))
        return false;
    for (size_t i = 5; i < 15; i++)
        if (!isalnum((unsigned char)name[i]) || (i < 10 && !isdigit((unsigned char)name[i])))
            return false;
    return true;
}

TEST(BakedLightmaps, BakedLevelIsSoundStableAndRemovedExactly)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("example.map", dir.path());
    std::string text = kztest::ReadText(dir.file("example.map"));
    auto mark = [&](const std::string& classname, const std::string& keys) {
        const std::string line = "\"classname\" \"" + classname + "\"\n";
        size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << classname;
        text.insert(at + line.size(), keys);
    };
    mark("func_wall", "\"vorq_embedlightmap\" \"1\"\n");
    mark("func_door", "\"vorq_embedlightmap\" \"1\"\n\"vorq_embedlightmapresolution\" \"4\"\n");
    mark("info_player_start", "\"vorq_copylight\" \"spot\"\n");
    text += "{\n\"classname\" \"info_target\"\n\"targetname\" \"spot\"\n\"origin\" \"700 700 40\"\n}\n";
    kztest::WriteText(dir.file("example.map"), text);
    auto runs = kze2e::Compile(dir.path(), "example", {"kzcsg", "kzbsp", "kzvis"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    const std::string bsp = dir.file("example.bsp");
    const std::vector<uint8_t> unlit = kztest::ReadBytes(bsp);

    const std::vector<std::string> light = {"-ambient", "0.2", "0.2", "0.2"};
    auto rad = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = light;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("example");
        return kztest::RunTool("kzrad", args, dir.path());
    };
    kztest::RunResult r = rad({"-threads", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Six faces of the crate and six of the door.
    EXPECT_NE(r.output.find("added 12 texinfos and textures"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Adjust mdl light: modified 1 samples for 1 entities"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
    const std::vector<uint8_t> baked = kztest::ReadBytes(bsp);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(bsp)), "");
    kztest::LevelData level;
    std::string error;
    ASSERT_TRUE(kztest::ReadLevel(bsp, level, error)) << error;
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "");

    const std::vector<std::string> before = TextureNames(LumpBytes(unlit, kTextureLump));
    const std::vector<std::string> after = TextureNames(LumpBytes(baked, kTextureLump));
    ASSERT_EQ(after.size(), before.size() + 12);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + (long)before.size()), before);
    for (size_t i = before.size(); i < after.size(); i++)
        EXPECT_TRUE(BakedName(after[i])) << after[i];
    EXPECT_EQ(LumpBytes(baked, kTexinfoLump).size(), LumpBytes(unlit, kTexinfoLump).size() + 12 * 40);

    // 7 and 15 threads, and lighting the baked level again (kzrad removes
    // its earlier textures first): the same bytes.
    for (const char* threads : {"7", "15", ""}) {
        if (*threads)
            kztest::WriteBytes(bsp, unlit);
        r = *threads ? rad({"-threads", threads}) : rad({});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(kztest::ReadBytes(bsp), baked) << "threads '" << threads << "'";
    }
    EXPECT_NE(r.output.find("DeleteEmbeddedLightmaps: restored 12 faces, removed 12 texinfos and 12 textures."),
              std::string::npos)
        << r.output;

    // lumpex gives back the unbaked textures, projections and faces.
    r = kztest::RunTool("lumpex", {"-deleteembeddedlightmaps", "example"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<uint8_t> removed = kztest::ReadBytes(bsp);
    EXPECT_EQ(LumpBytes(removed, kTextureLump), LumpBytes(unlit, kTextureLump));
    EXPECT_EQ(LumpBytes(removed, kTexinfoLump), LumpBytes(unlit, kTexinfoLump));
    EXPECT_EQ(FaceTexinfos(removed), FaceTexinfos(unlit));
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevelFile(bsp)), "");
}

}  // namespace
