// Brush unions: the overlap report between brushes of equal contents.
#include <gtest/gtest.h>

#include "csg_helpers.h"

using csgtest::Box;
using csgtest::CsgRun;
using csgtest::World;

namespace {

// Each test builds map text, runs the union pass at a chosen percent threshold and searches the
// captured output for report lines.
class BrushUnionTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // These are globals that outlive a test, so they go back to fixed values before the next
        // one runs.
        g_BrushUnionThreshold = 0;
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        ResetCsgForTest();
    }
    // Loads the map and runs the union pass; returns its output.
    std::string Unions(const std::string& map, float threshold)
    {
        // EXPECT is used because ASSERT can't leave a function that returns a value; after a
        // failed load the pass still runs.
        EXPECT_TRUE(run.Load(map)) << run.output;
        g_BrushUnionThreshold = threshold;
        // Capture starts after the load, so the returned text holds only what the pass prints.
        testing::internal::CaptureStdout();
        CalculateAllBrushUnions();
        return testing::internal::GetCapturedStdout();
    }
    kztest::TempDir dir;
    CsgRun run{dir};
};

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

TEST_F(BrushUnionTest, IdenticalBrushesWarnBothWays)
{
    std::string out = Unions(World(Box(0, 0, 0, 64, 64, 64) + Box(0, 0, 0, 64, 64, 64)), 50);
    // The percentage is the shared volume divided by the volume of the brush named first, so each
    // order of the pair gets its own line.
    EXPECT_NE(out.find("Entity 0 : Brush 0 intersects with brush 1 by 100.000 percent"), std::string::npos) << out;
    EXPECT_NE(out.find("Entity 0 : Brush 1 intersects with brush 0 by 100.000 percent"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "intersects"), 2);
}

TEST_F(BrushUnionTest, SmallBrushInsideALargeOne)
{
    // The small brush (1/8 of the large one) is covered entirely; the large
    // one is covered by 12.5 percent only.
    std::string map = World(Box(0, 0, 0, 128, 128, 128) + Box(32, 32, 32, 96, 96, 96));
    std::string out = Unions(map, 50);
    EXPECT_NE(out.find("Entity 0 : Brush 1 intersects with brush 0 by 100.000 percent"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "intersects"), 1) << out;

    // Loading again must replace the first copy, or the count would exceed 2. The threshold of 10
    // is now below 12.5, so the large brush is reported as well.
    out = Unions(map, 10);
    EXPECT_NE(out.find("Entity 0 : Brush 0 intersects with brush 1 by 12.500 percent"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "intersects"), 2) << out;
}

TEST_F(BrushUnionTest, PartialOverlapGivesTheSharedFraction)
{
    // Brushes of 64 x 64 x 64 sharing a 16 x 64 x 64 slab: 25 percent each.
    std::string out = Unions(World(Box(0, 0, 0, 64, 64, 64) + Box(48, 0, 0, 112, 64, 64)), 20);
    // The slab runs from x = 48 to 64, and 16 / 64 = 25 percent, above the threshold of 20.
    EXPECT_NE(out.find("Entity 0 : Brush 0 intersects with brush 1 by 25.000 percent"), std::string::npos) << out;
    EXPECT_NE(out.find("Entity 0 : Brush 1 intersects with brush 0 by 25.000 percent"), std::string::npos) << out;
}

TEST_F(BrushUnionTest, PairsThatAreNeverReported)
{
    struct Case {
        const char* what;
        std::string map;
    } cases[] = {
        {"different contents", World(Box(0, 0, 0, 64, 64, 64) + Box(0, 0, 0, 64, 64, 64, "!WATER"))},
        {"different entities", World(Box(0, 0, 0, 64, 64, 64)) + "{\n\"classname\" \"func_wall\"\n" +
                                   Box(0, 0, 0, 64, 64, 64) + "}\n"},
        {"touching brushes", World(Box(0, 0, 0, 64, 64, 64) + Box(64, 0, 0, 128, 64, 64))},
        {"apart", World(Box(0, 0, 0, 64, 64, 64) + Box(200, 0, 0, 264, 64, 64))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // At threshold 1 even a small overlap would show. The first two pairs coincide completely,
        // so only their contents or entities keep them out; the touching pair shares just the
        // plane x = 64, which has no volume.
        std::string out = Unions(c.map, 1);
        EXPECT_EQ(Count(out, "intersects"), 0) << out;
    }
}

TEST_F(BrushUnionTest, HighDeveloperLevelReportsEveryMeasuredPair)
{
    EXPECT_TRUE(run.Load(World(Box(0, 0, 0, 64, 64, 64) + Box(60, 0, 0, 124, 64, 64))));
    // The overlap is 4 of 64 units, or 6.25 percent. That is far below 99, so the line appears
    // only because of the developer level.
    g_BrushUnionThreshold = 99;
    g_developer = DEVELOPER_LEVEL_MESSAGE;
    testing::internal::CaptureStdout();
    CalculateAllBrushUnions();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Entity 0 : Brush 0 intersects with brush 1 by 6.250 percent"), std::string::npos) << out;
    EXPECT_NE(out.find("Union windings"), std::string::npos) << out;
    EXPECT_NE(out.find("Volume for brush is 262144.000000"), std::string::npos) << out;
}

TEST_F(BrushUnionTest, SolidVolumeOfABox)
{
    // ASSERT stops here on a failed load, since the next line reads brush 0.
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 32, 64, 16))));
    EXPECT_NEAR(CalculateSolidVolume(g_mapbrushes[0].hulls[0].faces), 32.0 * 64 * 16, 1e-6);
}

}  // namespace
