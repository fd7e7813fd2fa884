#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bsp_fixture.h"
#include "bsptrace.h"
#include "levelvocab.h"

using bsptest::ClearLevel;
using bsptest::ExpectExit;

namespace {

constexpr int kEmpty = CONTENTS_EMPTY, kSolid = CONTENTS_SOLID, kWater = CONTENTS_WATER, kSky = CONTENTS_SKY;

// A small world. Drawing tree:
//   node 0: x = 0;   front node 1, back leaf 1 (solid)
//   node 1: z = 100; front leaf 3 (sky), back node 2
//   node 2: x = 50;  front leaf 4 (water), back leaf 2 (empty)
// so x < 0 is solid, z >= 100 sky, 0 <= x < 50 empty and x >= 50 water.
// Hull 1: one clipnode on x = 0, empty in front, solid behind.
void SmallWorld()
{
    ClearLevel();
    g_numplanes = 3;
    g_dplanes[0] = dplane_t{{1, 0, 0}, 0, 0};
    g_dplanes[1] = dplane_t{{0, 0, 1}, 100, 2};
    g_dplanes[2] = dplane_t{{1, 0, 0}, 50, 0};
    g_numnodes = 3;
    g_dnodes[0] = bspnode_t{0, {1, -2}, {0, 0, 0}, {0, 0, 0}, 0, 0};
    g_dnodes[1] = bspnode_t{1, {-4, 2}, {0, 0, 0}, {0, 0, 0}, 0, 0};
    g_dnodes[2] = bspnode_t{2, {-5, -3}, {0, 0, 0}, {0, 0, 0}, 0, 0};
    g_numleafs = 5;
    const int contents[5] = {kSolid, kSolid, kEmpty, kSky, kWater};
    for (int i = 0; i < 5; i++) {
        memset(&g_dleafs[i], 0, sizeof g_dleafs[i]);
        g_dleafs[i].contents = contents[i];
    }
    g_numclipnodes = 1;
    g_dclipnodes[0] = dclipnode_t{0, {kEmpty, kSolid}};
    g_nummodels = 1;
    g_dmodels[0].headnode[0] = 0;
    g_dmodels[0].headnode[1] = 0;
    g_dmodels[0].headnode[2] = kSolid;  // a hull without nodes
    g_dmodels[0].headnode[3] = 0;
}

struct V {
    float x, y, z;
};

TEST(TreeQueries, PointInLeafAndContents)
{
    SmallWorld();
    struct Case {
        V p;
        int leaf, hull0, hull1, hull2;
    };
    const Case cases[] = {
        {{10, 0, 10}, 2, kEmpty, kEmpty, kSolid},
        {{-10, 0, 10}, 1, kSolid, kSolid, kSolid},
        {{60, 0, 10}, 4, kWater, kEmpty, kSolid},
        {{10, 0, 150}, 3, kSky, kEmpty, kSolid},
        // On a plane: the front side.
        {{0, 0, 10}, 2, kEmpty, kEmpty, kSolid},
        {{50, 0, 100}, 3, kSky, kEmpty, kSolid},
    };
    for (const Case& c : cases) {
        const float p[3] = {c.p.x, c.p.y, c.p.z};
        EXPECT_EQ(LeafnumForPoint(p), c.leaf) << c.p.x << " " << c.p.z;
        EXPECT_EQ(PointContentsOfHull(0, p), c.hull0) << c.p.x << " " << c.p.z;
        EXPECT_EQ(PointContentsOfHull(1, p), c.hull1) << c.p.x << " " << c.p.z;
        EXPECT_EQ(PointContentsOfHull(2, p), c.hull2) << c.p.x << " " << c.p.z;
    }
    // A head node of another subtree.
    const float p[3] = {60, 0, 10};
    EXPECT_EQ(LeafnumForPoint(p, 2), 4);
    EXPECT_EQ(LeafnumForPoint(p, -3), 2);  // a head that is a leaf
}

TEST(TreeQueries, NearWalkMergesBothSidesBottomUpFrontFirst)
{
    SmallWorld();
    std::vector<std::pair<int, int>> merges;
    // The worst of two leaves: solid (or leaf 0) first, then sky.
    auto worst = [&](int a, int b) {
        merges.emplace_back(a, b);
        auto bad = [](int l) { return l == 0 || g_dleafs[l].contents == kSolid; };
        if (bad(a))
            return a;
        if (bad(b))
            return b;
        if (g_dleafs[a].contents == kSky)
            return a;
        if (g_dleafs[b].contents == kSky)
            return b;
        return g_dleafs[a].contents == g_dleafs[b].contents ? a : 0;
    };
    struct Case {
        V p;
        int leaf;
        std::vector<std::pair<int, int>> merges;
    };
    const Case cases[] = {
        {{0.1f, 0, 10}, 1, {{2, 1}}},     // near the wall: solid
        {{0.2f, 0, 10}, 2, {}},           // beyond the epsilon: only the room
        {{-0.1f, 0, 10}, 1, {{2, 1}}},
        {{10, 0, 99.9f}, 3, {{3, 2}}},    // under the sky: sky
        {{49.9f, 0, 10}, 0, {{4, 2}}},    // water beside empty: outside
        // Near both planes: the back subtree of node 1 merges first.
        {{50.05f, 0, 99.95f}, 0, {{4, 2}, {3, 0}}},
    };
    for (const Case& c : cases) {
        merges.clear();
        const float p[3] = {c.p.x, c.p.y, c.p.z};
        EXPECT_EQ(LeafnumForPointNear(p, 0.12, worst), c.leaf) << c.p.x << " " << c.p.z;
        EXPECT_EQ(merges, c.merges) << c.p.x << " " << c.p.z;
    }
}

TEST(TreeQueries, TraceOutcomesAndHitPoints)
{
    SmallWorld();
    struct Case {
        const char* what;
        int hull;
        V start, stop;
        trace_outcome_t outcome;
        int contents;
        V point;  // the hit point (the stop when clear)
    };
    const Case cases[] = {
        {"inside the room", 0, {10, 0, 10}, {40, 5, 10}, TRACE_CLEAR, kEmpty, {40, 5, 10}},
        {"into the wall", 0, {10, 0, 10}, {-10, 0, 10}, TRACE_BLOCKED, kSolid, {0, 0, 10}},
        {"from the room into water", 0, {10, 0, 10}, {60, 0, 10}, TRACE_BLOCKED, kWater, {50, 0, 10}},
        {"in water all along", 0, {60, 0, 10}, {70, 0, 20}, TRACE_CLEAR, kWater, {70, 0, 20}},
        {"up into the sky", 0, {10, 0, 10}, {10, 0, 150}, TRACE_SKY, kSky, {10, 0, 100}},
        {"starting in the sky", 0, {10, 0, 150}, {10, 0, 10}, TRACE_SKY, kSky, {10, 0, 150}},
        {"the wall before the sky", 0, {10, 0, 10}, {-30, 0, 150}, TRACE_BLOCKED, kSolid, {0, 0, 45}},
        // Not beyond 0.02 on one side and within 0.04 of the wall plane at
        // both ends: both sides are traced.
        {"along the wall, in front", 0, {0.01f, -10, 10}, {0.01f, 10, 10}, TRACE_BLOCKED, kSolid, {0.01f, -10, 10}},
        {"along the wall, behind", 0, {-0.01f, -10, 10}, {-0.01f, 10, 10}, TRACE_BLOCKED, kSolid,
         {-0.01f, -10, 10}},
        {"slanting along the wall", 0, {0.035f, -10, 10}, {0.015f, 10, 10}, TRACE_BLOCKED, kSolid,
         {0.035f, -10, 10}},
        {"beside the wall", 0, {0.03f, -10, 10}, {0.03f, 10, 10}, TRACE_CLEAR, kEmpty, {0.03f, 10, 10}},
        // Along the sky plane: sky on the front side, the room behind.
        {"under the sky", 0, {10, 0, 100.01f}, {40, 0, 100.01f}, TRACE_SKY, kSky, {10, 0, 100.01f}},
        {"under the sky into water", 0, {10, 0, 100.01f}, {60, 0, 100.01f}, TRACE_BLOCKED, kWater,
         {50, 0, 100.01f}},
        {"just under the sky", 0, {10, 0, 99.97f}, {40, 0, 99.97f}, TRACE_CLEAR, kEmpty, {40, 0, 99.97f}},
        // A clip hull.
        {"hull 1 into the wall", 1, {10, 0, 10}, {-10, 0, 10}, TRACE_BLOCKED, kSolid, {0, 0, 10}},
        {"hull 1 through water", 1, {10, 0, 10}, {60, 0, 150}, TRACE_CLEAR, kEmpty, {60, 0, 150}},
        {"hull 2 without nodes", 2, {10, 0, 10}, {60, 0, 150}, TRACE_BLOCKED, kSolid, {10, 0, 10}},
    };
    for (const Case& c : cases) {
        const float start[3] = {c.start.x, c.start.y, c.start.z};
        const float stop[3] = {c.stop.x, c.stop.y, c.stop.z};
        const traceresult_t r = TraceSegment(c.hull, start, stop);
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.contents, c.contents) << c.what;
        EXPECT_NEAR(r.point[0], c.point.x, 1e-4) << c.what;
        EXPECT_NEAR(r.point[1], c.point.y, 1e-4) << c.what;
        EXPECT_NEAR(r.point[2], c.point.z, 1e-4) << c.what;
    }
    // The leaf that ended a drawing-tree trace.
    const float start[3] = {10, 0, 10}, stop[3] = {60, 0, 10};
    EXPECT_EQ(TraceSegment(0, start, stop).leaf, 4);
    EXPECT_EQ(TraceSegment(1, start, stop).leaf, -1);
}

