// Visibility must never hide a leaf that can be seen: random sight lines
// through open space, walked through the drawing tree, must always end in
// a leaf of the start leaf's visibility row.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

// Expands the visibility row of level leaf `leaf` (1-based) into one flag
// per world leaf; empty when the leaf has no row.
std::vector<bool> VisRow(const kztest::LevelData& lv, int leaf)
{
    // Slot 0 of the row stays false: flags are stored by level leaf number, and the first bit of
    // the data belongs to leaf 1.
    const int visleafs = lv.models[0].visleafs;
    std::vector<bool> row(visleafs + 1, false);
    int ofs = lv.leafs[leaf].visofs;
    // Callers read the empty vector as a row that sees nothing: CastSightLines counts such a line
    // as hidden, AverageRowSize adds zero.
    if (ofs < 0)
        return {};
    // One bit per leaf, rounded up to whole bytes: 10 leaves take 2 bytes.
    const size_t bytes = (visleafs + 7) / 8;
    size_t out = 0, in = ofs;
    while (out < bytes && in < lv.visibility.size()) {
        uint8_t b = lv.visibility[in++];
        // A zero byte is followed by the number of zero bytes it stands for. The bytes 1, 0, 3
        // flag leaf 1, then move `out` from 1 to 4. Both bounds checks on `in` keep a truncated
        // row from reading past the lump.
        if (b == 0) {
            if (in >= lv.visibility.size())
                break;
            out += lv.visibility[in++];
            continue;
        }
        // Bit 2 of byte 1 is leaf 1 * 8 + 2 + 1 = 11. The limit on visleafs drops the padding bits
        // of the last byte, which would index past the row.
        for (int bit = 0; bit < 8; bit++)
            if ((b & (1 << bit)) && out * 8 + bit < static_cast<size_t>(visleafs))
                row[out * 8 + bit + 1] = true;
        out++;
    }
    return row;
}

// Appends the leaves the segment a-b passes through, in order.
void WalkSegment(const kztest::LevelData& lv, int node, const double a[3], const double b[3], std::vector<int>& leaves)
{
    // Goes down in place while the segment stays on one side of the plane, and recurses only where
    // a plane splits it.
    while (node >= 0) {
        const kztest::level::Node& n = lv.nodes[node];
        const kztest::level::Plane& p = lv.planes[n.planenum];
        double da = a[0] * p.normal[0] + a[1] * p.normal[1] + a[2] * p.normal[2] - p.dist;
        double db = b[0] * p.normal[0] + b[1] * p.normal[1] + b[2] * p.normal[2] - p.dist;
        // A point exactly on the plane counts as in front, here and in the choice of the first
        // child below.
        if (da >= 0 && db >= 0) {
            node = n.children[0];
        } else if (da < 0 && db < 0) {
            node = n.children[1];
        } else {
            // One distance is negative and the other is not, so the divisor can't be zero and t
            // stays within 0..1. With da = 6 and db = -2 the cut is at t = 0.75.
            double t = da / (da - db);
            double m[3];
            for (int i = 0; i < 3; i++)
                m[i] = a[i] + t * (b[i] - a[i]);
            // The child holding `a` is walked first, which keeps the leaves in order from a to b;
            // CastSightLines takes the first and last as the end leaves.
            int first = da >= 0 ? 0 : 1;
            WalkSegment(lv, n.children[first], a, m, leaves);
            WalkSegment(lv, n.children[first ^ 1], m, b, leaves);
            return;
        }
    }
    // A negative child encodes a leaf: -1 is leaf 0, -6 is leaf 5.
    leaves.push_back(-1 - node);
}

struct SightStats {
    // Counts just the lines whose leaves are all empty, so it can be well below the number of
    // lines drawn.
    int lines_checked = 0;
    int hidden = 0;  // lines through open space whose end leaf was not in the row
    std::string first_failure;
};

// The fixed seed repeats the same sequence of points, so levels with the same world box and
// contents are tested on the same lines.
SightStats CastSightLines(const kztest::LevelData& lv, int count, uint32_t seed)
{
    SightStats st;
    const kztest::level::Model& world = lv.models[0];
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(world.mins[0], world.maxs[0]);
    std::uniform_real_distribution<double> uy(world.mins[1], world.maxs[1]);
    std::uniform_real_distribution<double> uz(world.mins[2], world.maxs[2]);
    // Draws points in the world box until one is in empty space. The cap on tries ends the casting
    // early, instead of looping forever, when the box has hardly any open space.
    auto openPoint = [&](double p[3]) {
        for (int tries = 0; tries < 1000; tries++) {
            p[0] = ux(rng), p[1] = uy(rng), p[2] = uz(rng);
            if (kztest::PointContents(lv, 0, p) == kztest::kContentsEmpty)
                return true;
        }
        return false;
    };
    // Rows are expanded on first use and kept, since many lines start in the same leaf.
    std::vector<std::vector<bool>> rows(lv.leafs.size());
    for (int i = 0; i < count; i++) {
        double a[3], b[3];
        if (!openPoint(a) || !openPoint(b))
            break;
        std::vector<int> leaves;
        WalkSegment(lv, world.headnode[0], a, b, leaves);
        bool open = true;
        // The test for leaf 0 comes before the contents lookup. One solid, water or sky leaf on
        // the way disqualifies the line, as it proves nothing about visibility.
        for (int l : leaves)
            open = open && l > 0 && lv.leafs[l].contents == kztest::kContentsEmpty;
        if (!open)
            continue;
        st.lines_checked++;
        int from = leaves.front(), to = leaves.back();
        if (rows[from].empty())
            rows[from] = VisRow(lv, from);
        if (rows[from].empty() || to >= static_cast<int>(rows[from].size()) || !rows[from][to]) {
            // Each hidden line is counted, but just the first is described.
            if (st.hidden++ == 0) {
                char buf[256];
                snprintf(buf, sizeof buf, "leaf %d at (%.1f %.1f %.1f) does not see leaf %d at (%.1f %.1f %.1f)", from,
                         a[0], a[1], a[2], to, b[0], b[1], b[2]);
                st.first_failure = buf;
            }
        }
    }
    return st;
}

