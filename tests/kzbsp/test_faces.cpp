// Face and brush splitting, brush construction from a box.
#include <cmath>

#include "kzbsp_fixture.h"

using namespace bsptest;

namespace {

// Checks how faces and brushes are cut by a plane, how a brush is built from a box and what copies
// carry over. SplitFace and SplitBrush report through a front and a back pointer: an uncut input
// comes back itself on one side, while a real cut yields two new pieces. Each test frees its own
// results, so it must follow which pointer owns what after a split. Box sides have planes that
// face inward, which makes the front of a plane the inside.
class FacesTest : public BspTest {
protected:
    void SetUp() override
    {
        BspTest::SetUp();
        floor_plane = AddPlane(0, 0, 1, 0);
        SetTextures({"wall"});
    }
    // Zeroes the struct first, so any field besides normal and dist is 0. The normal is stored as
    // given and must already have unit length.
    static plane_t Plane(double nx, double ny, double nz, double dist)
    {
        plane_t p = {};
        p.normal[0] = nx;
        p.normal[1] = ny;
        p.normal[2] = nz;
        p.dist = dist;
        return p;
    }
    int floor_plane = 0;
};

static void Bounds(const brush_t* b, double mins[3], double maxs[3])
{
    CalcBrushBounds(b, mins, maxs);
}

static int CountSides(const brush_t* b)
{
    int n = 0;
    for (const side_t* s = b->sides; s; s = s->next)
        n++;
    return n;
}

// In the square, two corners lie on each side of x = 32 and the crossings at (32, 64) and (32, 0)
// go to both pieces, giving 4 and 4. The triangle has a corner on the plane, which both pieces
// share, plus one crossing, giving 3 and 3. A point at 32.03 still counts as on the plane, so that
// face is not cut.
TEST_F(FacesTest, SplitFaceDividesPointsAndAddsCrossings)
{
    struct Case {
        const char* what;
        std::vector<std::array<double, 3>> pts;
        plane_t plane;
        int front_points;  // -1: no front piece
        int back_points;
        bool same_face_front;  // the input face itself is the front result
        bool same_face_back;
    } cases[] = {
        {"square cut through the middle", {{0, 0, 0}, {0, 64, 0}, {64, 64, 0}, {64, 0, 0}}, Plane(1, 0, 0, 32), 4, 4,
         false, false},
        {"triangle cut through a vertex", {{0, 0, 0}, {32, 64, 0}, {64, 0, 0}}, Plane(1, 0, 0, 32), 3, 3, false, false},
        {"wholly in front", {{40, 0, 0}, {40, 64, 0}, {64, 64, 0}}, Plane(1, 0, 0, 32), 3, -1, true, false},
        {"wholly behind, touching", {{0, 0, 0}, {0, 64, 0}, {32.03, 64, 0}}, Plane(1, 0, 0, 32), -1, 3, false, true},
        {"lying in the plane, leaning up", {{0, 0, 0.03}, {0, 64, 0.03}, {64, 64, 0.03}}, Plane(0, 0, 1, 0), 3, -1,
         true, false},
        {"lying in the plane exactly", {{0, 0, 0}, {0, 64, 0}, {64, 64, 0}}, Plane(0, 0, 1, 0), -1, 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        face_t* f = MakeFace(floor_plane, 0, c.pts);
        face_t *front = nullptr, *back = nullptr;
        SplitFace(f, &c.plane, &front, &back);
        EXPECT_EQ(front ? front->numpoints : -1, c.front_points);
        EXPECT_EQ(back ? back->numpoints : -1, c.back_points);
        EXPECT_EQ(front == f, c.same_face_front);
        EXPECT_EQ(back == f, c.same_face_back);
        // Both pieces exist only in the two cases cut at x = 32, which is why the bound is written
        // out; a cut along another plane would need its own check. The 0.04 leaves room for points
        // that count as on the plane.
        if (front && back) {
            for (int i = 0; i < front->numpoints; i++)
                EXPECT_GE(front->pts[i][0], 32 - 0.04);
            for (int i = 0; i < back->numpoints; i++)
                EXPECT_LE(back->pts[i][0], 32 + 0.04);
            EXPECT_EQ(front->texinfo_index, 0);
            EXPECT_EQ(back->planenum, floor_plane);
        }
        // When nothing was cut, one pointer is null and the other is f, so f is released through
        // it and FreeFace is also handed the null. The test below keeps one face from being freed
        // twice.
        FreeFace(front);
        if (back != front)
            FreeFace(back);
    }
}

// A structural face lying in the plane goes by the sum of its point distances: three points at
// 0.001 give 0.003, above 1e-5, so it goes in front even though it faces down. A detail face goes
// by its normal instead; both detail cases lean the opposite way to show that the lean is ignored.
TEST_F(FacesTest, FaceInTheSplitPlaneGoesByLeanOrByNormal)
{
    const int up = floor_plane, down = floor_plane + 1;
    struct Case {
        const char* what;
        int planenum;
        int detail;
        double z;
        bool front;
    } cases[] = {
        {"structural, leaning above by more than 1e-5 in sum", down, 0, 0.001, true},
        {"structural, exactly on the plane", up, 0, 0, false},
        {"structural, leaning below", up, 0, -0.01, false},
        {"detail facing up", up, 1, -0.01, true},
        {"detail facing down", down, 1, 0.01, false},
    };
    const plane_t split = Plane(0, 0, 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        face_t* f = MakeFace(c.planenum, 0, {{0, 0, c.z}, {0, 64, c.z}, {64, 64, c.z}}, CONTENTS_EMPTY, c.detail);
        face_t *front = nullptr, *back = nullptr;
        SplitFace(f, &split, &front, &back);
        EXPECT_EQ(front == f, c.front);
        EXPECT_EQ(back == f, !c.front);
        FreeFace(f);
    }
}

TEST_F(FacesTest, SplitFaceRefusesMoreThanMaxEdgesAndFreedFaces)
{
    // A 48-gon of which the cut removes one corner: the front keeps 47
    // points and gains two crossings.
    std::vector<std::array<double, 3>> pts;
    // Corner 0 sits at x = 1000 and its neighbours at about 991.4, so the cut at 995 removes that
    // corner alone. The front would then hold 47 + 2 = 49 points, one over the limit of 48. The
    // negative angle gives the same clockwise order, seen from above, as the other faces here.
    for (int i = 0; i < MAXEDGES; i++) {
        double a = -2 * M_PI * i / MAXEDGES;
        pts.push_back({1000 * std::cos(a), 1000 * std::sin(a), 0});
    }
    face_t* f = MakeFace(floor_plane, 0, pts);
    plane_t cut = Plane(-1, 0, 0, -995);  // keeps x < 995 in front
    face_t *front = nullptr, *back = nullptr;
    std::string out = ExpectExit([&] { SplitFace(f, &cut, &front, &back); });
    EXPECT_NE(out.find("SplitFace: numpoints > MAXEDGES"), std::string::npos) << out;
    // The aborted split handed back no pieces, so f still belongs to this test.
    FreeFace(f);

    face_t* freed = MakeFace(floor_plane, 0, {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}});
    // A point count of -1 is the mark by which SplitFace recognises a freed face.
    freed->numpoints = -1;
    out = ExpectExit([&] { SplitFace(freed, &cut, &front, &back); });
    EXPECT_NE(out.find("SplitFace: freed face"), std::string::npos) << out;
    FreeFace(freed);
}

TEST_F(FacesTest, BrushFromBoxAndItsSplits)
{
    const double mins[3] = {-16, -32, 0}, maxs[3] = {16, 32, 64};
    brush_t* b = BrushFromBox(mins, maxs);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CountSides(b), 6);
    double bmins[3], bmaxs[3];
    Bounds(b, bmins, bmaxs);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(bmins[i], mins[i], 1e-6);
        EXPECT_NEAR(bmaxs[i], maxs[i], 1e-6);
    }
    // Every side faces into the box.
    const double centre[3] = {0, 0, 32};
    // The bottom plane, for example, has normal z 1 and dist 0, which puts the centre at 32 - 0 =
    // 32, on the positive side.
    for (const side_t* s = b->sides; s; s = s->next)
        EXPECT_GT(DotProduct(s->plane.normal, centre) - s->plane.dist, 0);

    // A cut through the middle gives two halves of six sides each.
    brush_t* copy = NewBrushFromBrush(b);
    plane_t mid = Plane(0, 0, 1, 16);
    brush_t *front = nullptr, *back = nullptr;
    // The split uses up copy, so only the halves are freed afterwards; b stays whole for the cases
    // below.
    SplitBrush(copy, &mid, &front, &back);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    // Four walls, one original end and the new side along the cut make six.
    EXPECT_EQ(CountSides(front), 6);
    EXPECT_EQ(CountSides(back), 6);
    Bounds(front, bmins, bmaxs);
    // The cut at 16 leaves pieces 48 and 16 units high, so swapped front and back results would
    // show up in the bounds.
    EXPECT_NEAR(bmins[2], 16, 1e-6);
    EXPECT_NEAR(bmaxs[2], 64, 1e-6);
    Bounds(back, bmins, bmaxs);
    EXPECT_NEAR(bmins[2], 0, 1e-6);
    EXPECT_NEAR(bmaxs[2], 16, 1e-6);
    FreeBrush(front);
    FreeBrush(back);

    // A plane that only touches the brush leaves it whole on one side.
    struct Touch {
        plane_t plane;
        bool front;
    } touches[] = {{Plane(0, 0, 1, 0), true}, {Plane(0, 0, 1, 64.05), false}, {Plane(1, 0, 0, -16), true}};
    for (const Touch& t : touches) {
        brush_t* c = NewBrushFromBrush(b);
        // The uncut brush comes back as c itself, so a single FreeBrush covers either outcome.
        // With the plane at z = 64.05 the whole box, which ends at 64, lies behind it.
        SplitBrush(c, &t.plane, &front, &back);
        EXPECT_EQ(front == c, t.front);
        EXPECT_EQ(back == c, !t.front);
        FreeBrush(c);
    }

    // Clipping away everything leaves no brush.
    brush_t* c = NewBrushFromBrush(b);
    plane_t above = Plane(0, 0, 1, 100);
    // ClipBrush keeps the part in front of the plane, and nothing of the box reaches z = 100. It
    // also sets the caller's pointer to null, so there is no brush left in c to free.
    EXPECT_EQ(ClipBrush(&c, &above, 1e-5), nullptr);
    EXPECT_EQ(c, nullptr);
    FreeBrush(b);
}

