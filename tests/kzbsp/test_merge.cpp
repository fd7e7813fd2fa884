// Coplanar face merging and face subdivision.
#include "kzbsp_fixture.h"

using namespace bsptest;

namespace {

// Builds faces on the plane z = 0, chains them into a surface, and looks at the list that merging
// or subdividing leaves behind.
class MergeTest : public BspTest {
protected:
    void SetUp() override
    {
        BspTest::SetUp();
        up = AddPlane(0, 0, 1, 0);
        SetTextures({"wall", "brick", "hint"});
        g_texinfo[2].flags = 0;
    }
    // Square on z = 0 wound for the upward face.
    static std::vector<std::array<double, 3>> Square(double x0, double y0, double sx, double sy)
    {
        // Clockwise as seen from above: a 64-unit square at the origin runs (0,0), (0,64),
        // (64,64), (64,0).
        return {{x0, y0, 0}, {x0, y0 + sy, 0}, {x0 + sx, y0 + sy, 0}, {x0 + sx, y0, 0}};
    }
    // Chains the faces to a new surface, which then owns them: the test gives them back through
    // Free.
    surface_t* Surface(std::vector<face_t*> faces)
    {
        surface_t* s = AllocSurface();
        s->planenum = up;
        // Each face is put at the head of the list, so going backwards leaves them in the order of
        // the argument. Some tests look at the first face and rely on that.
        for (auto it = faces.rbegin(); it != faces.rend(); ++it) {
            (*it)->next = s->faces;
            s->faces = *it;
        }
        return s;
    }
    static int Count(const surface_t* s)
    {
        int n = 0;
        for (const face_t* f = s->faces; f; f = f->next)
            n++;
        return n;
    }
    void Free(surface_t* s)
    {
        // The faces go first, while the surface that holds the head of their list still exists.
        FreeFaceList(s->faces);
        FreeSurface(s);
    }
    // Index of the plane facing up. The entry after it is the same plane facing down.
    int up = 0;
};

TEST_F(MergeTest, SquaresSharingAnEdgeMergeIntoOneRectangle)
{
    surface_t* s = Surface({MakeFace(up, 0, Square(0, 0, 64, 64)), MakeFace(up, 0, Square(64, 0, 64, 64)),
                            MakeFace(up, 0, Square(128, 0, 64, 64))});
    MergePlaneFaces(s);
    ASSERT_EQ(Count(s), 1);
    const face_t* f = s->faces;
    EXPECT_EQ(f->numpoints, 4);  // points on straight runs are dropped
    // The bounds start inside out, so the first point sets both ends.
    double mins[3] = {1e9, 1e9, 1e9}, maxs[3] = {-1e9, -1e9, -1e9};
    AddFaceToBounds(f, mins, maxs);
    EXPECT_DOUBLE_EQ(mins[0], 0);
    EXPECT_DOUBLE_EQ(maxs[0], 192);
    EXPECT_DOUBLE_EQ(maxs[1], 64);
    Free(s);
}

TEST_F(MergeTest, GridOfSquaresMergesIntoOneFace)
{
    std::vector<face_t*> list;
    // 36 squares can't become one by joining direct neighbours once. A merged face has to be tried
    // again with the others until nothing fits.
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++)
            list.push_back(MakeFace(up, 0, Square(64.0 * x, 64.0 * y, 64, 64)));
    // A face elsewhere on the plane stays as it is.
    list.push_back(MakeFace(up, 0, Square(1000, 1000, 8, 8)));
    surface_t* s = Surface(list);
    MergePlaneFaces(s);
    ASSERT_EQ(Count(s), 2);
    // The lone square has four points too, so the size is what tells them apart: 6 * 64 = 384
    // against 8.
    EXPECT_EQ(s->faces->numpoints, 4);
    double mins[3] = {1e9, 1e9, 1e9}, maxs[3] = {-1e9, -1e9, -1e9};
    AddFaceToBounds(s->faces, mins, maxs);
    EXPECT_DOUBLE_EQ(maxs[0] - mins[0], 384);
    EXPECT_DOUBLE_EQ(maxs[1] - mins[1], 384);
    Free(s);
}

