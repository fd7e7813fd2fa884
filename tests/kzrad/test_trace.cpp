// TestLine, the point-in-leaf walks and the search for a point in the
// world, on the hand-made world of worldfixture.h; damaged trees.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "worldfixture.h"

namespace {

using V = std::array<float, 3>;

// Tests here overwrite the global tables (`tnodes`, `g_dnodes`, `g_dleafs`), so the world is
// rebuilt before each one. `BuildWorld` has to come first, because tracing is prepared from the
// tables it fills.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        worldtest::BuildWorld();
        kztest::Capture([] { worldtest::PrepareTracing(); });
    }
};

// The expected value is an outcome, not the contents at the end point. CONTENTS_EMPTY means the
// segment stayed in one kind of open contents, so water to water gives it too. CONTENTS_SOLID also
// stands for a change of kind, such as empty into water.
TEST_F(Trace, SegmentsOfEachKind)
{
    struct Case {
        const char* what;
        V start, stop;
        int expect;
        bool hit;
        V skyhit;
    };
    // Where a segment could meet both sky and solid, the nearer one decides. From (30,0,0) to
    // (70,0,200) the plane z = 64 is crossed at t = 0.32, where x = 42.8, well before x = 64 at t
    // = 0.85. Towards (100,0,100) x = 64 comes first, at t = 0.49 against 0.64, so the answer is
    // solid.
    const Case cases[] = {
        {"inside one empty leaf", {10, 0, 0}, {50, 5, 10}, CONTENTS_EMPTY, false, {}},
        {"ends inside solid", {10, 0, 0}, {70, 0, 0}, CONTENTS_SOLID, false, {}},
        {"starts inside solid", {100, 0, 0}, {10, 0, 0}, CONTENTS_SOLID, false, {}},
        {"empty into water", {10, 0, 0}, {-10, 0, 0}, CONTENTS_SOLID, false, {}},
        {"water staying water", {-10, 0, 0}, {-50, 0, 90}, CONTENTS_EMPTY, false, {}},
        {"into the sky", {10, 0, 0}, {10, 0, 100}, CONTENTS_SKY, true, {10, 0, 64}},
        {"starting in the sky", {10, 0, 100}, {10, 0, 10}, CONTENTS_SKY, true, {10, 0, 100}},
        {"sky before solid", {30, 0, 0}, {70, 0, 200}, CONTENTS_SKY, true, {42.8f, 0, 64}},
        {"solid before sky", {30, 0, 0}, {100, 0, 100}, CONTENTS_SOLID, false, {}},
        // Within 0.04 of a plane along its whole length: both sides traced.
        {"in the sky plane", {10, 0, 64}, {50, 0, 64.03f}, CONTENTS_SKY, true, {10, 0, 64}},
        {"in the solid wall's plane", {64, 0, 10}, {64.03f, 0, 50}, CONTENTS_SOLID, false, {}},
        {"in the plane between empty and water", {0, 0, 10}, {0, 0, 50}, CONTENTS_SOLID, false, {}},
        // 0.03 off the plane on the sky side: beyond 0.02, the front only.
        {"just above the sky plane", {10, 0, 64.03f}, {50, 0, 64.03f}, CONTENTS_SKY, true, {10, 0, 64.03f}},
        {"just below the sky plane", {10, 0, 63.97f}, {50, 0, 63.97f}, CONTENTS_EMPTY, false, {}},
    };
    for (const Case& c : cases) {
        float hit[3] = {-1, -1, -1};
        EXPECT_EQ(TestLine(c.start.data(), c.stop.data(), hit), c.expect) << c.what;
        // The sky-hit point is compared just for sky outcomes; the empty `skyhit` in the other
        // rows is a filler, not an expectation.
        if (c.hit) {
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(hit[k], c.skyhit[k], 1e-3) << c.what << " axis " << k;
        }
        // The sky-hit point is optional.
        EXPECT_EQ(TestLine(c.start.data(), c.stop.data()), c.expect) << c.what;
    }
}

