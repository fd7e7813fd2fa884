// Hull expansion: the clip hulls of hand-worked shapes for each clip type
// (axial box, thin sliver, slope, wedge, rotated box), bevel sides, the face
// order, the outside-world check and edges without an opposite face.
#include "csg_test_helpers.h"

using namespace csgtest;

namespace {

class HullExpandTest : public CsgTest {
protected:
    // Parses a world holding the brushes and creates them.
    void Build(const std::string& brushes, cliptype type = clip_simple)
    {
        g_cliptype = type;
        ParseMap(World(brushes));
        CreateAllBrushes();
    }
};

const double kR2 = std::sqrt(2.0);
const double kR6 = std::sqrt(6.0);

TEST_F(HullExpandTest, AxialBoxesGrowByTheHullBoxForEveryClipType)
{
    struct Case {
        cliptype type;
        double box[6];
    };
    const Case cases[] = {
        {clip_smallest, {0, 0, 0, 64, 64, 64}},   {clip_normalized, {0, 0, 0, 64, 64, 64}},
        {clip_simple, {0, 0, 0, 64, 64, 64}},     {clip_precise, {0, 0, 0, 64, 64, 64}},
        {clip_legacy, {0, 0, 0, 64, 64, 64}},     {clip_simple, {-32, 16, -8, 96, 16.5, 8}},  // sliver
        {clip_precise, {-32, 16, -8, 96, 16.5, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetClipTypeString(c.type));
        ResetCsgForTest();
        const double* b = c.box;
        Build(BoxText(b[0], b[1], b[2], b[3], b[4], b[5]), c.type);
        ASSERT_EQ(g_nummapbrushes, 1);
        const brush_t& br = g_mapbrushes[0];
        EXPECT_EQ(FaceCount(br.hulls[0]), 6);
        for (int h = 1; h < NUM_HULLS; h++) {
            SCOPED_TRACE(h);
            // no bevel planes: only the six box sides
            EXPECT_EQ(FaceCount(br.hulls[h]), 6);
            for (int k = 0; k < 3; k++) {
                EXPECT_DOUBLE_EQ(br.hulls[h].bounds.mins[k], b[k] + g_hull_size[h][0][k]);
                EXPECT_DOUBLE_EQ(br.hulls[h].bounds.maxs[k], b[3 + k] + g_hull_size[h][1][k]);
            }
        }
    }
}

// A box whose top is a slope through (0, 0, 64); hull 1 is 16 x 16 x 36.
TEST_F(HullExpandTest, SlopeOffsetsFollowTheClipType)
{
    struct Case {
        cliptype type;
        double nx, nz;     // slope normal (x and z components)
        double expect;     // hull-1 dist minus hull-0 dist of the slope
    };
    const Case cases[] = {
        {clip_precise, 0.6, 0.8, 0.8 * 36},            // steep enough: moved up by maxs z
        {clip_precise, 0.8, 0.6, 0.8 * 16 + 0.6 * 36},  // simple rule
        {clip_simple, 0.6, 0.8, 0.6 * 16 + 0.8 * 36},
        {clip_smallest, 0.6, 0.8, 0.6 * 16 + 0.8 * 36},
        {clip_normalized, 0.6, 0.8, 0.6 * 0.6 * 16 + 0.8 * 0.8 * 36},
        {clip_legacy, 0.6, 0.8, 0.6 * 0.6 * 16 + 0.8 * 0.8 * 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << GetClipTypeString(c.type) << " z=" << c.nz);
        ResetCsgForTest();
        Build(BrushText({{{1, 0, 0}, {64, 0, 0}, "WALL"},
                         {{-1, 0, 0}, {0, 0, 0}, "WALL"},
                         {{0, 1, 0}, {0, 64, 0}, "WALL"},
                         {{0, -1, 0}, {0, 0, 0}, "WALL"},
                         {{0, 0, -1}, {0, 0, 0}, "WALL"},
                         {{c.nx, 0, c.nz}, {0, 0, 64}, "WALL"}}),
              c.type);
        const brush_t& br = g_mapbrushes[0];
        const bface_t* f0 = FaceWithNormal(br.hulls[0], c.nx, 0, c.nz);
        const bface_t* f1 = FaceWithNormal(br.hulls[1], c.nx, 0, c.nz);
        ASSERT_NE(f0, nullptr);
        ASSERT_NE(f1, nullptr);
        EXPECT_NEAR(f1->plane->dist - f0->plane->dist, c.expect, 1e-9);
        // the slope's edges give no bevel: the grown sides, the slope and
        // the box's top plane, which cuts the grown slope's high end
        EXPECT_EQ(FaceCount(br.hulls[1]), 7);
    }
}

// A wedge whose front edge runs diagonally in x and y, between a face
// facing up and one facing down: clip types with edge bevels add the
// vertical plane along that edge.
TEST_F(HullExpandTest, DiagonalEdgeGetsVerticalBevelOnlyWithBevelClipTypes)
{
    const std::string wedge = BrushText({{{1, 1, 2}, {64, 0, 0}, "WALL"},
                                         {{1, 1, -2}, {64, 0, 0}, "WALL"},
                                         {{-1, -1, 0}, {0, 0, 0}, "WALL"},
                                         {{1, -1, 0}, {64, 0, 0}, "WALL"},
                                         {{-1, 1, 0}, {0, 64, 0}, "WALL"}});
    struct Case {
        cliptype type;
        bool bevel;
    };
    const Case cases[] = {{clip_simple, true},    {clip_normalized, true}, {clip_precise, true},
                          {clip_smallest, false}, {clip_legacy, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(GetClipTypeString(c.type));
        ResetCsgForTest();
        Build(wedge, c.type);
        const brush_t& br = g_mapbrushes[0];
        ASSERT_EQ(FaceCount(br.hulls[0]), 5);
        const bface_t* f = FaceWithNormal(br.hulls[1], 1 / kR2, 1 / kR2, 0);
        if (!c.bevel) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        // through the edge (x + y = 64) moved by the hull box
        double expect = c.type == clip_normalized ? (64 + 2 * 16 / kR2) / kR2 : 96 / kR2;
        EXPECT_NEAR(f->plane->dist, expect, 1e-6);
        ASSERT_NE(f->w, nullptr);
        EXPECT_GT(f->w->getArea(), 1.0);
    }
    // the sloped faces grow by the box corner with clip type simple
    ResetCsgForTest();
    Build(wedge, clip_simple);
    const bface_t* top = FaceWithNormal(g_mapbrushes[0].hulls[1], 1 / kR6, 1 / kR6, 2 / kR6);
    ASSERT_NE(top, nullptr);
    EXPECT_NEAR(top->plane->dist, (64 + 16 + 16 + 72) / kR6, 1e-6);
}

// With clip type simple every plane of a clip hull touches the brush grown
// by the hull box: it lies as far out as the brush plus the box reach in
// its direction, so the hull holds the grown brush and is no larger there.
TEST_F(HullExpandTest, SimpleClipPlanesAllTouchTheGrownBrush)
{
    const std::string brushes[] = {
        BrushText({{{1, 1, 2}, {64, 0, 0}, "W"}, {{1, 1, -2}, {64, 0, 0}, "W"}, {{-1, -1, 0}, {0, 0, 0}, "W"},
                   {{1, -1, 0}, {64, 0, 0}, "W"}, {{-1, 1, 0}, {0, 64, 0}, "W"}}),
        BrushText({{{1, 0, 0}, {64, 0, 0}, "W"}, {{-1, 0, 0}, {0, 0, 0}, "W"}, {{0, 1, 0}, {0, 64, 0}, "W"},
                   {{0, -1, 0}, {0, 0, 0}, "W"}, {{0, 0, -1}, {0, 0, 0}, "W"}, {{3, 1, 4}, {0, 0, 64}, "W"}}),
        BrushText({{{2, -1, 3}, {0, 0, 32}, "W"}, {{-1, 3, 1}, {0, 0, 32}, "W"}, {{-2, -2, 1}, {0, 0, 32}, "W"},
                   {{0, 0, -1}, {0, 0, -40}, "W"}}),
    };
    for (size_t bi = 0; bi < 3; bi++) {
        SCOPED_TRACE(bi);
        ResetCsgForTest();
        Build(brushes[bi]);
        const brush_t& b = g_mapbrushes[0];
        ASSERT_GT(FaceCount(b.hulls[0]), 3);
        for (int h = 1; h < NUM_HULLS; h++) {
            ASSERT_GT(FaceCount(b.hulls[h]), 0);
            for (const bface_t* f = b.hulls[h].faces; f; f = f->next) {
                const double* n = f->plane->normal;
                double reach = -1e300;
                for (const bface_t* g = b.hulls[0].faces; g; g = g->next)
                    for (uint32_t k = 0; k < g->w->m_NumPoints; k++)
                        reach = std::max(reach, DotProduct(g->w->m_Points[k], n));
                for (int i = 0; i < 3; i++)
                    reach += std::max(n[i] * g_hull_size[h][0][i], n[i] * g_hull_size[h][1][i]);
                EXPECT_NEAR(f->plane->dist, reach, 0.01) << "hull " << h << " normal " << n[0] << " " << n[1] << " " << n[2];
            }
        }
    }
}

TEST_F(HullExpandTest, RotatedBoxGrowsItsSidesAndIsCutByTheBoxPlanes)
{
    Build(BrushText({{{1, 1, 0}, {64, 0, 0}, "WALL"},
                     {{1, -1, 0}, {64, 0, 0}, "WALL"},
                     {{-1, 1, 0}, {-64, 0, 0}, "WALL"},
                     {{-1, -1, 0}, {-64, 0, 0}, "WALL"},
                     {{0, 0, 1}, {0, 0, 64}, "WALL"},
                     {{0, 0, -1}, {0, 0, 0}, "WALL"}}));
    const brush_t& br = g_mapbrushes[0];
    const brushhull_t& h1 = br.hulls[1];
    // four grown sides, four box planes cutting the corners, top and bottom
    EXPECT_EQ(FaceCount(h1), 10);
    const bface_t* side = FaceWithNormal(h1, 1 / kR2, 1 / kR2, 0);
    ASSERT_NE(side, nullptr);
    EXPECT_NEAR(side->plane->dist, 64 / kR2 + 32 / kR2, 1e-9);
    EXPECT_DOUBLE_EQ(h1.bounds.maxs[0], 80);
    EXPECT_DOUBLE_EQ(h1.bounds.mins[1], -80);
    EXPECT_DOUBLE_EQ(h1.bounds.maxs[2], 100);
    const bface_t* cut = FaceWithNormal(h1, 1, 0, 0);
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(cut->w, nullptr);
    EXPECT_GT(cut->w->getArea(), 100.0);
}

TEST_F(HullExpandTest, AxialBevelSideKeepsTheBrushBoundOnThatSide)
{
    Build(BrushText({{{1, 0, 0}, {64, 0, 0}, "BEVEL"},
                     {{-1, 0, 0}, {0, 0, 0}, "WALL"},
                     {{0, 1, 0}, {0, 64, 0}, "WALL"},
                     {{0, -1, 0}, {0, 0, 0}, "WALL"},
                     {{0, 0, 1}, {0, 0, 64}, "CLIPBEVEL"},
                     {{0, 0, -1}, {0, 0, 0}, "WALL"}}));
    const brush_t& br = g_mapbrushes[0];
    EXPECT_DOUBLE_EQ(br.hulls[1].bounds.maxs[0], 64);
    EXPECT_DOUBLE_EQ(br.hulls[1].bounds.mins[0], -16);
    EXPECT_DOUBLE_EQ(br.hulls[1].bounds.maxs[2], 64);
    EXPECT_DOUBLE_EQ(br.hulls[2].bounds.maxs[0], 64);
    EXPECT_DOUBLE_EQ(br.hulls[2].bounds.maxs[1], 96);
}

TEST_F(HullExpandTest, SortSidesPutsAxialFacesFirstKeepingOrder)
{
    // hull 0 lists faces newest first; windings follow the sorted order
    Build(BrushText({{{1, 1, 0}, {64, 0, 0}, "WALL"},
                     {{0, 0, 1}, {0, 0, 64}, "WALL"},
                     {{1, 1, 1}, {40, 40, 40}, "WALL"},
                     {{-1, 0, 0}, {0, 0, 0}, "WALL"},
                     {{0, -1, 0}, {0, 0, 0}, "WALL"},
                     {{0, 0, -1}, {0, 0, 0}, "WALL"}}));
    std::vector<int> zeros;
    std::vector<const bface_t*> order;
    for (const bface_t* f = g_mapbrushes[0].hulls[0].faces; f; f = f->next) {
        int z = 0;
        for (int i = 0; i < 3; i++)
            z += std::fabs(f->plane->normal[i]) < 0.00001;
        zeros.push_back(z);
        order.push_back(f);
    }
    ASSERT_EQ(zeros.size(), 6u);
    EXPECT_EQ(zeros, (std::vector<int>{2, 2, 2, 2, 1, 0}));
    // axial faces keep their list order: -z, -y, -x, +z (newest first)
    EXPECT_EQ(order[0]->plane->normal[2], -1.0);
    EXPECT_EQ(order[1]->plane->normal[1], -1.0);
    EXPECT_EQ(order[2]->plane->normal[0], -1.0);
    EXPECT_EQ(order[3]->plane->normal[2], 1.0);
}

TEST_F(HullExpandTest, OutsideWorldIsReportedPerAxisAndStopsAfterTheStage)
{
    struct Case {
        double box[6];
        int reports;
    };
    const Case cases[] = {
        {{-131080, 0, 0, 0, 64, 64}, 1},
        {{-131080, 0, 0, 0, 64, 131080}, 2},
        {{-131072, 0, 0, 131072, 64, 64}, 0},  // exactly at the limit passes
    };
    for (const Case& c : cases) {
        ResetCsgForTest();
        ResetMessagesForTest();
        const double* b = c.box;
        // no clip hulls, so only hull 0 is checked
        ParseMap("{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"func_wall\"\n\"vorq_noclip\" \"1\"\n" +
                 BoxText(b[0], b[1], b[2], b[3], b[4], b[5]) + "}\n");
        std::string out = Capture([] { CreateAllBrushes(); });
        EXPECT_EQ(CountOf(out, "outside world(+/-131072)"), c.reports) << out;
        bool exited = false;
        Capture([] { CheckFatal(); }, &exited);
        EXPECT_EQ(exited, c.reports > 0);
    }
}

TEST_F(HullExpandTest, EdgeWithoutOppositeFaceWarnsOnceInHullOne)
{
    ParseMap(World(BoxText(0, 0, 0, 64, 64, 64)));
    brush_t* b = &g_mapbrushes[0];
    MakeBrushPlanes(b);
    MakeHullFaces(b, &b->hulls[0]);
    // keep only the top face: none of its edges has an opposite face
    bface_t* top = nullptr;
    for (bface_t* f = b->hulls[0].faces; f; f = f->next)
        if (f->plane->normal[2] == 1.0)
            top = f;
    ASSERT_NE(top, nullptr);
    bface_t* keep = new bface_t(*top);
    keep->w = top->w->Copy();
    keep->next = nullptr;
    FreeHullFaces(b, 0);
    b->hulls[0].faces = keep;
    std::string out1 = Capture([&] { ExpandBrush(b, 1); });
    EXPECT_EQ(CountOf(out1, "Illegal Brush (edge without opposite face): Entity 0, Brush 0"), 1) << out1;
    std::string out2 = Capture([&] { ExpandBrush(b, 2); });
    EXPECT_EQ(CountOf(out2, "Illegal Brush"), 0) << out2;
}

TEST_F(HullExpandTest, ThreadedCreationMatchesSingleThread)
{
    // many overlapping skew brushes share and nearly share planes
    std::string brushes;
    for (int i = 0; i < 120; i++) {
        double a = i * 0.37, c = std::cos(a), s = std::sin(a);
        double x = (i % 11) * 40.0, y = (i / 11) * 40.0;
        brushes += BrushText({{{c, s, 0}, {x + 32 * c, y + 32 * s, 0}, "WALL"},
                              {{-s, c, 0}, {x - 32 * s, y + 32 * c, 0}, "WALL"},
                              {{-c, -s, 0}, {x - 32 * c, y - 32 * s, 0}, "WALL"},
                              {{s, -c, 0}, {x + 32 * s, y - 32 * c, 0}, "WALL"},
                              {{0.1 * (i % 3), 0, 1}, {x, y, 64.0 + i % 5}, "WALL"},
                              {{0, 0, -1}, {0, 0, (double)(i % 7)}, "WALL"}});
    }
    const std::string map = World(brushes);
    auto snapshot = [&]() {
        std::string s;
        char line[256];
        for (int i = 0; i < g_nummapplanes; i++) {
            snprintf(line, sizeof(line), "%a %a %a %a %d\n", g_mapplanes[i].normal[0], g_mapplanes[i].normal[1],
                     g_mapplanes[i].normal[2], g_mapplanes[i].dist, g_mapplanes[i].type);
            s += line;
        }
        for (int b = 0; b < g_nummapbrushes; b++)
            for (int h = 0; h < NUM_HULLS; h++)
                for (const bface_t* f = g_mapbrushes[b].hulls[h].faces; f; f = f->next) {
                    snprintf(line, sizeof(line), "%d %d %d %u\n", b, h, f->planenum, f->w ? f->w->m_NumPoints : 0);
                    s += line;
                    for (uint32_t k = 0; f->w && k < f->w->m_NumPoints; k++) {
                        snprintf(line, sizeof(line), "%a %a %a\n", f->w->m_Points[k][0], f->w->m_Points[k][1],
                                 f->w->m_Points[k][2]);
                        s += line;
                    }
                }
        return s;
    };
    std::string reference;
    for (int threads : {1, 8, 3}) {
        ResetCsgForTest();
        g_numthreads = threads;
        ParseMap(map);
        CreateAllBrushes();
        std::string s = snapshot();
        if (reference.empty())
            reference = s;
        else
            EXPECT_TRUE(s == reference) << "threads " << threads;
    }
    EXPECT_GT(reference.size(), 10000u);
}

}  // namespace
