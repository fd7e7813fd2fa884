// Tree building: leaf contents, plane choice, detail levels and deep trees.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "treeworld.h"

using namespace treeworld;

namespace {

class SolidBSPTest : public TreeTest {};

// A room of 96 units inside 16-unit walls, the walls filling the rest of a
// 3 x 3 x 3 grid.
Grid OneRoom()
{
    Grid g({0, 16, 112, 128}, {0, 16, 112, 128}, {0, 16, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {128, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {112, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    return g;
}

int CountIf(node_t* root, const std::function<bool(node_t*)>& pred)
{
    int n = 0;
    std::vector<node_t*> stack{root};
    while (!stack.empty()) {
        node_t* x = stack.back();
        stack.pop_back();
        if (pred(x))
            n++;
        if (x->planenum != -1) {
            stack.push_back(x->children[0]);
            stack.push_back(x->children[1]);
        }
    }
    return n;
}

int Depth(node_t* root)
{
    int best = 0;
    std::vector<std::pair<node_t*, int>> stack{{root, 1}};
    while (!stack.empty()) {
        auto [x, d] = stack.back();
        stack.pop_back();
        best = std::max(best, d);
        if (x->planenum != -1) {
            stack.push_back({x->children[0], d + 1});
            stack.push_back({x->children[1], d + 1});
        }
    }
    return best;
}

TEST_F(SolidBSPTest, RoomLeafIsEmptyWallsSolidAndRoomFacesBoundTheLeaf)
{
    node_t* root = Build(OneRoom());
    const double inroom[3] = {64, 64, 64}, inwall[3] = {8, 64, 64}, corner[3] = {8, 8, 8}, outside[3] = {-10, 64, 64};
    node_t* room = PointInLeaf(root, inroom);
    EXPECT_EQ(room->contents, CONTENTS_EMPTY);
    EXPECT_EQ(PointInLeaf(root, inwall)->contents, CONTENTS_SOLID);
    EXPECT_EQ(PointInLeaf(root, corner)->contents, CONTENTS_SOLID);
    EXPECT_EQ(PointInLeaf(root, outside)->contents, CONTENTS_EMPTY);

    // The six inner faces bound the room leaf, each on the plane facing into it.
    ASSERT_NE(room->bounding_faces, nullptr);
    int n = 0;
    for (face_t** f = room->bounding_faces; *f; f++, n++) {
        const plane_t& p = g_mapplanes[(*f)->planenum];
        const double d = DotProduct(inroom, p.normal) - p.dist;
        EXPECT_GT(d, 0) << "face must face the room";
        EXPECT_NEAR(d, 48, 1e-9);
        EXPECT_EQ((*f)->contents, CONTENTS_EMPTY);
    }
    EXPECT_EQ(n, 6);

    // Node bounds come from the portals: the root spans the model box grown by 24.
    for (int k = 0; k < 3; k++) {
        EXPECT_DOUBLE_EQ(root->mins[k], -24);
        EXPECT_DOUBLE_EQ(root->maxs[k], 152);
    }
    // Every solid face was kept off the nodes: no node face has SOLID contents.
    EXPECT_EQ(CountIf(root,
                      [](node_t* x) {
                          for (face_t* f = x->faces; f; f = f->next)
                              if (f->contents == CONTENTS_SOLID)
                                  return true;
                          return false;
                      }),
              0);
}

TEST_F(SolidBSPTest, LargeRoomIsFirstCutByAxialPlanesLeavingHalfANodeEachSide)
{
    g_maxnode_size = 256;
    // A 1024-long hall with a pillar in its middle: the pillar's faces are the
    // only planes that leave 128 units on both sides of the root.
    Grid g({0, 16, 496, 528, 1008, 1024}, {0, 16, 48, 112, 128}, {0, 16, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {1024, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {1008, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    const double p0[3] = {496, 16, 16}, p1[3] = {528, 48, 112};
    g.fill(p0, p1, CONTENTS_SOLID);
    node_t* root = Build(g);
    ASSERT_NE(root->planenum, -1);
    const plane_t& p = g_mapplanes[root->planenum];
    EXPECT_EQ(p.type, PLANE_X);
    EXPECT_TRUE(p.dist == 496 || p.dist == 528) << p.dist;
    const double hallmid[3] = {256, 80, 64}, pillar[3] = {512, 32, 64}, beyond[3] = {760, 80, 64};
    EXPECT_EQ(PointInLeaf(root, hallmid)->contents, CONTENTS_EMPTY);
    EXPECT_EQ(PointInLeaf(root, pillar)->contents, CONTENTS_SOLID);
    EXPECT_EQ(PointInLeaf(root, beyond)->contents, CONTENTS_EMPTY);
}

// The plane choice shared between helper threads (here for every node)
// gives the tree of one thread, with both ways of choosing: axial planes
// for nodes larger than the maximum node size, then the others.
TEST_F(SolidBSPTest, PlaneChoiceOnHelperThreadsGivesTheSameTree)
{
    g_maxnode_size = 64;
    const auto describe = [](node_t* root) {
        std::string out;
        std::vector<node_t*> stack{root};
        while (!stack.empty()) {
            node_t* x = stack.back();
            stack.pop_back();
            out += std::to_string(x->planenum) + (x->portal_leaf ? "p" : "") + std::to_string(x->contents) + " ";
            if (x->planenum != -1) {
                stack.push_back(x->children[1]);
                stack.push_back(x->children[0]);
            }
        }
        return out;
    };
    // Rooms of a 6 x 6 hall, each with a pillar of its own size.
    std::vector<double> xs, ys;
    for (int i = 0; i <= 6; i++) {
        xs.insert(xs.end(), {i * 96.0, i * 96.0 + 16 + i * 4});
        ys.insert(ys.end(), {i * 96.0, i * 96.0 + 24 + i * 3});
    }
    Grid g(xs, ys, {0, 16, 40, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {xs.back(), ys.back(), 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {xs.back() - 16, ys.back() - 16, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 6; j++) {
            const double p0[3] = {i * 96.0 + 1, j * 96.0 + 1, 1}, p1[3] = {i * 96.0 + 30, j * 96.0 + 30, 60};
            g.fill(p0, p1, (i + j) % 3 ? CONTENTS_SOLID : CONTENTS_WATER);
        }
    const std::string one = describe(Build(g));
    EXPECT_GT(CountIf(trees[0], [](node_t* x) { return x->planenum != -1; }), 50);
    FreePortals(trees[0]);  // the next tree's outside leaf is the same record
    const long long work = g_shared_choice_work;
    g_shared_choice_work = 1;
    CurrentHull().helperthreads = 4;
    const std::string shared = describe(Build(g));
    CurrentHull().helperthreads = 1;
    g_shared_choice_work = work;
    EXPECT_EQ(one, shared);
}

TEST_F(SolidBSPTest, DetailBoxMakesPortalLeafAboveUnportalledDetailNodes)
{
    // A detail box of 32 units standing on the floor of the room.
    Grid g({0, 16, 48, 80, 112, 128}, {0, 16, 48, 80, 112, 128}, {0, 16, 48, 80, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {128, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {112, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    const double d0[3] = {48, 48, 16}, d1[3] = {80, 80, 48};
    g.fill(d0, d1, CONTENTS_SOLID, 1);
    node_t* root = Build(g);

    const double above[3] = {64, 64, 90}, inbox[3] = {64, 64, 30};
    node_t* portalleaf = PointInLeaf(root, inbox);
    EXPECT_EQ(portalleaf->contents, CONTENTS_EMPTY) << "detail faces do not decide the contents";
    EXPECT_NE(portalleaf->planenum, -1) << "the portal leaf is split further by the detail box";
    // Below the portal leaf: detail nodes, no portals, no bounds.
    int detailnodes = 0;
    std::vector<node_t*> stack{portalleaf->children[0], portalleaf->children[1]};
    while (!stack.empty()) {
        node_t* x = stack.back();
        stack.pop_back();
        EXPECT_TRUE(x->below_detail);
        EXPECT_EQ(x->portals, nullptr);
        EXPECT_FALSE(x->portal_leaf);
        detailnodes++;
        if (x->planenum != -1) {
            stack.push_back(x->children[0]);
            stack.push_back(x->children[1]);
        }
    }
    EXPECT_GT(detailnodes, 2);
    // The leaf right above the box sees the box's top face.
    node_t* top = portalleaf;
    while (top->planenum != -1) {
        const plane_t& p = g_mapplanes[top->planenum];
        top = DotProduct(above, p.normal) - p.dist > 0 ? top->children[0] : top->children[1];
    }
    bool seesbox = false;
    for (face_t** f = top->bounding_faces; f && *f; f++)
        if ((*f)->detaillevel == 1)
            seesbox = true;
    ASSERT_EQ(PointInLeaf(root, above), portalleaf);
    EXPECT_TRUE(seesbox);
}

TEST_F(SolidBSPTest, DetailBrushesMarkTheLeavesTheyCover)
{
    Grid g({0, 16, 48, 80, 112, 128}, {0, 16, 112, 128}, {0, 16, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {128, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {112, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    const double d0[3] = {48, 16, 16}, d1[3] = {80, 112, 112};
    g.fill(d0, d1, CONTENTS_SOLID, 1);
    // The detail brush of that box, as the detail-brush file gives it.
    const double bmins[3] = {48, 16, 16}, bmaxs[3] = {80, 112, 112};
    brush_t* box = BrushFromBox(bmins, bmaxs);
    ASSERT_NE(box, nullptr);
    node_t* root = Build(g, box);
    const double inbox[3] = {64, 64, 64}, left[3] = {32, 64, 64}, right[3] = {96, 64, 64};
    node_t* portalleaf = PointInLeaf(root, inbox);
    auto leafat = [&](const double* p) {
        node_t* x = portalleaf;
        while (x->planenum != -1) {
            const plane_t& pl = g_mapplanes[x->planenum];
            x = DotProduct(p, pl.normal) - pl.dist > 0 ? x->children[0] : x->children[1];
        }
        return x;
    };
    EXPECT_TRUE(leafat(inbox)->in_detail_brush);
    // The room either side of the box is open: in the same portal leaf, its
    // own leaves are not inside the brush.
    ASSERT_EQ(PointInLeaf(root, left), portalleaf);
    ASSERT_EQ(PointInLeaf(root, right), portalleaf);
    EXPECT_FALSE(leafat(left)->in_detail_brush);
    EXPECT_FALSE(leafat(right)->in_detail_brush);
}

TEST_F(SolidBSPTest, WaterLeafTakesWaterContents)
{
    Grid g({0, 16, 112, 128}, {0, 16, 112, 128}, {0, 16, 64, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {128, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {112, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    const double w0[3] = {16, 16, 16}, w1[3] = {112, 112, 64};
    g.fill(w0, w1, CONTENTS_WATER);
    testing::internal::CaptureStdout();
    node_t* root = Build(g);
    const std::string out = testing::internal::GetCapturedStdout();
    const double water[3] = {64, 64, 40}, air[3] = {64, 64, 90};
    EXPECT_EQ(PointInLeaf(root, water)->contents, CONTENTS_WATER);
    EXPECT_EQ(PointInLeaf(root, air)->contents, CONTENTS_EMPTY);
    EXPECT_EQ(out.find("Ambiguous leafnode content"), std::string::npos) << out;
}

// A portal leaf whose bounding faces disagree: the highest rank wins and the
// first face of another rank is named in the warning. HINT faces count as
// EMPTY; detail faces do not count.
TEST_F(SolidBSPTest, MixedBoundingFacesGiveHighestRankWithWarning)
{
    struct row_t {
        std::vector<std::pair<int, int>> faces;  // contents, detail level
        int contents;
        const char* warning;  // null: none
    };
    const row_t rows[] = {
        {{{CONTENTS_WATER, 0}, {CONTENTS_SOLID, 0}}, CONTENTS_SOLID, "( WATER and SOLID )"},
        {{{CONTENTS_HINT, 0}, {CONTENTS_EMPTY, 0}}, CONTENTS_EMPTY, nullptr},
        {{{CONTENTS_LAVA, 1}, {CONTENTS_EMPTY, 0}}, CONTENTS_EMPTY, nullptr},
        {{{CONTENTS_SLIME, 1}}, CONTENTS_EMPTY, nullptr},
        {{{CONTENTS_SKY, 0}, {CONTENTS_WATER, 0}}, CONTENTS_SKY, "( WATER and SKY )"},
    };
    const int plane = AxialPlane(2, 0);
    for (const row_t& r : rows) {
        node_t* n = AllocNode();
        surface_t* s = AllocSurface();
        s->planenum = plane;
        s->split_node = n;  // a plane used above: its faces bound the node
        for (auto [contents, level] : r.faces) {
            const double pts[4][3] = {{0, 0, 0}, {8, 0, 0}, {8, 8, 0}, {0, 8, 0}};
            face_t* f = MakeQuad(plane, contents, level, pts);
            f->next = s->faces;
            s->faces = f;
        }
        CalcSurfaceInfo(s);
        n->surfaces = s;
        testing::internal::CaptureStdout();
        BuildBspTree_r(n);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(n->portal_leaf);
        EXPECT_EQ(n->planenum, -1);
        EXPECT_EQ(n->contents, r.contents);
        if (r.warning) {
            EXPECT_NE(out.find(std::string("Ambiguous leafnode content ") + r.warning), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("Ambiguous"), std::string::npos) << out;
        }
        EXPECT_EQ(n->surfaces, nullptr);
        free(n->bounding_faces);
        FreeNode(n);
    }
}

TEST_F(SolidBSPTest, ContentsRanksAndNames)
{
    struct row_t {
        int contents;
        int rank;
        const char* name;
    };
    const row_t rows[] = {
        {CONTENTS_EMPTY, 0, "EMPTY"},          {CONTENTS_WATER, 1, "WATER"},
        {CONTENTS_TRANSLUCENT, 2, "TRANSLUCENT"}, {CONTENTS_CURRENT_0, 3, "CURRENT_0"},
        {CONTENTS_CURRENT_DOWN, 8, "CURRENT_DOWN"}, {CONTENTS_SLIME, 9, "SLIME"},
        {CONTENTS_LAVA, 10, "LAVA"},           {CONTENTS_SKY, 11, "SKY"},
        {CONTENTS_SOLID, 12, "SOLID"},
    };
    for (const row_t& r : rows) {
        EXPECT_EQ(RankForContents(r.contents), r.rank) << r.name;
        EXPECT_EQ(ContentsForRank(r.rank), r.contents) << r.name;
        EXPECT_STREQ(ContentsToString(r.contents), r.name);
    }
    EXPECT_EQ(ContentsForRank(-1), CONTENTS_EMPTY);
    EXPECT_STREQ(ContentsToString(-8), "UNKNOWN");
    testing::internal::CaptureStdout();
    EXPECT_THROW(RankForContents(CONTENTS_ORIGIN), KzExitError);
    EXPECT_THROW(ContentsForRank(13), KzExitError);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RankForContents: bad contents -7"), std::string::npos);
    EXPECT_NE(out.find("ContentsForRank: bad rank 13"), std::string::npos);
}

TEST_F(SolidBSPTest, FaceSideClassifiesAndCountsNearFaces)
{
    const int pz = AxialPlane(2, 0);
    const plane_t* plane = &g_mapplanes[pz];
    struct row_t {
        double zlo, zhi;  // the face spans these heights
        int side;
        bool nearplane;
    };
    const row_t rows[] = {
        {1, 5, 0, false},        // clearly in front
        {0.1, 5, 0, false},      // in front; the range starts at 0, so not near
        {0.1, 0.15, 0, true},    // in front but all within 0.2 of the plane
        {-0.03, 5, 0, true},     // touches from the front within the epsilon
        {-5, -1, 1, false},      // clearly behind
        {-5, 0.03, 1, true},     // behind, touching within the epsilon
        {-5, 5, 2, false},       // split
        {-0.1, 5, 2, true},      // split, but only just
        {0, 0, 1, true},         // on the plane: back, and near
    };
    for (const row_t& r : rows) {
        face_t* f = AllocFace();
        f->numpoints = 4;
        const double pts[4][3] = {{0, 0, r.zlo}, {10, 0, r.zlo}, {10, 0, r.zhi}, {0, 0, r.zhi}};
        for (int i = 0; i < 4; i++)
            VectorCopy(pts[i], f->pts[i]);
        int nearcount = 0;
        EXPECT_EQ(FaceSide(f, plane, &nearcount), r.side) << r.zlo << " " << r.zhi;
        EXPECT_EQ(nearcount, r.nearplane ? 1 : 0) << r.zlo << " " << r.zhi;
        FreeFace(f);
    }
}

TEST_F(SolidBSPTest, EmptyChainGivesOneEmptyLeaf)
{
    surfchain_t* chain = new surfchain_t();
    VectorFill(chain->mins, 99999);
    VectorFill(chain->maxs, -99999);
    chain->surfaces = nullptr;
    chains.push_back(chain);
    node_t* root = SolidBSP(chain, nullptr, false);
    trees.push_back(root);
    EXPECT_EQ(root->planenum, -1);
    EXPECT_TRUE(root->portal_leaf);
    EXPECT_EQ(root->contents, CONTENTS_EMPTY);
}

TEST_F(SolidBSPTest, ProgressCountsNodes)
{
    testing::internal::CaptureStdout();
    surfchain_t* chain = GridChain(OneRoom());
    chains.push_back(chain);
    node_t* root = SolidBSP(chain, nullptr, true);
    trees.push_back(root);
    const std::string out = testing::internal::GetCapturedStdout();
    const int nodes = CountIf(root, [](node_t* x) { return x->planenum != -1; });
    char expect[64];
    snprintf(expect, sizeof(expect), "SolidBSP [hull 0] %d (", nodes + 1);
    EXPECT_NE(out.find(expect), std::string::npos) << out;
}

// A convex pillar of many sides: every side's plane has all other sides
// behind it, so each split peels off one side and the tree is as deep as
// the pillar has sides.
TEST_F(SolidBSPTest, DeepTreeOfAManySidedPillar)
{
    const int sides = 1000;
    const double radius = 20000;
    std::vector<face_t*> faces;
    for (int i = 0; i < sides; i++) {
        const double a0 = 2 * Q_PI * i / sides, a1 = 2 * Q_PI * (i + 1) / sides, am = (a0 + a1) / 2;
        const double n[3] = {std::cos(am), std::sin(am), 0};
        const double p0[3] = {radius * std::cos(a0), radius * std::sin(a0), 0};
        const int plane = NewPlane(n, DotProduct(p0, n));
        const double pts[4][3] = {{p0[0], p0[1], 0},
                                  {radius * std::cos(a1), radius * std::sin(a1), 0},
                                  {radius * std::cos(a1), radius * std::sin(a1), 64},
                                  {p0[0], p0[1], 64}};
        // Facing out: the void; facing in: the pillar.
        const bool even = (plane & 1) == 0;
        faces.push_back(MakeQuad(plane, CONTENTS_EMPTY, 0, pts));
        faces.push_back(MakeQuad(plane ^ 1, CONTENTS_SOLID, 0, pts));
        (void)even;
    }
    surfchain_t* chain = ChainFromFaces(faces);
    chains.push_back(chain);
    node_t* root = SolidBSP(chain, nullptr, false);
    trees.push_back(root);
    EXPECT_GE(Depth(root), sides / 2);
    const double centre[3] = {0, 0, 32}, out[3] = {radius * 1.01, 0, 32};
    EXPECT_EQ(PointInLeaf(root, centre)->contents, CONTENTS_SOLID);
    EXPECT_EQ(PointInLeaf(root, out)->contents, CONTENTS_EMPTY);
}

// A model a million units across: far beyond the square of the polygon
// code, so portals and bounds are clipped, but the build must finish and
// still place points on the right side of the walls.
TEST_F(SolidBSPTest, MillionUnitExtentBuildsATree)
{
    Grid g({-1000000, -999984, 999984, 1000000}, {0, 16, 112, 128}, {0, 16, 112, 128});
    const double all0[3] = {-1e6, 0, 0}, all1[3] = {1e6, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {-999984, 16, 16}, r1[3] = {999984, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    testing::internal::CaptureStdout();
    node_t* root = Build(g);
    testing::internal::GetCapturedStdout();
    const double inroom[3] = {0, 64, 64}, inwall[3] = {0, 8, 64};
    EXPECT_EQ(PointInLeaf(root, inroom)->contents, CONTENTS_EMPTY);
    EXPECT_EQ(PointInLeaf(root, inwall)->contents, CONTENTS_SOLID);
    // The fill runs over it too.
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "0 64 40");
    testing::internal::CaptureStdout();
    trees.back() = FillOutside(root, false, 0);
    testing::internal::GetCapturedStdout();
}

TEST(LargeStack, RunsDeepRecursionAndPassesErrorsOn)
{
    KzThrowOnExit();
    std::function<int(int)> down = [&](int n) -> int {
        volatile char pad[64];
        pad[0] = (char)n;
        return n == 0 ? pad[0] : down(n - 1) + 1;
    };
    int result = -1;
    RunOnLargeStack([&] { result = down(1000000); });
    EXPECT_EQ(result, 1000000);
    testing::internal::CaptureStdout();
    EXPECT_THROW(RunOnLargeStack([] { Error("deep failure"); }), KzExitError);
    testing::internal::GetCapturedStdout();
}

}  // namespace