// Every query on a damaged tree ends the run with a message that names the
// lump and the record, however the tree is damaged.
TEST(TreeQueries, DamagedTreesEndTheRunWithTheRecord)
{
    const float p[3] = {10, 0, 10}, q[3] = {60, 0, 10};
    // Runs along the wall plane, so the trace walks both sides of node 0.
    const float a[3] = {0, -10, 10}, b[3] = {0, 10, 10};
    auto worst = [](int l, int) { return l; };
    struct Case {
        const char* what;
        void (*damage)();
        std::function<void()> query;
        const char* message;
    };
    const Case cases[] = {
        {"a loop, point", [] { g_dnodes[2].children[1] = 0; }, [&] { LeafnumForPoint(p); },
         "node 0 of the nodes lump: the tree walk met more nodes than the lump holds (3): the tree has a loop"},
        {"a loop, near walk", [] { g_dnodes[2].children[1] = 0; }, [&] { LeafnumForPointNear(p, 0.1, worst); },
         "node 0 of the nodes lump: the tree walk met more nodes than the lump holds (3)"},
        {"a loop, trace", [] { g_dnodes[2].children[1] = 0; }, [&] { TraceSegment(0, p, q); },
         "node 0 of the nodes lump: the tree walk met more nodes than the lump holds (3)"},
        // Both children of every node are one node: no loop, but a trace in
        // the planes would meet it again and again.
        {"a shared subtree, trace",
         [] {
             g_dnodes[0].children[1] = 1;
             g_dnodes[1] = bspnode_t{0, {2, 2}, {0, 0, 0}, {0, 0, 0}, 0, 0};
             g_dnodes[2] = bspnode_t{0, {-3, -3}, {0, 0, 0}, {0, 0, 0}, 0, 0};
         },
         [&] { TraceSegment(0, a, b); }, "of the nodes lump: the tree walk met more nodes than the lump holds (3)"},
        {"a loop, clip hull", [] { g_dclipnodes[0].children[0] = 0; }, [&] { PointContentsOfHull(1, p); },
         "clipnode 0 of the clipnodes lump: the tree walk met more clipnodes than the lump holds (1)"},
        {"a loop, clip trace", [] { g_dclipnodes[0].children[0] = 0; }, [&] { TraceSegment(1, p, q); },
         "clipnode 0 of the clipnodes lump: the tree walk met more clipnodes than the lump holds (1)"},
        {"a child past the nodes", [] { g_dnodes[1].children[1] = 3; }, [&] { TraceSegment(0, p, q); },
         "node 1 of the nodes lump: child 3 outside 0..2"},
        {"a back child past the nodes, in the plane", [] { g_dnodes[0].children[1] = 9; },
         [&] { TraceSegment(0, a, b); }, "node 0 of the nodes lump: child 9 outside 0..2"},
        {"a leaf past the leafs", [] { g_dnodes[2].children[0] = -6; }, [&] { LeafnumForPoint(q); },
         "node 2 of the nodes lump: leaf 5 outside 0..4"},
        {"a plane past the planes", [] { g_dclipnodes[0].planenum = 3; }, [&] { TraceSegment(1, p, q); },
         "clipnode 0 of the clipnodes lump: plane 3 outside 0..2"},
        {"a head node past the clipnodes", [] { g_dmodels[0].headnode[3] = 1; }, [&] { PointContentsOfHull(3, p); },
         "tree walk: head clipnode 1 outside the clipnodes lump (0..0)"},
        {"a head leaf past the leafs", [] { g_dmodels[0].headnode[0] = -6; }, [&] { TraceSegment(0, p, q); },
         "tree walk: head leaf 5 outside the leafs lump (0..4)"},
        {"no nodes", [] { g_numnodes = 0; }, [&] { PointContentsOfHull(0, p); },
         "tree walk: head node 0, but the nodes lump is empty"},
        {"a model past the models", [] {}, [&] { PointContentsOfHull(0, p, 1); }, "model 1 outside the models lump (0..0)"},
        {"a hull past the hulls", [] {}, [&] { TraceSegment(4, p, q); }, "hull 4 outside 0..3"},
    };
    for (const Case& c : cases) {
        SmallWorld();
        c.damage();
        const std::string out = ExpectExit(c.query);
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
}

}  // namespace
