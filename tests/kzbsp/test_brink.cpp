// Brink smoothing of clip hulls: the cell complex of a clip tree, the brinks
// of its finite edges, their analysis and the rewritten clipnodes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KZ_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_TEST_LSAN 1
#endif
#endif
#ifdef KZ_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "brink.h"
#include "levelcheck.h"
#include "testutil.h"
#include "treeworld.h"

using namespace treeworld;

namespace {

class BrinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzThrowOnExit();
        ResetMessagesForTest();
        ResetWorld();
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        g_noclipnodemerge = false;
        g_brink_alloc_budget = -1;
        count_mergedclipnodes = 0;
    }
    void TearDown() override
    {
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        g_noclipnodemerge = false;
        g_brink_alloc_budget = -1;
        ResetWorld();
        ResetMessagesForTest();
    }
    int Plane(double nx, double ny, double nz, double dist)
    {
        double n[3] = {nx, ny, nz};
        VectorNormalize(n);
        return NewPlane(n, dist);
    }
};

dclipnode_t Node(int planenum, int front, int back)
{
    dclipnode_t c = {};
    c.planenum = planenum;
    c.children[0] = (int16_t)front;
    c.children[1] = (int16_t)back;
    return c;
}

// Contents at a point, the way the engine walks clipnodes.
int PointContents(const std::vector<dclipnode_t>& nodes, int head, const double p[3])
{
    int n = head;
    while (n >= 0) {
        const plane_t& pl = g_mapplanes[nodes[(size_t)n].planenum];
        const double d = DotProduct(p, pl.normal) - pl.dist;
        n = nodes[(size_t)n].children[d < 0 ? 1 : 0];
    }
    return n;
}

// Rewrites one tree at a level into a fresh table; false when it did not fit.
bool Rewrite(bbrinkinfo_s* info, int level, std::vector<dclipnode_t>& out, int& head, int limit = 32768)
{
    out.assign(32768, dclipnode_t{});
    int count = 0;
    if (!FixBrinks(info, level, head, out.data(), limit, 0, count))
        return false;
    out.resize((size_t)count);
    return true;
}

TEST_F(BrinkTest, SingleLeafKeepsTheCubeAndHasNoBrinks)
{
    bbrinkinfo_s info = {};
    ExpandClipnodes(&info, nullptr, 0, CONTENTS_SOLID);
    ASSERT_EQ(info.numclipnodes, 1);
    EXPECT_TRUE(info.clipnodes[0].isleaf);
    BuildTreeCells(&info);
    EXPECT_EQ(info.numobjects, 8 + 12 + 6 + 2);  // points, edges, faces, two cells
    CollectBrinks(&info);
    EXPECT_EQ(info.brink_count, 0);
    delete[] info.brinks;
    DeleteTreeCells(&info);
    EXPECT_EQ(info.numobjects, 0);
    DeleteClipnodes(&info);
}

TEST_F(BrinkTest, OnePlaneSplitsTheCubeWithoutFiniteEdges)
{
    const int pz = Plane(0, 0, 1, 10);
    const std::vector<dclipnode_t> nodes = {Node(pz, CONTENTS_EMPTY, CONTENTS_SOLID)};
    bbrinkinfo_s info = {};
    ExpandClipnodes(&info, nodes.data(), 1, 0);
    BuildTreeCells(&info);
    // Four cube edges cut (four points, eight pieces), four side faces cut
    // into halves joined by a new edge, one dividing face, two cells and the
    // outside cell.
    EXPECT_EQ(info.numobjects, (8 + 4) + (12 - 4 + 8 + 4) + (6 - 4 + 8 + 1) + 3);
    CollectBrinks(&info);
    EXPECT_EQ(info.brink_count, 0);
    // Each cell is a box: its points lie on its side of the plane.
    for (int c = 1; c <= 2; c++) {
        const btreeleaf_s* cell = info.clipnodes[c].treeleaf;
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->faces.size(), 6u);
        for (const btreeface_r& fr : cell->faces)
            for (const btreeedge_r& er : fr.f->edges)
                for (int s = 0; s < 2; s++) {
                    const double z = er.e->points[s]->v[2];
                    if (c == 1)
                        EXPECT_GE(z, 10);
                    else
                        EXPECT_LE(z, 10);
                }
    }
    delete[] info.brinks;
    DeleteTreeCells(&info);
    EXPECT_EQ(info.numobjects, 0);
    DeleteClipnodes(&info);
}