// A walk deeper than the stack's room in place: 300 nested planes x = 400 - i,
// each node's back child the next node, its front empty but for node 250's
// (sky). The segment from x = 0 meets the sky where it leaves node 250's back
// side, after the frames of the 49 deeper nodes are taken off the stack.
TEST_F(Trace, DeepTreesKeepTheirWalkOrder)
{
    const int depth = 300;
    // Replaces the fixture's tree with a hand-made chain, bypassing `MakeTnodes`. Plane distances
    // run from 400 at the root down to 101 at node 299, so x = 0 lies behind them all and the walk
    // descends the whole chain before it reaches a leaf.
    tnodes.assign((size_t)depth, tnode_t{});
    for (int i = 0; i < depth; i++) {
        tnode_t& t = tnodes[(size_t)i];
        t.type = 0;
        t.normal[0] = 1;
        t.dist = (float)(400 - i);
        t.children[0] = i == 250 ? CONTENTS_SKY : CONTENTS_EMPTY;
        t.children[1] = i + 1 < depth ? i + 1 : CONTENTS_EMPTY;
    }
    const V start = {0, 0, 0}, stop = {1000, 0, 0};
    float hit[3] = {-1, -1, -1};
    EXPECT_EQ(TestLine(start.data(), stop.data(), hit), CONTENTS_SKY);
    // Node 250 has its plane at 400 - 250 = 150. Its front leaf is the slab from x = 150 to 151,
    // so that is where the segment enters the sky.
    EXPECT_NEAR(hit[0], 150, 1e-3);
    // The deepest leaf solid: the walk ends there, first.
    tnodes.back().children[1] = CONTENTS_SOLID;
    // The start point lies in the deepest leaf, below x = 101, so solid there must win over the
    // sky further along.
    EXPECT_EQ(TestLine(start.data(), stop.data(), hit), CONTENTS_SOLID);
}

TEST_F(Trace, NodesInPreOrderWithContentsAsLeaves)
{
    // Four planes make four nodes. Non-negative children are indices into `tnodes`, while negative
    // ones are contents values taken from the leaf, so no leaf look-up remains during a trace.
    ASSERT_EQ(tnodes.size(), 4u);
    // Root, its front subtree (x=64 then z=64), then the back (x=-64).
    EXPECT_EQ(tnodes[0].children[0], 1);
    EXPECT_EQ(tnodes[0].children[1], 3);
    EXPECT_EQ(tnodes[1].children[0], CONTENTS_SOLID);
    EXPECT_EQ(tnodes[1].children[1], 2);
    EXPECT_EQ(tnodes[2].children[0], CONTENTS_SKY);
    EXPECT_EQ(tnodes[2].children[1], CONTENTS_EMPTY);
    EXPECT_EQ(tnodes[3].children[0], CONTENTS_WATER);
    EXPECT_EQ(tnodes[3].dist, -64);
    // The node storage must start on a 32-byte boundary; a change of container or allocator has to
    // keep this.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tnodes.data()) % 32, 0u);
}

