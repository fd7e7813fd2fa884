// The shared tree queries against the structural checker's own walk on
// compiled levels: points on a lattice over each model's box, in every
// hull, and segments between those points compared with a fine stepping of
// the checker's point contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bspfile.h"
#include "bsptrace.h"
#include "e2e_util.h"
#include "levelcheck.h"
#include "levelvocab.h"
#include "messages.h"

using kztest::TempDir;

namespace {

typedef std::array<double, 3> Point;

// Lattice points spread over the box grown by 8 units, each coordinate an
// integer plus 5/16: exact in float, and never on the whole-unit planes of
// the compiled maps.
std::vector<Point> Lattice(const kztest::level::Model& m, int n)
{
    std::vector<Point> points;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++) {
                const int ijk[3] = {i, j, k};
                Point p;
                for (int a = 0; a < 3; a++) {
                    const double lo = m.mins[a] - 8, hi = m.maxs[a] + 8;
                    p[a] = std::floor(lo + (hi - lo) * (ijk[a] + 0.5) / n) + 0.3125;
                }
                points.push_back(p);
            }
    return points;
}

// What the trace of a segment should give, found by stepping along it: the
// outcome, the contents, and the interval of the segment parameter (0..1)
// where the leaf that ended it begins.
struct Stepped {
    trace_outcome_t outcome;
    int contents;
    double tlo, thi;
};

Stepped StepSegment(const kztest::LevelData& lv, int hull, int model, const Point& a, const Point& b, double step)
{
    double length = 0;
    for (int i = 0; i < 3; i++)
        length += (b[i] - a[i]) * (b[i] - a[i]);
    length = std::sqrt(length);
    const int steps = std::max(1, static_cast<int>(std::ceil(length / step)));
    int line = 0;
    double prev = 0;
    for (int s = 0; s <= steps; s++) {
        const double t = static_cast<double>(s) / steps;
        const double p[3] = {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
        const int c = kztest::PointContents(lv, hull, p, model);
        if (c == line) {
        } else if (c == kztest::kContentsSolid || (c != kztest::kContentsSky && line != 0)) {
            return {TRACE_BLOCKED, c, prev, t};
        } else if (c == kztest::kContentsSky) {
            return {TRACE_SKY, c, prev, t};
        } else {
            line = c;
        }
        prev = t;
    }
    return {TRACE_CLEAR, line, 1, 1};
}

// True when a point within 0.05 units of `point` has the contents.
bool Grazes(const kztest::LevelData& lv, int hull, int model, const float point[3], int contents)
{
    for (int i = 0; i < 27; i++) {
        const double p[3] = {point[0] + 0.05 * (i % 3 - 1), point[1] + 0.05 * (i / 3 % 3 - 1),
                             point[2] + 0.05 * (i / 9 - 1)};
        if (kztest::PointContents(lv, hull, p, model) == contents)
            return true;
    }
    return false;
}

std::string Describe(int hull, int model, const Point& a, const Point& b)
{
    char text[256];
    snprintf(text, sizeof text, "hull %d model %d (%g %g %g) -> (%g %g %g)", hull, model, a[0], a[1], a[2], b[0], b[1],
             b[2]);
    return text;
}

// Compares the shared queries with the checker on the level loaded into
// the tables (and read by the checker as `lv`); returns the disagreements.
std::vector<std::string> Compare(const kztest::LevelData& lv)
{
    std::vector<std::string> problems;
    auto add = [&](const std::string& p) {
        if (problems.size() < 20)
            problems.push_back(p);
    };
    for (int model = 0; model < static_cast<int>(lv.models.size()); model++) {
        const std::vector<Point> points = Lattice(lv.models[model], model == 0 ? 14 : 4);
        for (const Point& p : points) {
            const float fp[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
            const int leaf = kztest::PointInLeaf(lv, p.data(), model);
            if (LeafnumForPoint(fp, g_dmodels[model].headnode[0]) != leaf)
                add("leaf of " + Describe(0, model, p, p));
            for (int hull = 0; hull < NUM_HULLS; hull++)
                if (PointContentsOfHull(hull, fp, model) != kztest::PointContents(lv, hull, p.data(), model))
                    add("contents of " + Describe(hull, model, p, p));
        }
        // Segments between lattice points in a scattered order.
        const size_t n = points.size();
        const size_t segments = std::min<size_t>(n, model == 0 ? 300 : 20);
        for (int hull = 0; hull < NUM_HULLS; hull++) {
            for (size_t i = 0; i < segments; i++) {
                const Point& a = points[(i * 7919) % n];
                const Point& b = points[(i * 104729 + n / 2) % n];
                const float fa[3] = {static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2])};
                const float fb[3] = {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2])};
                const traceresult_t r = TraceSegment(hull, fa, fb, model);
                const Stepped want = StepSegment(lv, hull, model, a, b, 0.25);
                // A segment through an edge of a leaf, exactly, meets it in
                // the trace but between two steps in the stepping.
                if (r.outcome != TRACE_CLEAR && (r.outcome != want.outcome || r.contents != want.contents) &&
                    Grazes(lv, hull, model, r.point, r.contents))
                    continue;
                if (r.outcome != want.outcome || r.contents != want.contents) {
                    add("trace of " + Describe(hull, model, a, b) + ": outcome " + std::to_string(r.outcome) +
                        " contents " + std::to_string(r.contents) + ", stepping gives " +
                        std::to_string(want.outcome) + " " + std::to_string(want.contents));
                    continue;
                }
                if (r.outcome == TRACE_CLEAR)
                    continue;
                // The hit point lies on the segment where stepping saw the change.
                double dd = 0, dt = 0;
                for (int k = 0; k < 3; k++) {
                    dd += (b[k] - a[k]) * (b[k] - a[k]);
                    dt += (r.point[k] - a[k]) * (b[k] - a[k]);
                }
                const double t = dd > 0 ? dt / dd : 0;
                const double tolerance = 0.05 / std::sqrt(std::max(dd, 1.0));
                if (t < want.tlo - tolerance || t > want.thi + tolerance)
                    add("hit point of " + Describe(hull, model, a, b) + ": at " + std::to_string(t) +
                        ", stepping saw the change in " + std::to_string(want.tlo) + ".." +
                        std::to_string(want.thi));
            }
        }
    }
    return problems;
}