TEST_F(BrinkTest, SecondPlaneMakesABrinkOfBothPlanes)
{
    const int pz = Plane(0, 0, 1, 0);
    const int px = Plane(1, 1, 0, 0);  // not parallel, not perpendicular
    const std::vector<dclipnode_t> nodes = {Node(pz, 1, CONTENTS_SOLID), Node(px, CONTENTS_EMPTY, CONTENTS_SOLID)};
    bbrinkinfo_s info = {};
    ExpandClipnodes(&info, nodes.data(), 2, 0);
    BuildTreeCells(&info);
    CollectBrinks(&info);
    ASSERT_EQ(info.brink_count, 1);
    const bbrink_t* b = info.brinks[0];
    EXPECT_EQ(b->numnodes, 5);
    EXPECT_EQ(b->nodes[0].planenum, pz);
    EXPECT_FALSE(b->nodes[0].isleaf);
    // The back of the first plane is the solid leaf; the front was split by the second plane.
    const bbrinknode_t& back = b->nodes[b->nodes[0].children[1]];
    EXPECT_TRUE(back.isleaf);
    EXPECT_EQ(back.content, CONTENTS_SOLID);
    const bbrinknode_t& front = b->nodes[b->nodes[0].children[0]];
    EXPECT_FALSE(front.isleaf);
    EXPECT_EQ(front.planenum, px);
    EXPECT_EQ(b->nodes[front.children[0]].content, CONTENTS_EMPTY);
    EXPECT_EQ(b->nodes[front.children[1]].content, CONTENTS_SOLID);
    // The edge lies on the line where both planes meet, across the cube.
    ASSERT_NE(b->edge, nullptr);
    for (int s = 0; s < 2; s++) {
        const double* v = b->edge->points[s]->v;
        EXPECT_NEAR(v[2], 0, 1e-6);
        EXPECT_NEAR(v[0] + v[1], 0, 1e-6);
    }
    EXPECT_NEAR(std::fabs(b->direction[0]) + std::fabs(b->direction[1]), 4 * 144000.0, 1e-3);
    delete[] info.brinks;
    DeleteTreeCells(&info);
    EXPECT_EQ(info.numobjects, 0);
    DeleteClipnodes(&info);
}

TEST_F(BrinkTest, MergedSubtreeExpandsOncePerReference)
{
    const int px = Plane(1, 0, 0, 0), py = Plane(0, 1, 0, 0);
    const std::vector<dclipnode_t> nodes = {Node(px, 1, 1), Node(py, CONTENTS_EMPTY, CONTENTS_SOLID)};
    bbrinkinfo_s info = {};
    ExpandClipnodes(&info, nodes.data(), 2, 0);
    ASSERT_EQ(info.numclipnodes, 7);
    // Pre-order: root, front copy and its leaves, back copy and its leaves.
    EXPECT_EQ(info.clipnodes[0].children[0], &info.clipnodes[1]);
    EXPECT_EQ(info.clipnodes[0].children[1], &info.clipnodes[4]);
    EXPECT_EQ(info.clipnodes[1].planenum, py);
    EXPECT_EQ(info.clipnodes[4].planenum, py);
    EXPECT_EQ(info.clipnodes[2].content, CONTENTS_EMPTY);
    EXPECT_EQ(info.clipnodes[6].content, CONTENTS_SOLID);
    DeleteClipnodes(&info);
}

