// kzrad's direct-light preparation end to end: the edge and position point
// files of the example map, checked with the structural checker's walk, and
// the same files whatever the thread count.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

// The first point of every 15-line marker; false when the text does not
// hold whole markers of three numbers a line.
bool ReadMarkers(const std::string& text, std::vector<std::array<double, 3>>& points)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::array<double, 3> p;
        if (sscanf(line.c_str(), "%lf %lf %lf", &p[0], &p[1], &p[2]) != 3)
            return false;
        if (n++ % 15 == 0)
            points.push_back(p);
    }
    return n % 15 == 0;
}

TEST(KzradDirectLight, EdgeAndPositionFilesOfTheExampleMap)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("example.map", dir.path());
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "example", {"kzcsg", "kzbsp", "kzvis"}), why)) << why;
    const auto unlit = kztest::ReadBytes(dir.file("example.bsp"));
    kztest::LevelData level;
    std::string error;
    ASSERT_TRUE(kztest::ReadLevel(dir.file("example.bsp"), level, error)) << error;

    std::vector<uint8_t> edges, positions;
    for (const char* threads : {"1", "6"}) {
        SCOPED_TRACE(threads);
        kztest::WriteBytes(dir.file("example.bsp"), unlit);
        const kztest::RunResult r = kztest::RunTool(
            "kzrad", {"-threads", threads, "-drawedge", "-drawsample", "512", "512", "64", "160", "example"},
            dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("Writing 'example_edge.pts' ...\nOK.\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Writing 'example_positions.pts' ...\nOK.\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(" direct lights and "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("FindFacePositions:"), std::string::npos) << r.output;
        const auto e = kztest::ReadBytes(dir.file("example_edge.pts"));
        const auto p = kztest::ReadBytes(dir.file("example_positions.pts"));
        if (edges.empty()) {
            edges = e;
            positions = p;
        } else {
            EXPECT_TRUE(e == edges) << "edge points differ with -threads " << threads;
            EXPECT_TRUE(p == positions) << "positions differ with -threads " << threads;
        }
    }

    std::vector<std::array<double, 3>> edgepoints, positionpoints;
    ASSERT_TRUE(ReadMarkers(std::string(edges.begin(), edges.end()), edgepoints));
    ASSERT_TRUE(ReadMarkers(std::string(positions.begin(), positions.end()), positionpoints));
    // The example map's coplanar floor and wall pieces give smoothed edges.
    EXPECT_GT(edgepoints.size(), 10u);
    ASSERT_GT(positionpoints.size(), 100u);
    int closed = 0;
    for (const auto& q : positionpoints) {
        const double dx = q[0] - 512, dy = q[1] - 512, dz = q[2] - 64;
        EXPECT_LT(dx * dx + dy * dy + dz * dz, 160.0 * 160.0);
        const int contents = kztest::PointContents(level, 0, q.data());
        if (contents == kztest::kContentsSolid || contents == kztest::kContentsSky ||
            contents == kztest::kContentsBroken)
            closed++;
    }
    EXPECT_EQ(closed, 0) << "positions in solid or sky leaves";
}

}  // namespace
