// kzrad's patch stages end to end: the counts in the log, the -drawpatch
// points checked with the structural checker's walk, the patch limit of
// the Normal visibility method, and output that does not depend on the
// thread count.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

const std::vector<std::string> kBeforeRad = {"kzcsg", "kzbsp", "kzvis"};

// Compiles `map` (an example map, or a grid map of `grid` rooms a side)
// up to kzvis in `dir`.
void PrepareMap(const TempDir& dir, const std::string& map, int grid)
{
    kze2e::WriteExampleArchives(dir.path());
    if (grid > 0)
        ASSERT_TRUE(kze2e::GenerateGridMap(dir.path(), map, grid, grid));
    else
        kze2e::CopyExampleMap(map + ".map", dir.path());
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), map, kBeforeRad), why)) << why;
}

kztest::RunResult RunRad(const TempDir& dir, const std::string& map, std::vector<std::string> args)
{
    args.push_back(map);
    return kztest::RunTool("kzrad", args, dir.path());
}

// The first point of every 15-line marker of a point file.
std::vector<std::array<double, 3>> MarkerPoints(const std::string& text, std::string& problem)
{
    std::istringstream in(text);
    std::vector<std::array<double, 3>> points;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::array<double, 3> p;
        if (sscanf(line.c_str(), "%lf %lf %lf", &p[0], &p[1], &p[2]) != 3) {
            problem = "unreadable line: " + line;
            return {};
        }
        if (n++ % 15 == 0)
            points.push_back(p);
    }
    if (n % 15 != 0)
        problem = "the file does not hold whole markers";
    return points;
}

// The number at the start of the log line "<number><what>", or -1.
int LoggedCount(const std::string& log, const std::string& what)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        char* end = nullptr;
        const long n = strtol(line.c_str(), &end, 10);
        if (end != line.c_str() && (std::string(end) + "\n").rfind(what, 0) == 0)
            return (int)n;
    }
    return -1;
}

TEST(KzradPatches, CountsAndPatchPointsInOpenLeaves)
{
    struct Case {
        const char* map;
        int grid;
    };
    for (const Case& c : {Case{"example", 0}, Case{"grid", 3}}) {
        TempDir dir;
        PrepareMap(dir, c.map, c.grid);
        const kztest::RunResult r = RunRad(dir, c.map, {"-drawpatch"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        kztest::LevelData level;
        std::string error;
        ASSERT_TRUE(kztest::ReadLevel(dir.file(std::string(c.map) + ".bsp"), level, error)) << error;
        EXPECT_EQ(LoggedCount(r.output, " faces\n"), (int)level.faces.size()) << c.map;
        EXPECT_GE(LoggedCount(r.output, " opaque models\n"), 0) << c.map;
        EXPECT_GE(LoggedCount(r.output, " opaque faces\n"), 0) << c.map;
        const int patches = LoggedCount(r.output, " base patches\n");
        EXPECT_GT(patches, (int)level.faces.size() / 2) << c.map;
        EXPECT_GT(LoggedCount(r.output, " square feet ["), 0) << c.map;
        EXPECT_NE(r.output.find("Writing '" + std::string(c.map) + "_patch.pts' ...\nOK.\n"), std::string::npos);

        std::string problem;
        const auto points = MarkerPoints(kztest::ReadText(dir.file(std::string(c.map) + "_patch.pts")), problem);
        EXPECT_EQ(problem, "") << c.map;
        // Patches found outside the world are left out of the file.
        EXPECT_LE((int)points.size(), patches) << c.map;
        EXPECT_GT((int)points.size(), patches * 9 / 10) << c.map;
        int closed = 0;
        for (const auto& p : points) {
            const int contents = kztest::PointContents(level, 0, p.data());
            if (contents == kztest::kContentsSolid || contents == kztest::kContentsSky ||
                contents == kztest::kContentsBroken)
                closed++;
        }
        EXPECT_EQ(closed, 0) << c.map << ": patch points in solid or sky leaves";
    }
}

TEST(KzradPatches, TheNormalMethodStopsPastItsPatchLimit)
{
    TempDir dir;
    PrepareMap(dir, "example", 0);
    // -chop 6 cuts the example map into more than 65534 patches.
    kztest::RunResult r = RunRad(dir, "example", {"-vismatrix", "normal", "-chop", "6"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("Exceeded MAX_PATCHES"), std::string::npos) << r.output;
    EXPECT_GT(LoggedCount(r.output, " base patches\n"), 65534);
    std::filesystem::remove(dir.file("example.err"));
    // Without bounces: the point is the limit, not the transfers of 100000 patches.
    r = RunRad(dir, "example", {"-vismatrix", "sparse", "-chop", "6", "-bounce", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// The small-patch warnings come while the options are read, before the log
// is open: they reach the console then and the log once it opens, once each.
TEST(KzradPatches, ChopWarningsReachTheLog)
{
    TempDir dir;
    PrepareMap(dir, "room_classic", 0);
    std::filesystem::remove(dir.file("room_classic.log"));
    kztest::RunResult r = RunRad(dir, "room_classic", {"-chop", "20", "-texchop", "10", "-bounce", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string log = kztest::ReadText(dir.file("room_classic.log"));
    for (const std::string line : {"Warning: Chop values below 32 are not recommended.\n",
                                   "Warning: texchop values below 16 are not recommended.\n"}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
        EXPECT_GT(at, log.find("-----  BEGIN  kzrad -----")) << log;
    }
}

TEST(KzradPatches, OutputDoesNotDependOnThreadCount)
{
    TempDir dir;
    PrepareMap(dir, "grid", 3);
    const auto unlit = kztest::ReadBytes(dir.file("grid.bsp"));
    std::vector<uint8_t> bsp, pts;
    for (const char* threads : {"1", "7", "3"}) {
        kztest::WriteBytes(dir.file("grid.bsp"), unlit);
        std::filesystem::remove(dir.file("grid_patch.pts"));
        const kztest::RunResult r = RunRad(dir, "grid", {"-threads", threads, "-drawpatch"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const auto b = kztest::ReadBytes(dir.file("grid.bsp"));
        const auto p = kztest::ReadBytes(dir.file("grid_patch.pts"));
        ASSERT_FALSE(p.empty());
        if (bsp.empty()) {
            bsp = b;
            pts = p;
            continue;
        }
        EXPECT_TRUE(b == bsp) << "level differs with -threads " << threads;
        EXPECT_TRUE(p == pts) << "patch points differ with -threads " << threads;
    }
}

}  // namespace
