#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "vis.h"
#include "vistest.h"

using namespace vistest;

namespace {

// Four cells in a row whose windows alternate between the two sides: no
// straight line passes all three windows.
std::string ZigzagPortals()
{
    return PortalText(4, {{0, 1, 0, 64, 0, 16, 0, 64}, {1, 2, 0, 128, 48, 64, 0, 64}, {2, 3, 0, 192, 0, 16, 0, 64}});
}

std::vector<std::vector<bool>> AllRows(int n)
{
    std::vector<std::vector<bool>> rows;
    for (int i = 0; i < n; i++)
        rows.push_back(Row(i));
    return rows;
}

// Whether the segment from a to b stays inside the cells of the grid and
// passes every cell boundary inside a window, with a margin so that
// epsilon decisions of the flow do not matter. 0: blocked, 1: clear,
// -1: too close to an edge to tell.
int SightLine(const Grid& g, const float a[3], const float b[3])
{
    const float margin = 0.5f;
    struct Crossing {
        double t;
        int axis;
        int line;
    };
    std::vector<Crossing> crossings;
    for (int axis = 0; axis < 2; axis++) {
        int n = axis == 0 ? g.nx : g.ny;
        for (int k = 1; k < n; k++) {
            double pos = kCell * k;
            double da = a[axis] - pos, db = b[axis] - pos;
            if ((da < 0) == (db < 0))
                continue;
            crossings.push_back({da / (da - db), axis, k});
        }
    }
    std::sort(crossings.begin(), crossings.end(), [](const Crossing& x, const Crossing& y) { return x.t < y.t; });
    int ci = (int)(a[0] / kCell), cj = (int)(a[1] / kCell);
    for (size_t c = 0; c < crossings.size(); c++) {
        if (c + 1 < crossings.size() && crossings[c + 1].t - crossings[c].t < 1e-3)
            return -1;  // through a corner
        const Crossing& x = crossings[c];
        double p[3];
        for (int i = 0; i < 3; i++)
            p[i] = a[i] + x.t * (b[i] - a[i]);
        int ni = ci, nj = cj;
        if (x.axis == 0)
            ni = b[0] > a[0] ? ci + 1 : ci - 1;
        else
            nj = b[1] > a[1] ? cj + 1 : cj - 1;
        int lo = std::min(g.Cell(ci, cj), g.Cell(ni, nj)), hi = std::max(g.Cell(ci, cj), g.Cell(ni, nj));
        const Window* found = nullptr;
        for (const Window& w : g.windows)
            if (w.a == lo && w.b == hi && w.axis == x.axis)
                found = &w;
        if (!found)
            return 0;
        double u = p[1 - x.axis];
        double z = p[2];
        bool inside = u > found->u0 + margin && u < found->u1 - margin && z > found->z0 + margin &&
                      z < found->z1 - margin;
        bool outside = u < found->u0 - margin || u > found->u1 + margin || z < found->z0 - margin ||
                       z > found->z1 + margin;
        if (outside)
            return 0;
        if (!inside)
            return -1;
        ci = ni;
        cj = nj;
    }
    return 1;
}

}  // namespace

TEST(PortalFlow, ZigzagWindowsHideTheFarEnd)
{
    SetLevel(4);
    using R = std::vector<bool>;
    RunVis(ZigzagPortals(), kNormal);
    EXPECT_EQ(Row(0), (R{true, true, true, false}));
    EXPECT_EQ(Row(1), (R{true, true, true, true}));
    EXPECT_EQ(Row(2), (R{true, true, true, true}));
    EXPECT_EQ(Row(3), (R{false, true, true, true}));
    std::vector<std::vector<bool>> normal = AllRows(4);

    RunVis(ZigzagPortals(), kFull);
    EXPECT_EQ(AllRows(4), normal);

    // Fast mode keeps the coarse sets: everything lies in front.
    RunVis(ZigzagPortals(), kFast);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(RowCount(i), 4) << i;
    FreePortals();
}