TEST_F(MergeTest, FacesThatDifferStayApart)
{
    // Without the change the two squares would merge, as the first test shows, so the one altered
    // field is what keeps them apart.
    struct Case {
        const char* what;
        std::function<void(face_t*)> change;
    } cases[] = {
        {"texture projection", [](face_t* f) { f->texinfo_index = 1; }},
        {"contents", [](face_t* f) { f->contents = CONTENTS_WATER; }},
        {"detail level", [](face_t* f) { f->detaillevel = 1; }},
        {"style", [](face_t* f) { f->face_kind = face_skip; }},
        {"plane side", [&](face_t* f) { f->planenum = up + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        face_t* a = MakeFace(up, 0, Square(0, 0, 64, 64));
        face_t* b = MakeFace(up, 0, Square(64, 0, 64, 64));
        c.change(b);
        surface_t* s = Surface({a, b});
        MergePlaneFaces(s);
        EXPECT_EQ(Count(s), 2);
        Free(s);
    }
}

TEST_F(MergeTest, ConcaveOutlinesAndCornerContactsStayApart)
{
    // A tall and a short rectangle sharing only part of... an L: the short one
    // shares its full edge with the lower half of the tall one's edge.
    surface_t* s = Surface({MakeFace(up, 0, {{0, 0, 0}, {0, 128, 0}, {64, 128, 0}, {64, 64, 0}, {64, 0, 0}}),
                            MakeFace(up, 0, Square(64, 0, 64, 64))});
    // The tall face has an extra point at (64,64), so the two do share a whole edge. What rules
    // out the merge is the inward corner the joined outline would have there.
    MergePlaneFaces(s);
    EXPECT_EQ(Count(s), 2);
    Free(s);

    // Squares touching at a corner have no shared edge.
    s = Surface({MakeFace(up, 0, Square(0, 0, 64, 64)), MakeFace(up, 0, Square(64, 64, 64, 64))});
    // They have the point (64,64) in common but no edge to join along.
    MergePlaneFaces(s);
    EXPECT_EQ(Count(s), 2);
    Free(s);
}

TEST_F(MergeTest, BentOutlineKeepsTheCornerPoint)
{
    // A square and a triangle on its right edge: the result is a pentagon
    // that keeps both ends of the shared edge (the outline bends there).
    surface_t* s = Surface({MakeFace(up, 0, Square(0, 0, 64, 64)),
                            MakeFace(up, 0, {{64, 0, 0}, {64, 64, 0}, {96, 32, 0}})});
    MergePlaneFaces(s);
    ASSERT_EQ(Count(s), 1);
    // Four and three points less the two that coincide make five. Neither shared point lies on a
    // straight run, so none can be dropped.
    EXPECT_EQ(s->faces->numpoints, 5);
    Free(s);
}

TEST_F(MergeTest, MergeAllReportsTheFacesLeft)
{
    g_verbose = true;
    surface_t* a = Surface({MakeFace(up, 0, Square(0, 0, 64, 64)), MakeFace(up, 0, Square(64, 0, 64, 64))});
    surface_t* b = Surface({MakeFace(up, 1, Square(0, 0, 8, 8))});
    // MergeAll follows the chain of surfaces from the first one.
    a->next = b;
    std::string out = Captured([&] { MergeAll(a); });
    EXPECT_NE(out.find("---- MergeAll ----"), std::string::npos);
    // The two squares of the first surface become one face, and the single face of the second
    // makes two.
    EXPECT_NE(out.find("2 mergefaces"), std::string::npos) << out;
    // Free handles one surface and does not follow its chain, so both are released separately.
    Free(a);
    Free(b);
}

// Extents of a face list on s (x) as (min, max) pairs in list order.
static std::vector<std::pair<double, double>> SExtents(const face_t* list)
{
    std::vector<std::pair<double, double>> out;
    for (const face_t* f = list; f; f = f->next) {
        double lo = 1e9, hi = -1e9;
        for (int i = 0; i < f->numpoints; i++) {
            lo = std::min(lo, f->pts[i][0]);
            hi = std::max(hi, f->pts[i][0]);
        }
        out.push_back({lo, hi});
    }
    return out;
}

TEST_F(MergeTest, SubdivideCutsBackPiecesSixteenTexelsBelowTheSize)
{
    // A face wider than 528 is cut at 528 - 16 = 512, and the rest is measured again. So 1100
    // gives 512, 512 and the remaining 76, while a width of exactly 528 is left whole.
    struct Case {
        const char* what;
        double width;
        std::vector<std::pair<double, double>> pieces;
    } cases[] = {
        {"1024 wide", 1024, {{0, 512}, {512, 1024}}},
        {"exactly the size", 528, {{0, 528}}},
        {"1100 wide", 1100, {{0, 512}, {512, 1024}, {1024, 1100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        face_t* f = MakeFace(up, 0, Square(0, 0, c.width, 64));
        face_t* tail = MakeFace(up, 1, Square(0, 0, 8, 8));
        f->next = tail;
        face_t* list = f;
        // Walk the list through the link as the tree builder does.
        for (face_t** link = &list; *link; link = &(*link)->next)
            SubdivideFace(*link, link);
        auto got = SExtents(list);
        auto want = c.pieces;
        want.push_back({0, 8});  // the former successor stays last
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_NEAR(got[i].first, want[i].first, 1e-6);
            EXPECT_NEAR(got[i].second, want[i].second, 1e-6);
        }
        FreeFaceList(list);
    }
}

TEST_F(MergeTest, SubdivideCutsBothAxes)
{
    // With a size of 64 the cut falls at 64 - 16 = 48. The 96-unit square splits into 48 and 48 on
    // both axes, which makes four pieces.
    g_subdivide_size = 64;
    face_t* list = MakeFace(up, 0, Square(0, 0, 96, 96));
    for (face_t** link = &list; *link; link = &(*link)->next)
        SubdivideFace(*link, link);
    int n = 0;
    for (face_t* f = list; f; f = f->next) {
        n++;
        double mins[3] = {1e9, 1e9, 1e9}, maxs[3] = {-1e9, -1e9, -1e9};
        AddFaceToBounds(f, mins, maxs);
        EXPECT_LE(maxs[0] - mins[0], 64);
        EXPECT_LE(maxs[1] - mins[1], 64);
    }
    EXPECT_EQ(n, 4);
    FreeFaceList(list);
}

TEST_F(MergeTest, FacesThatAreNeverSubdivided)
{
    struct Case {
        const char* what;
        int texinfo;
        int kind;
        int flags;
    } cases[] = {
        {"no projection", -1, face_normal, 0},
        {"special projection", 0, face_normal, TEX_SPECIAL},
        {"hint", 0, face_hint, 0},
        {"skip", 0, face_skip, 0},
        {"null", 0, face_null, 0},
        {"discardable", 0, face_discardable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for every case, so the special flag of one case doesn't carry over and hide the
        // effect of the kinds that follow.
        g_texinfo[0].flags = c.flags;
        // Far above the size limit, so an ordinary face of this size would be cut into many
        // pieces.
        face_t* f = MakeFace(up, c.texinfo, Square(0, 0, 4096, 4096));
        f->face_kind = c.kind;
        face_t* list = f;
        SubdivideFace(f, &list);
        // A cut would have replaced the face through the link. Here the list still begins with the
        // same face, and nothing follows it.
        EXPECT_EQ(list, f);
        EXPECT_EQ(f->next, nullptr);
        EXPECT_EQ(f->numpoints, 4);
        FreeFace(f);
    }
}

}  // namespace