// Each row breaks one link or value in the lumps, and `MakeTnodes` must stop with a message naming
// that fault instead of looping or reading past a table.
TEST_F(Trace, DamagedTreesEndTheRunWithAMessage)
{
    struct Case {
        const char* what;
        void (*damage)();
        const char* message;
    };
    // Node 3 already hangs below the root's other side, so linking it under node 2 as well reaches
    // it twice without forming a loop. A negative child c names leaf -1 - c, so -100 asks for leaf
    // 99.
    const Case cases[] = {
        {"a loop back to the root", [] { g_dnodes[3].children[1] = 0; }, "reached twice"},
        {"a shared subtree", [] { g_dnodes[2].children[0] = 3; }, "reached twice"},
        {"a child past the table", [] { g_dnodes[1].children[1] = 40; }, "outside the nodes lump"},
        {"a leaf past the table", [] { g_dnodes[3].children[0] = -100; }, "outside the leafs lump"},
        {"a leaf without contents", [] { g_dleafs[2].contents = 0; }, "not a contents value"},
        {"a plane past the table", [] { g_dnodes[2].planenum = 99; }, "plane 99"},
    };
    for (const Case& c : cases) {
        // Rebuilding clears the damage of the previous row; otherwise an earlier fault could end
        // the run before the one under test.
        worldtest::BuildWorld();
        c.damage();
        const std::string out = kztest::ExpectExit([] { MakeTnodes(&g_dmodels[0]); });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
}

// `PointInLeaf` puts a point lying exactly on a plane on its front side. `PointInLeaf_Worst` also
// looks across planes close by, at 0.1 units but not at 0.2, and prefers solid to sky and sky to
// empty.
TEST_F(Trace, PointInLeafSidesAndTheWorstLeafNearPlanes)
{
    struct Case {
        const char* what;
        V point;
        int leaf;   // PointInLeaf
        int worst;  // PointInLeaf_Worst
    };
    // Leaf 1 is the open room, 2 the sky, 3 the water and 4 the solid beyond x = 64. Near the
    // border of empty and water neither leaf is chosen: the worst answer is leaf 0.
    const Case cases[] = {
        {"open room", {30, 0, 10}, 1, 1},
        {"on the plane between solid and sky", {64, 0, 100}, 4, 4},
        {"0.1 from solid on the empty side", {63.9f, 0, 10}, 1, 4},
        {"0.2 from solid on the empty side", {63.8f, 0, 10}, 1, 1},
        {"on the plane between sky and empty", {30, 0, 64}, 2, 2},
        {"0.1 below the sky", {30, 0, 63.9f}, 1, 2},
        {"between empty and water", {0.05f, 0, 10}, 1, 0},
        {"in the water", {-30, 0, 10}, 3, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PointInLeaf(c.point.data()) - g_dleafs, c.leaf) << c.what;
        EXPECT_EQ(PointInLeaf_Worst(c.point.data()) - g_dleafs, c.worst) << c.what;
    }
}

// The start is first brought to the given height above the plane, then points around it are tried
// at growing distances. The point is changed in place on success and must read as it did at the
// start on failure.
TEST_F(Trace, HuntForWorldFindsTheNearestOpenPoint)
{
    const dplane_t floor = {{0, 0, 1}, 0, PLANE_Z};
    const float none[3] = {0, 0, 0};
    struct Case {
        const char* what;
        V start;
        int size;
        float scale;
        bool found;
        V result;
    };
    // From x = 64.1 with a scale of 0.2, one step reaches 63.9, still within 0.1 of the wall and
    // so judged solid; the second reaches 63.7, which is open. From x = 100 four rings of 0.2
    // cannot get near the room. A size of 0 fails even for a valid start.
    const Case cases[] = {
        {"valid start, moved to the height", {30, 0, 7}, 4, 0.2f, true, {30, 0, 0.5f}},
        {"inside the wall, moved out by the rings", {64.1f, 0, 3}, 4, 0.2f, true, {63.7f, 0, 0.5f}},
        {"too deep in the wall for the rings", {100, 0, 0}, 4, 0.2f, false, {100, 0, 0}},
        {"no rings", {30, 0, 7}, 0, 0.2f, false, {30, 0, 7}},
        {"between empty and water is nowhere", {0, 0, 0}, 1, 0.2f, false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // A copy, because the search writes through the pointer and the row's start must stay
        // unchanged.
        V p = c.start;
        bspleaf_t* leaf = HuntForWorld(p.data(), none, &floor, c.size, c.scale, 0.5f);
        EXPECT_EQ(leaf != nullptr, c.found) << c.what;
        if (leaf) {
            EXPECT_EQ(leaf - g_dleafs, 1) << c.what;
        }
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p[k], c.result[k], 1e-4) << c.what << " axis " << k;
    }
    // The plane offset moves the work plane: a model 10 units up.
    const float up[3] = {0, 0, 10};
    V p = {30, 0, 0};
    // The work plane lies at 0 + 10 and the height adds 0.5, giving z = 10.5. With a scale of 0
    // the rings have no width, so the start itself must be valid.
    ASSERT_NE(HuntForWorld(p.data(), up, &floor, 1, 0, 0.5f), nullptr);
    EXPECT_NEAR(p[2], 10.5f, 1e-5);
}

// `backplanes` runs parallel to `g_dplanes`: the same index gives the same plane with normal and
// distance negated, so x = 64 facing +x becomes normal -1, distance -64.
TEST_F(Trace, BackPlanesAndFacePlanes)
{
    ASSERT_EQ((int)backplanes.size(), g_numplanes);
    EXPECT_EQ(backplanes[1].normal[0], -1);
    EXPECT_EQ(backplanes[1].dist, -64);
    dface_t face = {};
    face.planenum = 1;
    face.side = 1;
    // Addresses are compared, not values: `side` selects which of the two tables the result points
    // into, and no copy is made.
    EXPECT_EQ(getPlaneFromFace(&face), &backplanes[1]);
    face.side = 0;
    EXPECT_EQ(getPlaneFromFace(&face), &g_dplanes[1]);
    const std::string out = kztest::ExpectExit([] { getPlaneFromFace(nullptr); });
    EXPECT_NE(out.find("getPlaneFromFace() face was NULL"), std::string::npos);
}

}  // namespace