// The bottom side keeps z >= 10 and the top side z <= 0. No point meets both, so no brush is left
// and nothing has to be freed.
TEST_F(FacesTest, BrushFromInvertedBoxVanishes)
{
    const double mins[3] = {0, 0, 10}, maxs[3] = {16, 16, 0};
    EXPECT_EQ(BrushFromBox(mins, maxs), nullptr);
}

TEST_F(FacesTest, CopiesKeepTheirOwnWindings)
{
    const double mins[3] = {0, 0, 0}, maxs[3] = {8, 8, 8};
    brush_t* b = BrushFromBox(mins, maxs);
    brush_t* c = NewBrushFromBrush(b);
    ASSERT_EQ(CountSides(b), CountSides(c));
    // The loop stops on s alone, so the side counts must be equal first or t could run out and be
    // null. Separate windings are what allow both brushes to be freed.
    for (side_t *s = b->sides, *t = c->sides; s; s = s->next, t = t->next) {
        EXPECT_NE(s->winding, t->winding);
        EXPECT_EQ(s->winding->m_NumPoints, t->winding->m_NumPoints);
        EXPECT_DOUBLE_EQ(s->plane.dist, t->plane.dist);
    }
    FreeBrush(b);
    FreeBrush(c);

    // Water, level 3 and the hint kind differ from what a plain test face gets, so a match shows
    // they were copied. The points are not: the new face starts with none and is filled by its
    // user.
    face_t* f = MakeFace(floor_plane, 0, {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}}, CONTENTS_WATER, 3);
    f->face_kind = face_hint;
    face_t* g = NewFaceFromFace(f);
    EXPECT_EQ(g->numpoints, 0);
    EXPECT_EQ(g->contents, CONTENTS_WATER);
    EXPECT_EQ(g->detaillevel, 3);
    EXPECT_EQ(g->face_kind, face_hint);
    EXPECT_EQ(g->planenum, floor_plane);
    FreeFace(f);
    FreeFace(g);
    face_t* fresh = AllocFace();
    // A new face has -1 for its plane because 0 is a valid plane number.
    EXPECT_EQ(fresh->planenum, -1);
    FreeFace(fresh);
}

}  // namespace