double AverageRowSize(const kztest::LevelData& lv)
{
    const int visleafs = lv.models[0].visleafs;
    double total = 0;
    for (int l = 1; l <= visleafs; l++) {
        std::vector<bool> row = VisRow(lv, l);
        for (bool b : row)
            total += b;
    }
    // A leaf without a row still counts in the divisor, pulling the average down.
    return visleafs ? total / visleafs : 0;
}

// Compiles `map` through kzbsp once, then kzvis in each mode on a copy of
// the level; checks sight lines on each and that the rows shrink from fast
// to normal to full.
void CheckVisibilityModes(const TempDir& dir, const std::string& map, int lines)
{
    std::string why;
    auto runs = kze2e::Compile(dir.path(), map, {"kzcsg", "kzbsp"});
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    // Kept in memory because kzvis rewrites the level in place; each mode must start from the same
    // kzbsp output.
    const auto level = kztest::ReadBytes(dir.file(map + ".bsp"));
    double averages[3] = {};
    int checked[3] = {};
    const char* modes[3] = {"-fast", "", "-full"};
    for (int m = 0; m < 3; m++) {
        kztest::WriteBytes(dir.file(map + ".bsp"), level);
        std::vector<std::string> args;
        // The empty string is the normal mode, which is run without a flag.
        if (*modes[m])
            args.push_back(modes[m]);
        runs = kze2e::Compile(dir.path(), map, {"kzvis"}, args);
        ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
        kztest::LevelData lv;
        std::string error;
        ASSERT_TRUE(kztest::ReadLevel(dir.file(map + ".bsp"), lv, error)) << error;
        EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevel(lv)), "");
        SightStats st = CastSightLines(lv, lines, 12345);
        // Keeps the next check from passing for lack of lines: with 3000 drawn, more than 150 must
        // be open.
        EXPECT_GT(st.lines_checked, lines / 20) << map << " " << modes[m];
        EXPECT_EQ(st.hidden, 0) << map << " mode '" << modes[m] << "': " << st.hidden << " of " << st.lines_checked
                                << " open sight lines hidden; first: " << st.first_failure;
        averages[m] = AverageRowSize(lv);
        checked[m] = st.lines_checked;
    }
    printf("%s: average leaves per visibility row: fast %.1f, normal %.1f, full %.1f "
           "(open sight lines checked: %d, %d, %d)\n",
           map.c_str(), averages[0], averages[1], averages[2], checked[0], checked[1], checked[2]);
    EXPECT_LE(averages[1], averages[0]);
    EXPECT_LE(averages[2], averages[1]);
    // Rows that are all empty would satisfy both comparisons above.
    EXPECT_GT(averages[2], 0);
}

TEST(Visibility, ExampleMapHidesNoVisibleLeaf)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("example.map", dir.path());
    CheckVisibilityModes(dir, "example", 3000);
}

TEST(Visibility, GridMapHidesNoVisibleLeaf)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    ASSERT_TRUE(kze2e::GenerateGridMap(dir.path(), "grid", 4, 4));
    CheckVisibilityModes(dir, "grid", 10000);
}

TEST(Visibility, OpenMapHidesNoVisibleLeaf)
{
    // Most leaves of an open map see most others, so the flow goes deep and
    // passes many portals.
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    ASSERT_TRUE(kze2e::GenerateOpenMap(dir.path(), "open", 7, 3));
    CheckVisibilityModes(dir, "open", 10000);
}

TEST(Visibility, OutputDoesNotDependOnThreadCount)
{
    struct Case {
        const char* map;
        const char* mode;
    };
    const Case cases[] = {{"grid", "-full"}, {"open", ""}, {"open", "-full"}};
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    ASSERT_TRUE(kze2e::GenerateGridMap(dir.path(), "grid", 3, 3));
    ASSERT_TRUE(kze2e::GenerateOpenMap(dir.path(), "open", 7, 3));
    std::string why;
    std::map<std::string, std::vector<uint8_t>> levels;  // before kzvis
    for (const char* map : {"grid", "open"}) {
        auto runs = kze2e::Compile(dir.path(), map, {"kzcsg", "kzbsp"});
        ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
        levels[map] = kztest::ReadBytes(dir.file(std::string(map) + ".bsp"));
    }
    for (const Case& c : cases) {
        const std::string bsp = dir.file(std::string(c.map) + ".bsp");
        const std::vector<uint8_t>& level = levels[c.map];
        std::vector<uint8_t> first;
        // The single-threaded output is the reference that the runs with 6 and 15 threads must
        // match byte for byte.
        for (const char* threads : {"1", "6", "15"}) {
            // Without this the second run would start from a level that already holds visibility
            // data.
            kztest::WriteBytes(bsp, level);
            std::vector<std::string> args = {"-threads", threads};
            if (*c.mode)
                args.push_back(c.mode);
            auto runs = kze2e::Compile(dir.path(), c.map, {"kzvis"}, args);
            ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
            auto out = kztest::ReadBytes(bsp);
            if (first.empty())
                first = out;
            else
                EXPECT_TRUE(out == first) << c.map << " " << c.mode << " -threads " << threads;
        }
    }
}

}  // namespace