TEST(PortalFlow, CountsOfBaseAndFlow)
{
    SetLevel(4);
    RunVis(ZigzagPortals(), kNormal);
    // Portal 0 leads from leaf 0 into leaf 1; the base pass lets it reach
    // leaves 1, 2 and 3, the flow only 1 and 2.
    EXPECT_EQ(g_portals[0].nummightsee, 3u);
    EXPECT_EQ(g_portals[0].numcansee, 2u);
    // Portal 1 leads back from leaf 1 into the dead end leaf 0: it sees only
    // its target leaf.
    EXPECT_EQ(g_portals[1].leaf, 0u);
    EXPECT_EQ(g_portals[1].nummightsee, 1u);
    EXPECT_EQ(g_portals[1].numcansee, 1u);
    for (int i = 0; i < 2 * g_numportals; i++) {
        const portal_t& p = g_portals[i];
        EXPECT_EQ(p.status.load(), stat_done);
        // The final set lies within the might-see set and holds the target.
        EXPECT_TRUE(TestBit(p.visbits, p.leaf));
        for (unsigned int l = 0; l < g_portalleafs; l++)
            if (TestBit(p.visbits, l)) {
                EXPECT_TRUE(TestBit(p.mightsee, l)) << "portal " << i << " leaf " << l;
            }
    }
    FreePortals();
}

TEST(PortalFlow, BaseVisibilityPlaneTests)
{
    // Three windows on the plane x = 64: leaf 0 into leaf 1, leaf 0 into
    // leaf 2, and leaf 3 into leaf 1. Portals lying in one plane never see
    // each other.
    std::string text = PortalText(4, {{0, 1, 0, 64, 0, 16, 0, 64},
                                      {0, 2, 0, 64, 32, 48, 0, 64},
                                      {3, 1, 0, 64, 50, 60, 0, 64}});
    SetLevel(4);
    RunVis(text, kFast);
    // Portal 0 (0 -> 1) sees neither the coplanar window into leaf 2 nor the
    // window of leaf 1 that lies on its own plane: only its target.
    EXPECT_EQ(g_portals[0].nummightsee, 1u);
    EXPECT_EQ(g_portals[2].nummightsee, 1u);
    EXPECT_EQ(RowCount(0), 3);  // itself and the two leaves behind its windows
    FreePortals();
}

TEST(PortalFlow, SightLinesThroughRandomGrids)
{
    // Visibility may never hide a leaf that a straight line reaches through
    // windows only; full mode never sees more than normal mode, normal never
    // more than fast.
    long long totals[3] = {0, 0, 0};
    for (unsigned seed = 1; seed <= 6; seed++) {
        Grid grid = RandomGrid(7, 6, seed);
        const int n = grid.nx * grid.ny;
        std::string text = PortalText(n, grid.windows);
        std::vector<std::vector<bool>> rows[3];
        for (Mode mode : {kFast, kNormal, kFull}) {
            SetLevel(n);
            RunVis(text, mode, 4);
            rows[mode] = AllRows(n);
            for (int i = 0; i < n; i++)
                totals[mode] += RowCount(i);
        }
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                if (rows[kFull][i][j]) {
                    EXPECT_TRUE(rows[kNormal][i][j]) << "seed " << seed << " " << i << "->" << j;
                }
                if (rows[kNormal][i][j]) {
                    EXPECT_TRUE(rows[kFast][i][j]) << "seed " << seed << " " << i << "->" << j;
                }
            }

        std::mt19937 rng(seed * 77);
        std::uniform_real_distribution<float> in(1, kCell - 1);
        std::uniform_int_distribution<int> cx(0, grid.nx - 1), cy(0, grid.ny - 1);
        int clear = 0;  // clear lines between different cells
        for (int k = 0; k < 40000; k++) {
            int ai = cx(rng), aj = cy(rng), bi = cx(rng), bj = cy(rng);
            float a[3] = {ai * kCell + in(rng), aj * kCell + in(rng), in(rng)};
            float b[3] = {bi * kCell + in(rng), bj * kCell + in(rng), in(rng)};
            if (SightLine(grid, a, b) != 1)
                continue;
            int from = grid.Cell(ai, aj), to = grid.Cell(bi, bj);
            clear += from != to;
            for (Mode mode : {kNormal, kFull})
                ASSERT_TRUE(rows[mode][from][to]) << "seed " << seed << " mode " << mode << ": " << from << " -> "
                                                   << to << " from (" << a[0] << " " << a[1] << " " << a[2]
                                                   << ") to (" << b[0] << " " << b[1] << " " << b[2] << ")";
        }
        EXPECT_GT(clear, 200) << "seed " << seed;
    }
    EXPECT_LE(totals[kFull], totals[kNormal]);
    EXPECT_LT(totals[kNormal], totals[kFast]);
    FreePortals();
}

