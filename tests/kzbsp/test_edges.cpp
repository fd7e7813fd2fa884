// Shared vertices and edges.
#include "kzbsp_fixture.h"

using namespace bsptest;

namespace {

// Checks how GetVertex, GetEdge and the edge output routines fill the global vertex and edge
// tables. The lookups keep state between calls, so SetUp resets both counters and then calls
// MakeFaceEdges; some tests call it again to make the lookup forget earlier vertices and edges.
// GetEdge returns a signed number whose sign gives the walking direction, and OutputEdges_face
// stores such numbers on a face. Faces held in the faces list are freed by TearDown, so a test
// must not free them itself.
class EdgesTest : public BspTest {
protected:
    void SetUp() override
    {
        BspTest::SetUp();
        up = AddPlane(0, 0, 1, 0);
        SetTextures({"wall", "hint"});
        g_numvertexes = 0;
        // Edge numbers start at 1 because a backward walk is returned as the negated number, and 0
        // has no distinct negative.
        g_numedges = 1;
        MakeFaceEdges();
    }
    void TearDown() override
    {
        for (face_t* f : faces)
            FreeFace(f);
        FreeEdgeTables();
        BspTest::TearDown();
    }
    face_t* Face(int planenum, int contents = CONTENTS_EMPTY)
    {
        face_t* f = MakeFace(planenum, 0, {}, contents);
        faces.push_back(f);
        return f;
    }
    int up = 0;
    std::vector<face_t*> faces;
};

// Shared pairs differ by at most 0.015 on an axis and refused ones by at least 0.03, which
// brackets the tolerance. The border cases, such as -7750.01 and -7749.995, need a lookup that
// also finds vertices filed under a neighbouring cell; the last case needs it to compare
// coordinates, not just buckets.
TEST_F(EdgesTest, VerticesAreSnappedAndSharedWithinTolerance)
{
    struct Case {
        const char* what;
        std::array<double, 3> a, b;
        bool shared;
    } cases[] = {
        {"0.01 apart on every axis", {100, 100, 100}, {100.01, 100.01, 100.01}, true},
        {"0.03 apart in x", {100, 100, 100}, {100.03, 100, 100}, false},
        {"0.03 apart in z", {100, 100, 100}, {100, 100, 100.03}, false},
        {"either side of a cell border in x", {-7750.01, 5, 0}, {-7749.995, 5, 0}, true},
        {"either side of a cell border in y", {3, 250.01, 0}, {3, 249.995, 0}, true},
        {"either side of a cell border in x and y", {-7750.01, 250.01, 0}, {-7749.995, 249.995, 0}, true},
        {"far apart in the same bucket (16000 units)", {0, 0, 0}, {16000, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with a fresh lookup, since the point 100, 100, 100 recurs and could
        // otherwise match a vertex left by the case before.
        MakeFaceEdges();
        int va = GetVertex(c.a.data(), up);
        int vb = GetVertex(c.b.data(), up);
        EXPECT_EQ(va == vb, c.shared);
    }
}

TEST_F(EdgesTest, NearIntegerCoordinatesAreStoredAsIntegers)
{
    // The first two values lie 0.0004 and 0.0005 from an integer and snap to it, while 7.25 must
    // pass through unchanged. All three results are exact in a float, so plain equality works.
    const double p[3] = {12.0004, -3.9995, 7.25};
    int v = GetVertex(p, up);
    EXPECT_EQ(g_dvertexes[v].point[0], 12.0f);
    EXPECT_EQ(g_dvertexes[v].point[1], -4.0f);
    EXPECT_EQ(g_dvertexes[v].point[2], 7.25f);
}

// An edge serves two faces, one in each direction. Once f1 and f2 have used e1, f3 opens a new
// edge stored from b to a, so the fourth face, walking a to b, gets that number negated.
TEST_F(EdgesTest, EdgesAreSharedOnceByFacesWalkingThemBackwards)
{
    const double a[3] = {0, 0, 0}, b[3] = {64, 0, 0};
    face_t* f1 = Face(up);
    face_t* f2 = Face(up);
    face_t* f3 = Face(up);
    int e1 = GetEdge(a, b, f1);
    EXPECT_GE(e1, 1);
    EXPECT_EQ(GetEdge(b, a, f2), -e1);  // walked the other way: shared
    int e3 = GetEdge(b, a, f3);          // a third face gets its own edge
    EXPECT_GT(e3, e1);
    EXPECT_EQ(GetEdge(a, b, Face(up)), -e3);  // which a fourth can share

    // The same direction never shares.
    EXPECT_GT(GetEdge(a, b, Face(up)), 0);
}

TEST_F(EdgesTest, EdgesAreNotSharedAcrossWallsContentsOrModels)
{
    const double a[3] = {0, 0, 0}, b[3] = {64, 0, 0};
    struct Case {
        const char* what;
        // These cases count on up being plane 0 with its opposite at 1. A 0 here keeps the plane
        // equal, so that only the contents or the model differ.
        int planenum;
        int contents;
        bool newmodel;
    } cases[] = {
        {"opposite plane of the pair", 1, CONTENTS_EMPTY, false},
        {"different contents", 0, CONTENTS_WATER, false},
        {"another model", 0, CONTENTS_EMPTY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeFaceEdges();
        int e = GetEdge(a, b, Face(up));
        if (c.newmodel)
            MakeFaceEdges();
        // Taken after the possible reset, so the difference counts just what the second GetEdge
        // adds: nothing when both end points are found again, two when the lookup has forgotten
        // them.
        int before = g_numvertexes;
        int r = GetEdge(b, a, Face(c.planenum, c.contents));
        EXPECT_GT(r, 0);
        EXPECT_NE(r, e);
        if (c.newmodel) {
            EXPECT_EQ(g_numvertexes, before + 2);  // vertices are not shared either
        } else {
            EXPECT_EQ(g_numvertexes, before);
        }
    }
}

TEST_F(EdgesTest, FaceEdgesCloseTheOutline)
{
    face_t* f = MakeFace(up, 0, {{0, 0, 0}, {0, 64, 0}, {64, 64, 0}, {64, 0, 0}});
    faces.push_back(f);
    // A face has to be marked as referenced before OutputEdges_face will give it edges.
    f->referenced = 1;
    OutputEdges_face(f);
    ASSERT_NE(f->output_edges, nullptr);
    // The end vertex of each signed edge is the start of the next one.
    auto start = [](int se) { return se >= 0 ? g_dedges[se].v[0] : g_dedges[-se].v[1]; };
    // A negative entry means the stored edge is walked from v[1] to v[0], so both helpers swap the
    // ends. For entry -5, the walk ends at g_dedges[5].v[0].
    auto end = [](int se) { return se >= 0 ? g_dedges[se].v[1] : g_dedges[-se].v[0]; };
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(end(f->output_edges[i]), start(f->output_edges[(i + 1) % 4]));

    // Faces no leaf shows, faces without a projection and never-drawn faces get none.
    face_t* unseen = MakeFace(up, 0, {{0, 0, 0}, {0, 8, 0}, {8, 8, 0}});
    face_t* untextured = MakeFace(up, -1, {{0, 0, 0}, {0, 8, 0}, {8, 8, 0}});
    face_t* hint = MakeFace(up, 1, {{0, 0, 0}, {0, 8, 0}, {8, 8, 0}});
    // Marked as referenced so that the texture alone, index -1 or the hint texture at index 1, can
    // be what keeps these two from getting edges.
    untextured->referenced = hint->referenced = 1;
    for (face_t* g : {unseen, untextured, hint}) {
        faces.push_back(g);
        OutputEdges_face(g);
        EXPECT_EQ(g->output_edges, nullptr);
    }
}

TEST_F(EdgesTest, StructuralFacesGetTheirEdgesBeforeDetailFaces)
{
    // Root with a detail face, front child with a structural face: the
    // structural face's edges come first although it is deeper.
    node_t* root = AllocNode();
    node_t* child = AllocNode();
    node_t* l1 = AllocNode();
    node_t* l2 = AllocNode();
    node_t* l3 = AllocNode();
    // A planenum of -1 marks a leaf, where the walk down the tree stops.
    l1->planenum = l2->planenum = l3->planenum = -1;
    root->planenum = child->planenum = up;
    root->children[0] = child;
    root->children[1] = l1;
    child->children[0] = l2;
    child->children[1] = l3;
    face_t* detail = MakeFace(up, 0, {{0, 0, 0}, {0, 8, 0}, {8, 8, 0}}, CONTENTS_EMPTY, 2);
    face_t* structural = MakeFace(up, 0, {{100, 0, 0}, {100, 8, 0}, {108, 8, 0}});
    detail->referenced = structural->referenced = 1;
    root->faces = detail;
    child->faces = structural;
    faces.push_back(detail);
    faces.push_back(structural);

    // The return value is the next detail level still waiting, here 2 for the detail face, and -1
    // once nothing is left. It can be fed straight back in as the level of the next pass.
    EXPECT_EQ(OutputEdges_r(root, 0), 2);
    EXPECT_NE(structural->output_edges, nullptr);
    EXPECT_EQ(detail->output_edges, nullptr);
    EXPECT_EQ(OutputEdges_r(root, 2), -1);
    ASSERT_NE(detail->output_edges, nullptr);
    // The triangles have no corner in common, so their edges are all new, positive and numbered in
    // order of output. The first detail edge must therefore come after the last structural one.
    EXPECT_GT(detail->output_edges[0], structural->output_edges[2]);
    for (node_t* n : {root, child, l1, l2, l3})
        FreeNode(n);
}

TEST_F(EdgesTest, VertexAndEdgeLimitsEndTheRun)
{
    const double p[3] = {1, 2, 3};
    g_numvertexes = MAX_MAP_VERTS;
    std::string out = ExpectExit([&] { GetVertex(p, up); });
    EXPECT_NE(out.find("MAX_MAP_VERTS"), std::string::npos) << out;

    // Vertices need room again here, or GetEdge would stop at the vertex limit before reaching the
    // edge limit.
    g_numvertexes = 0;
    MakeFaceEdges();
    g_numedges = MAX_MAP_EDGES;
    const double q[3] = {4, 5, 6};
    out = ExpectExit([&] { GetEdge(p, q, Face(up)); });
    EXPECT_NE(out.find("MAX_MAP_EDGES"), std::string::npos) << out;
}

}  // namespace