struct MapCase {
    const char* map;
    bool grid;
    const char* format;
    int size;
};

TEST(TreeQueriesOnCompiledLevels, AgreeWithTheCheckersWalk)
{
    KzThrowOnExit();
    if (!g_dtexdata)
        dtexdata_init();
    const MapCase cases[] = {
        {"example", false, "", 0},
        {"room_classic", false, "", 0},
        {"grid", true, "220", 5},
        {"gridc", true, "classic", 3},
    };
    for (const MapCase& c : cases) {
        TempDir dir;
        kze2e::WriteExampleArchives(dir.path());
        if (c.grid)
            ASSERT_TRUE(kze2e::GenerateGridMap(dir.path(), c.map, c.size, c.size, c.format));
        else
            kze2e::CopyExampleMap(std::string(c.map) + ".map", dir.path());
        auto runs = kze2e::Compile(dir.path(), c.map, {"kzcsg", "kzbsp"});
        std::string why;
        ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
        const std::string path = dir.file(std::string(c.map) + ".bsp");
        kztest::LevelData level;
        ASSERT_TRUE(kztest::ReadLevel(path, level, why)) << why;
        ASSERT_EQ(kztest::JoinProblems(kztest::CheckLevel(level)), "") << c.map;
        LoadBSPFile(path.c_str());
        EXPECT_EQ(kztest::JoinProblems(Compare(level)), "") << c.map;
    }
}

}  // namespace