TEST(PortalFlow, SameRowsWhateverTheThreadCount)
{
    Grid grid = RandomGrid(10, 8, 99, 0.8);
    const int n = grid.nx * grid.ny;
    std::string text = PortalText(n, grid.windows);
    for (Mode mode : {kNormal, kFull}) {
        std::vector<uint8_t> first;
        for (int threads : {1, 2, 7, 16}) {
            SetLevel(n);
            RunVis(text, mode, threads);
            if (first.empty())
                first = Output();
            else
                EXPECT_EQ(Output(), first) << "mode " << mode << ", " << threads << " threads";
        }
    }
    FreePortals();
}

TEST(PortalFlow, VerboseLinesInItemOrderWhateverTheThreadCount)
{
    // Both passes print one verbose line per portal: the base pass in portal
    // order, the flow in its pick order, as one thread prints them.
    Grid grid = RandomGrid(12, 10, 7, 0.9);
    const int n = grid.nx * grid.ny;
    const std::string text = PortalText(n, grid.windows);
    const bool verbose = g_verbose;
    g_verbose = true;
    std::string first;
    for (int threads : {1, 3, 16}) {
        SetLevel(n);
        std::string out = RunVis(text, kNormal, threads);
        // Timing lines and the progress display (standard output only)
        // differ from run to run.
        for (size_t at; (at = out.find("%...")) != std::string::npos;) {
            size_t from = at;
            while (from > 0 && isdigit((unsigned char)out[from - 1]))
                from--;
            out.erase(from, at + 4 - from);
        }
        std::string masked;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.find("seconds") == std::string::npos)
                masked += line + "\n";
        if (first.empty()) {
            first = masked;
            int base = 0, flow = 0, last = -1;
            for (std::istringstream again(masked); std::getline(again, out);) {
                int portal = -1, count = 0;
                if (sscanf(out.c_str(), "portal:%d  nummightsee:%d", &portal, &count) == 2) {
                    EXPECT_EQ(portal, last + 1) << out;
                    last = portal;
                    base++;
                } else if (out.find("cansee:") != std::string::npos) {
                    flow++;
                }
            }
            EXPECT_EQ(base, 2 * g_numportals);
            EXPECT_EQ(flow, 2 * g_numportals);
        } else {
            EXPECT_TRUE(masked == first) << threads << " threads";
        }
    }
    g_verbose = verbose;
    FreePortals();
}

TEST(PortalFlow, ClipsOverTheFixedPointLimitKeepTheLargerPolygon)
{
    // Leaf 0 looks through a square, then a 40-sided opening, onto a large
    // 40-sided opening: the separators of the two first cut the third into
    // more points than a clipped polygon holds, so that clip is skipped.
    auto circle = [](int a, int b, float x, float radius, int n) {
        std::string s = std::to_string(n) + " " + std::to_string(a) + " " + std::to_string(b) + " ";
        for (int i = 0; i < n; i++) {
            double t = 6.283185307179586 * (i + 0.5) / n;
            s += "(";
            s += std::to_string(x) + " " + std::to_string(32 + radius * std::cos(t)) + " " +
                 std::to_string(32 + radius * std::sin(t)) + ") ";
        }
        return s + "\n";
    };
    std::string text = "4\n3\n1\n1\n1\n1\n4 0 1 (64 0 0) (64 64 0) (64 64 64) (64 0 64)\n" + circle(1, 2, 128, 30, 40) +
                       circle(2, 3, 192, 400, 40);
    SetLevel(4);
    std::string out = RunVis(text, kNormal);
    EXPECT_NE(out.find("ChopWinding : rejected"), std::string::npos) << out;
    // The unclipped opening still lets leaf 0 see leaf 3.
    EXPECT_TRUE(Row(0)[3]);
    FreePortals();
}
