// kzrad's transfers end to end on a grid map: the transfers file of the
// Normal and None methods (which make the same pair test) is the same file,
// output does not depend on the thread count, a damaged or stale file is
// recomputed to the same bytes, and without -incremental a file is removed.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

struct GridTransfers : testing::Test {
    TempDir dir;
    std::vector<uint8_t> unlit;
    void SetUp() override
    {
        kze2e::WriteExampleArchives(dir.path());
        ASSERT_TRUE(kze2e::GenerateGridMap(dir.path(), "grid", 2, 2));
        std::string why;
        ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "grid", {"kzcsg", "kzbsp", "kzvis"}), why))
            << why;
        unlit = kztest::ReadBytes(dir.file("grid.bsp"));
    }
    // One kzrad run on the unlit level; returns its output.
    std::string Rad(std::vector<std::string> args)
    {
        kztest::WriteBytes(dir.file("grid.bsp"), unlit);
        args.push_back("grid");
        kztest::RunResult r = kztest::RunTool("kzrad", args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return r.output;
    }
    std::vector<uint8_t> Inc() { return kztest::ReadBytes(dir.file("grid.inc")); }
};

TEST_F(GridTransfers, MethodsThreadsAndTheTransfersFile)
{
    std::string out = Rad({"-vismatrix", "normal", "-incremental", "-threads", "1"});
    EXPECT_NE(out.find("Transfer Lists"), std::string::npos) << out;
    EXPECT_NE(out.find("Writing transfers file"), std::string::npos) << out;
    const std::vector<uint8_t> normal = Inc();
    ASSERT_GT(normal.size(), 8u);
    const std::vector<uint8_t> level = kztest::ReadBytes(dir.file("grid.bsp"));

    std::filesystem::remove(dir.file("grid.inc"));
    Rad({"-vismatrix", "off", "-incremental", "-threads", "5"});
    EXPECT_TRUE(Inc() == normal) << "None and Normal transfers differ";

    std::filesystem::remove(dir.file("grid.inc"));
    Rad({"-vismatrix", "sparse", "-incremental", "-threads", "1"});
    const std::vector<uint8_t> sparse = Inc();
    std::filesystem::remove(dir.file("grid.inc"));
    Rad({"-vismatrix", "sparse", "-incremental", "-threads", "7"});
    EXPECT_TRUE(Inc() == sparse) << "Sparse transfers depend on the thread count";

    // A matching file is read instead of computing.
    out = Rad({"-vismatrix", "sparse", "-incremental"});
    EXPECT_NE(out.find("Finished reading transfers file"), std::string::npos) << out;
    EXPECT_EQ(out.find("BuildVisLeafs"), std::string::npos) << out;

    // Damaged files: recomputed and rewritten to the same bytes.
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    } damages[] = {
        {"cut short", [](auto& b) { b.resize(b.size() / 2); }},
        {"another patch count", [](auto& b) { b[0] ^= 1; }},
        {"trailing byte", [](auto& b) { b.push_back(7); }},
        {"first run count huge", [](auto& b) { b[8] = b[9] = b[10] = b[11] = 0xFF; }},
    };
    for (const Damage& d : damages) {
        std::vector<uint8_t> bad = sparse;
        d.apply(bad);
        kztest::WriteBytes(dir.file("grid.inc"), bad);
        out = Rad({"-vismatrix", "sparse", "-incremental"});
        EXPECT_NE(out.find("computed afresh"), std::string::npos) << d.what << ": " << out;
        EXPECT_TRUE(Inc() == sparse) << d.what;
    }

    // Without -incremental a stale file is removed once transfers are made.
    Rad({"-vismatrix", "normal", "-threads", "3"});
    EXPECT_FALSE(kztest::FileExists(dir.file("grid.inc")));
    EXPECT_TRUE(kztest::ReadBytes(dir.file("grid.bsp")) == level);
}

// An opaque slab under room_classic's light, given style 7 by a
// light_shadow: the light it blocks switches with style 7, which only the
// visibility step records for each patch pair. The transfers file keeps no
// styles, so it is not used for such a map: the second -incremental run
// computes afresh and writes the same level as the first.
std::string Box(int x1, int y1, int z1, int x2, int y2, int z2, const char* texture)
{
    auto p = [](int a, int b, int c) {
        return "( " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " ) ";
    };
    const std::string planes[6] = {
        p(x2, y2, z2) + p(x2, y2, z1) + p(x2, y1, z1), p(x1, y2, z2) + p(x1, y1, z2) + p(x1, y1, z1),
        p(x2, y2, z2) + p(x1, y2, z2) + p(x1, y2, z1), p(x2, y1, z2) + p(x2, y1, z1) + p(x1, y1, z1),
        p(x2, y2, z2) + p(x2, y1, z2) + p(x1, y1, z2), p(x2, y2, z1) + p(x1, y2, z1) + p(x1, y1, z1)};
    std::string text = "{\n";
    for (const std::string& plane : planes)
        text += plane + texture + " 0 0 0 1 1\n";
    return text + "}\n";
}

TEST(IncrementalTransfers, DynamicShadowStylesAreNotTakenFromTheFile)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("room_classic.map", dir.path());
    const std::string map = dir.file("room_classic.map");
    kztest::WriteText(map, kztest::ReadText(map) +
                               "{\n\"classname\" \"func_wall\"\n\"targetname\" \"door\"\n\"vorq_lightflags\" \"2\"\n" +
                               Box(192, 192, 100, 320, 320, 116, "WOOD_CRATE") +
                               "}\n{\n\"classname\" \"light_shadow\"\n\"target\" \"door\"\n\"style\" \"7\"\n}\n");
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "room_classic", {"kzcsg", "kzbsp", "kzvis"}), why))
        << why;
    const std::string bsp = dir.file("room_classic.bsp");
    const std::vector<uint8_t> unlit = kztest::ReadBytes(bsp);
    std::vector<uint8_t> first;
    for (int run = 0; run < 2; run++) {
        kztest::WriteBytes(bsp, unlit);
        kztest::RunResult r =
            kztest::RunTool("kzrad", {"-incremental", "-bounce", "2", "-threads", "4", "room_classic"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("Writing transfers file"), std::string::npos) << r.output;
        if (run == 0) {
            first = kztest::ReadBytes(bsp);
            continue;
        }
        EXPECT_NE(r.output.find("not used: the map has dynamic shadow styles"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Reading transfers file"), std::string::npos) << r.output;
        EXPECT_TRUE(kztest::ReadBytes(bsp) == first) << "the second -incremental run lit the level differently";
    }
    kztest::LevelData level;
    ASSERT_TRUE(kztest::ReadLevel(bsp, level, why)) << why;
    bool style7 = false;
    for (const auto& f : level.faces)
        for (int k = 0; k < 4; k++)
            style7 = style7 || f.styles[k] == 7;
    EXPECT_TRUE(style7);
}

}  // namespace
