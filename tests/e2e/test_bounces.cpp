// kzrad's bounces end to end on the example map: textures that reflect
// nothing give the same level with bounces as without, the bounced level
// is the same bytes for any thread count and on every run, and -dump
// writes one file per bounce in the working folder.
#include <gtest/gtest.h>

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

}  // namespace