TEST_F(BrinkTest, BrokenClipnodeTablesEndTheRun)
{
    const int px = Plane(1, 0, 0, 0);
    struct row_t {
        std::vector<dclipnode_t> nodes;
        const char* message;
    };
    const row_t rows[] = {
        {{Node(px, 0, 0)}, "ExpandClipnodes_r: exceeded MAXCLIPNODES"},  // a tree that refers to itself
        {{Node(px, 5, CONTENTS_SOLID)}, "is not in the table"},
        {{Node(999, CONTENTS_EMPTY, CONTENTS_SOLID)}, "bad plane number"},
    };
    for (const row_t& r : rows) {
        bbrinkinfo_s info = {};
        testing::internal::CaptureStdout();
        EXPECT_THROW(ExpandClipnodes(&info, r.nodes.data(), (int)r.nodes.size(), 0), KzExitError);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
}

// A step edge (solid where x < 0 and z < 0) whose tree first cuts along the
// diagonal plane z = x through the edge: around the edge the solid turns
// once on each side of that plane, so both solid leaves get the plane of
// the surface they border as a partition.
struct StepTree {
    int diag, pz, px;
    std::vector<dclipnode_t> nodes;
};

TEST_F(BrinkTest, DiagonalCutStepEdgeGetsPartitionsThatKeepPointContents)
{
    StepTree t;
    t.diag = Plane(-1, 0, 1, 0);
    t.pz = Plane(0, 0, 1, 0);
    t.px = Plane(1, 0, 0, 0);
    t.nodes = {Node(t.diag, 1, 2), Node(t.pz, CONTENTS_EMPTY, CONTENTS_SOLID),
               Node(t.px, CONTENTS_EMPTY, CONTENTS_SOLID)};
    g_developer = DEVELOPER_LEVEL_MESSAGE;
    testing::internal::CaptureStdout();
    bbrinkinfo_s* info = CreateBrinkinfo(t.nodes.data(), (int)t.nodes.size(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("brinks: good = 0 skipped = 0 fixed = 1 invalid = 0"), std::string::npos) << out;
    g_developer = DEVELOPER_LEVEL_ALWAYS;

    // Partitions: the solid leaf above the diagonal (x < z < 0) borders the
    // wall x = 0; the one below (z < x < 0) borders the floor z = 0.
    const bclipnode_s* upper = info->clipnodes[0].children[0]->children[1];
    const bclipnode_s* lower = info->clipnodes[0].children[1]->children[1];
    ASSERT_TRUE(upper->isleaf && lower->isleaf);
    ASSERT_NE(upper->partitions, nullptr);
    ASSERT_NE(lower->partitions, nullptr);
    EXPECT_EQ(upper->partitions->planenum, t.px);
    EXPECT_EQ(upper->partitions->empty_side, false) << "the leaf lies behind x = 0";
    EXPECT_EQ(lower->partitions->planenum, t.pz);
    EXPECT_EQ(lower->partitions->empty_side, false) << "the leaf lies below z = 0";
    EXPECT_EQ(upper->partitions->next, nullptr);
    EXPECT_EQ(lower->partitions->next, nullptr);
    // Solid turning upward: floor partitions, levels 1 or 2.
    EXPECT_LE(upper->partitions->level, BrinkFloor);
    EXPECT_LE(lower->partitions->level, BrinkFloor);

    std::vector<dclipnode_t> out5;
    int head = 0;
    ASSERT_TRUE(Rewrite(info, 5, out5, head));
    EXPECT_EQ(head, 0);
    ASSERT_EQ(out5.size(), 5u);
    // Written pre-order: diagonal, z = 0 (front empty, back the partition of
    // the upper leaf), ..., each partition with its empty child first.
    EXPECT_EQ(out5[0].planenum, t.diag);
    EXPECT_EQ(out5[1].planenum, t.pz);
    EXPECT_EQ(out5[1].children[0], CONTENTS_EMPTY);
    EXPECT_EQ(out5[2].planenum, t.px);
    EXPECT_EQ(out5[2].children[0], CONTENTS_EMPTY);
    EXPECT_EQ(out5[2].children[1], CONTENTS_SOLID);

    // Point contents on both sides of the smoothed edge are those of the
    // original tree.
    for (double x = -30; x <= 30; x += 7.5)
        for (double z = -30; z <= 30; z += 7.5) {
            const double p[3] = {x + 0.25, 3, z + 0.5};
            EXPECT_EQ(PointContents(out5, head, p), PointContents(t.nodes, 0, p)) << x << " " << z;
        }
    // Level 1 keeps only the floorblocking partitions.
    std::vector<dclipnode_t> out1;
    ASSERT_TRUE(Rewrite(info, 1, out1, head));
    int floorblocking = 0;
    for (const bclipnode_s* leaf : {upper, lower})
        if (leaf->partitions->level == BrinkFloorBlocking)
            floorblocking++;
    EXPECT_EQ(out1.size(), 3u + (size_t)floorblocking);
    // Too small a table fails.
    std::vector<dclipnode_t> small;
    EXPECT_FALSE(Rewrite(info, 5, small, head, 4));
    DeleteBrinkinfo(info);
}

// Trees whose brinks need no partition, or are too complicated to get one:
// they are written back unchanged.
TEST_F(BrinkTest, BrinksWithoutPartitions)
{
    const int pz = Plane(0, 0, 1, 0), pz16 = Plane(0, 0, 1, 16), px = Plane(1, 0, 0, 0);
    struct row_t {
        const char* name;
        std::vector<dclipnode_t> nodes;
        const char* counts;
    };
    std::vector<row_t> rows = {
        // A step: solid below z = 0 and, for x < 0, below z = 16; both edges
        // have a brink of the two planes only.
        {"staircase",
         {Node(pz, 1, CONTENTS_SOLID), Node(pz16, CONTENTS_EMPTY, 2), Node(px, CONTENTS_EMPTY, CONTENTS_SOLID)},
         "brinks: good = 2 skipped = 0 fixed = 0 invalid = 0"},
        // Two solid quadrants meeting at an edge: the first plane is a solid
        // surface there, so the brink is left alone.
        {"two boxes at an edge",
         {Node(pz, 1, 2), Node(px, CONTENTS_SOLID, CONTENTS_EMPTY), Node(px, CONTENTS_EMPTY, CONTENTS_SOLID)},
         "brinks: good = 0 skipped = 1 fixed = 0 invalid = 0"},
    };
    // A fan of 64 planes through one edge: a brink of more than 128 nodes.
    {
        std::vector<dclipnode_t> fan = {Node(pz, 1, CONTENTS_SOLID)};
        for (int k = 0; k < 64; k++) {
            // Lines through the edge at angles spread over the upper half;
            // each node cuts off the sector before its line.
            const double a = Q_PI * (k + 1) / 66.0;
            const int p = Plane(std::sin(a), 0, -std::cos(a), 0);
            const int next = k == 63 ? CONTENTS_SOLID : (int)fan.size() + 1;
            fan.push_back(Node(p, CONTENTS_EMPTY, next));
        }
        rows.push_back({"fan", fan, "skipped = 1"});
    }
    for (const row_t& r : rows) {
        g_developer = DEVELOPER_LEVEL_MESSAGE;
        testing::internal::CaptureStdout();
        bbrinkinfo_s* info = CreateBrinkinfo(r.nodes.data(), (int)r.nodes.size(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        EXPECT_NE(out.find(r.counts), std::string::npos) << r.name << "\n" << out;
        std::vector<dclipnode_t> rewritten;
        int head = -99;
        ASSERT_TRUE(Rewrite(info, 5, rewritten, head)) << r.name;
        EXPECT_EQ(head, 0);
        ASSERT_EQ(rewritten.size(), r.nodes.size()) << r.name;
        for (size_t i = 0; i < r.nodes.size(); i++) {
            EXPECT_EQ(rewritten[i].planenum, r.nodes[i].planenum) << r.name << " " << i;
            EXPECT_EQ(rewritten[i].children[0], r.nodes[i].children[0]) << r.name << " " << i;
            EXPECT_EQ(rewritten[i].children[1], r.nodes[i].children[1]) << r.name << " " << i;
        }
        DeleteBrinkinfo(info);
    }
}

TEST_F(BrinkTest, EqualSubtreesAreMergedUnlessMergingIsOff)
{
    const int px = Plane(1, 0, 0, 0), py = Plane(0, 1, 0, 0);
    // Both children of the root are the same subtree, stored twice.
    const std::vector<dclipnode_t> nodes = {Node(px, 1, 2), Node(py, CONTENTS_EMPTY, CONTENTS_SOLID),
                                            Node(py, CONTENTS_EMPTY, CONTENTS_SOLID)};
    testing::internal::CaptureStdout();
    bbrinkinfo_s* info = CreateBrinkinfo(nodes.data(), 3, 0);
    testing::internal::GetCapturedStdout();
    std::vector<dclipnode_t> out;
    int head = 0;
    count_mergedclipnodes = 0;
    ASSERT_TRUE(Rewrite(info, 5, out, head));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(count_mergedclipnodes, 1);
    EXPECT_EQ(out[0].children[0], 1);
    EXPECT_EQ(out[0].children[1], 1);
    g_noclipnodemerge = true;
    ASSERT_TRUE(Rewrite(info, 5, out, head));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].children[1], 2);
    DeleteBrinkinfo(info);
}

TEST_F(BrinkTest, LeafRootWritesItsContents)
{
    bbrinkinfo_s* info = CreateBrinkinfo(nullptr, 0, CONTENTS_EMPTY);
    std::vector<dclipnode_t> out;
    int head = 0;
    ASSERT_TRUE(Rewrite(info, 5, out, head));
    EXPECT_EQ(head, CONTENTS_EMPTY);
    EXPECT_TRUE(out.empty());
    DeleteBrinkinfo(info);
}

TEST_F(BrinkTest, AllocationFailureIsAssumeMessageOne)
{
    const int pz = Plane(0, 0, 1, 0), px = Plane(1, 0, 0, 0);
    const std::vector<dclipnode_t> nodes = {Node(pz, 1, CONTENTS_SOLID), Node(px, CONTENTS_EMPTY, CONTENTS_SOLID)};
    for (long long budget : {0LL, 5LL, 60LL, 200LL}) {
        g_brink_alloc_budget = budget;
        ResetMessagesForTest();
        testing::internal::CaptureStdout();
        // The run ends here; what was built so far is not released.
#ifdef KZ_TEST_LSAN
        __lsan_disable();
#endif
        EXPECT_THROW(CreateBrinkinfo(nodes.data(), 2, 0), KzExitError) << budget;
#ifdef KZ_TEST_LSAN
        __lsan_enable();
#endif
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Memory allocation failure"), std::string::npos) << budget << "\n" << out;
    }
    g_brink_alloc_budget = -1;
}

TEST_F(BrinkTest, BrinkTreeErrors)
{
    const int pz = Plane(0, 0, 1, 0);
    bclipnode_s a = {}, b = {}, c = {};
    a.isleaf = b.isleaf = c.isleaf = true;
    const double s[3] = {0, 0, 0}, e[3] = {0, 1, 0};
    bbrink_t* br = CreateBrink(s, e);
    EXPECT_EQ(br->numnodes, 1);
    EXPECT_EQ(br->direction[1], 1);
    BrinkSplitClipnode(br, &g_mapplanes[pz], pz, nullptr, &a, &b);
    EXPECT_EQ(br->numnodes, 3);
    struct row_t {
        std::function<void()> call;
        const char* message;
    };
    const row_t rows[] = {
        {[&] { BrinkSplitClipnode(br, &g_mapplanes[pz], pz, &c, &a, &b); },
         "BrinkSplitClipnode: internal error: couldn't find clipnode"},
        {[&] { BrinkSplitClipnode(br, &g_mapplanes[pz], pz, &a, &c, &c); },
         "BrinkSplitClipnode: internal error: n0 == n1"},
        {[&] {
             BrinkReplaceClipnode(br, &b, &a);
             BrinkReplaceClipnode(br, &a, &c);
         },
         "BrinkReplaceClipnode: internal error: found more than one clipnode"},
    };
    for (const row_t& r : rows) {
        ResetMessagesForTest();
        testing::internal::CaptureStdout();
        EXPECT_THROW(r.call(), KzExitError);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        EXPECT_NE(out.find("invalid assume message"), std::string::npos) << out;
    }
    DeleteBrink(br);
}

// ---------------------------------------------------------------------------
// The whole chain: a room with stairs and a ramp against a wall
// ---------------------------------------------------------------------------

struct MapFace {
    double pts[3][3];
    double outward[3];
};

// One brush face line of the classic map format: three points ordered so
// that (p0 - p1) x (p2 - p1) is the outward normal.
std::string FaceLine(MapFace f, const char* tex)
{
    double a[3], b[3], n[3];
    VectorSubtract(f.pts[0], f.pts[1], a);
    VectorSubtract(f.pts[2], f.pts[1], b);
    CrossProduct(a, b, n);
    if (DotProduct(n, f.outward) < 0)
        for (int k = 0; k < 3; k++)
            std::swap(f.pts[0][k], f.pts[2][k]);
    char line[256];
    snprintf(line, sizeof(line), "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n", f.pts[0][0], f.pts[0][1],
             f.pts[0][2], f.pts[1][0], f.pts[1][1], f.pts[1][2], f.pts[2][0], f.pts[2][1], f.pts[2][2], tex);
    return line;
}

std::string Box(double x0, double y0, double z0, double x1, double y1, double z1)
{
    std::string b = "{\n";
    b += FaceLine({{{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}}, {1, 0, 0}}, "STONE_WALL");
    b += FaceLine({{{x0, y0, z0}, {x0, y1, z0}, {x0, y1, z1}}, {-1, 0, 0}}, "STONE_WALL");
    b += FaceLine({{{x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}}, {0, 1, 0}}, "STONE_WALL");
    b += FaceLine({{{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}}, {0, -1, 0}}, "STONE_WALL");
    b += FaceLine({{{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}}, {0, 0, 1}}, "STONE_WALL");
    b += FaceLine({{{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}}, {0, 0, -1}}, "STONE_WALL");
    return b + "}\n";
}

// A ramp rising from z = 0 at x0 to z = h at x1, against a wall at x1.
std::string Ramp(double x0, double x1, double y0, double y1, double h)
{
    std::string b = "{\n";
    b += FaceLine({{{x1, y0, 0}, {x1, y1, 0}, {x1, y1, h}}, {1, 0, 0}}, "BRICK_RED");
    b += FaceLine({{{x0, y1, 0}, {x1, y1, 0}, {x1, y1, h}}, {0, 1, 0}}, "BRICK_RED");
    b += FaceLine({{{x0, y0, 0}, {x1, y0, 0}, {x1, y0, h}}, {0, -1, 0}}, "BRICK_RED");
    b += FaceLine({{{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}}, {0, 0, -1}}, "BRICK_RED");
    b += FaceLine({{{x0, y0, 0}, {x1, y0, h}, {x1, y1, h}}, {-h, 0, x1 - x0}}, "BRICK_RED");
    return b + "}\n";
}

std::string StairsMap()
{
    std::string m = "{\n\"classname\" \"worldspawn\"\n\"wad\" \"vorq.wad;example.wad\"\n";
    m += Box(-16, -16, -16, 528, 272, 0);
    m += Box(-16, -16, 256, 528, 272, 272);
    m += Box(-16, -16, 0, 0, 272, 256);
    m += Box(512, -16, 0, 528, 272, 256);
    m += Box(0, -16, 0, 512, 0, 256);
    m += Box(0, 256, 0, 512, 272, 256);
    for (int i = 0; i < 4; i++)  // steps 32 deep, 16 high
        m += Box(32 + 32.0 * i, 0, 0, 160, 128, 16 + 16.0 * i);
    m += Ramp(384, 512, 128, 256, 128);
    // A block whose top edge, once grown by the player hull, lies on the
    // ramp's grown plane extended.
    m += Box(256, 0, 0, 400, 128, 48);
    m += "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 200 36\"\n}\n";
    return m;
}

TEST(BrinkChainTest, SmoothedClipHullsKeepPointContents)
{
    for (const char* tool : {"kzcsg", "kzbsp", "kzmakewad"})
        if (!kztest::FileExists(kztest::ToolPath(tool)))
            GTEST_SKIP() << tool << " is not built";
    kztest::TempDir dir;
    ASSERT_EQ(kztest::RunTool("kzmakewad", {dir.path()}, dir.path()).exit_code, 0);
    kztest::LevelData levels[2];
    for (int smooth = 0; smooth < 2; smooth++) {
        kztest::WriteText(dir.file("stairs.map"), StairsMap());
        kztest::RunResult r = kztest::RunTool("kzcsg", {"-nolog", "stairs"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        std::vector<std::string> args = {"-nolog", "-dev", "3"};
        if (!smooth)
            args.push_back("-nobrink");
        args.push_back("stairs");
        r = kztest::RunTool("kzbsp", args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output.find("LEAK"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("FixBrinks:") != std::string::npos, smooth == 1) << r.output;
        if (smooth) {
            // The block's edge in the player hull is a brink the ramp's plane cuts.
            EXPECT_NE(r.output.find("fixed = 1 invalid = 0"), std::string::npos) << r.output;
        }
        std::string error;
        ASSERT_TRUE(kztest::ReadLevel(dir.file("stairs.bsp"), levels[smooth], error)) << error;
        const std::vector<std::string> problems = kztest::CheckLevel(levels[smooth]);
        EXPECT_TRUE(problems.empty()) << kztest::JoinProblems(problems);
        const std::vector<std::string> prt = kztest::CheckPortalFile(levels[smooth], dir.file("stairs.prt"));
        EXPECT_TRUE(prt.empty()) << kztest::JoinProblems(prt);
    }
    EXPECT_GT(levels[1].clipnodes.size(), levels[0].clipnodes.size());
    // Partitions only add planes whose far side is open space outside the
    // leaf's cell: every point keeps its contents in every clip hull.
    int solid = 0, open = 0;
    for (int hull = 1; hull <= 3; hull++)
        for (double x = -40.3; x < 560; x += 9.7)
            for (double z = -40.1; z < 300; z += 6.1)
                for (double y : {60.3, 190.7}) {
                    const double p[3] = {x, y, z};
                    const int before = kztest::PointContents(levels[0], hull, p);
                    const int after = kztest::PointContents(levels[1], hull, p);
                    ASSERT_EQ(after, before) << "hull " << hull << " at " << x << " " << y << " " << z;
                    ASSERT_NE(after, kztest::kContentsBroken);
                    (after == kztest::kContentsSolid ? solid : open)++;
                }
    EXPECT_GT(solid, 0);
    EXPECT_GT(open, 0);
}

}  // namespace
