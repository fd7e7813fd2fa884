// T-junction fixing.
#include "kzbsp_fixture.h"

using namespace bsptest;

namespace {

// Checks how tjunc changes flat faces in the z = 0 plane when the corner of one lies inside an
// edge of another. The fixture builds a small tree, a root on that plane with two leaves; each
// test hangs faces on it, calls tjunc(root) and looks at point counts, printed totals and the
// node's face list. Flags such as g_notjunc have to be set before that call. Faces in the root's
// list are freed by the fixture after the test, while anything hung deeper is the test's own to
// clean up.
class TjuncTest : public BspTest {
protected:
    void SetUp() override
    {
        BspTest::SetUp();
        up = AddPlane(0, 0, 1, 0);
        SetTextures({"wall"});
        root = AllocNode();
        root->planenum = up;
        // A planenum of -1 marks a leaf, so the tree ends at these two children.
        for (int i = 0; i < 2; i++) {
            root->children[i] = AllocNode();
            root->children[i]->planenum = -1;
        }
    }
    void TearDown() override
    {
        for (face_t* f = root->faces; f; f = f->next)
            f->linked_face = nullptr;
        FreeFaceList(root->faces);
        FreeNode(root->children[0]);
        FreeNode(root->children[1]);
        FreeNode(root);
        BspTest::TearDown();
    }
    // Prepends from the back of the list, so that the node's list ends up in the order given:
    // {big, left, right} has big at its head.
    void SetFaces(std::vector<face_t*> list)
    {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            (*it)->next = root->faces;
            root->faces = *it;
        }
    }
    // Compares x and y only, which is enough because the faces here all lie at z = 0.
    static bool HasPoint(const face_t* f, double x, double y)
    {
        for (int i = 0; i < f->numpoints; i++)
            if (std::fabs(f->pts[i][0] - x) < 1e-6 && std::fabs(f->pts[i][1] - y) < 1e-6)
                return true;
        return false;
    }
    int up = 0;
    node_t* root = nullptr;
};

TEST_F(TjuncTest, CornerOnANeighboursEdgeBecomesAPointOfThatEdge)
{
    // A 128-wide square below two 64-wide squares: their shared corner
    // (64, 128) lies inside the big square's top edge.
    face_t* big = MakeFace(up, 0, {{0, 0, 0}, {0, 128, 0}, {128, 128, 0}, {128, 0, 0}});
    face_t* left = MakeFace(up, 0, {{0, 128, 0}, {0, 192, 0}, {64, 192, 0}, {64, 128, 0}});
    face_t* right = MakeFace(up, 0, {{64, 128, 0}, {64, 192, 0}, {128, 192, 0}, {128, 128, 0}});
    SetFaces({big, left, right});
    g_verbose = true;
    std::string out = Captured([&] { tjunc(root); });
    EXPECT_EQ(big->numpoints, 5);
    EXPECT_TRUE(HasPoint(big, 64, 128));
    // The new point lies between the ends of the edge it was put in.
    for (int i = 0; i < 5; i++) {
        // Of the five points only the inserted one has x = 64, since the square's own corners are
        // at 0 and 128. Adding 4 modulo 5 steps back one point, so the check holds in either
        // winding direction and also across the end of the array.
        if (HasPoint(big, 64, 128) && std::fabs(big->pts[i][0] - 64) < 1e-6) {
            EXPECT_DOUBLE_EQ(big->pts[(i + 4) % 5][1], 128);
            EXPECT_DOUBLE_EQ(big->pts[(i + 1) % 5][1], 128);
        }
    }
    // The small squares meet each other and the big one at their own corners, so no foreign corner
    // falls inside their edges.
    EXPECT_EQ(left->numpoints, 4);
    EXPECT_EQ(right->numpoints, 4);
    EXPECT_NE(out.find("1 edges added by tjunctions"), std::string::npos) << out;
    EXPECT_NE(out.find("0 faces added by tjunctions"), std::string::npos) << out;
    // The node's list is rebuilt: the last face first.
    EXPECT_EQ(root->faces, right);
}

TEST_F(TjuncTest, PointsCloseToACornerAreNotInserted)
{
    face_t* big = MakeFace(up, 0, {{0, 0, 0}, {0, 128, 0}, {128, 128, 0}, {128, 0, 0}});
    face_t* near_corner = MakeFace(up, 0, {{0.03, 128, 0}, {0.03, 160, 0}, {32, 160, 0}, {32, 128, 0}});
    SetFaces({big, near_corner});
    tjunc(root);
    EXPECT_EQ(big->numpoints, 5);  // (32, 128) only; (0.03, 128) is within 0.04 of the corner
    EXPECT_TRUE(HasPoint(big, 32, 128));
}

TEST_F(TjuncTest, NoTjuncLeavesFacesAlone)
{
    face_t* big = MakeFace(up, 0, {{0, 0, 0}, {0, 128, 0}, {128, 128, 0}, {128, 0, 0}});
    face_t* small = MakeFace(up, 0, {{0, 128, 0}, {0, 192, 0}, {64, 192, 0}, {64, 128, 0}});
    SetFaces({big, small});
    g_notjunc = true;
    g_verbose = true;
    std::string out = Captured([&] { tjunc(root); });
    EXPECT_EQ(big->numpoints, 4);
    EXPECT_NE(out.find("---- tjunc ----"), std::string::npos);
    EXPECT_EQ(out.find("edges added"), std::string::npos) << out;
    // With the pass switched off the list is not rebuilt either, so the first face is still the
    // first one; a rebuilt list would start with the last.
    EXPECT_EQ(root->faces, big);
}

TEST_F(TjuncTest, FacesGrowingPastTheLimitAreCutIntoLinkedPieces)
{
    // A square whose top edge meets 26 small faces: it gains 26 points (30 in all).
    face_t* big = MakeFace(up, 0, {{0, 0, 0}, {0, 100, 0}, {270, 100, 0}, {270, 0, 0}});
    std::vector<face_t*> list = {big};
    // The 27 faces have their lower corners at x = 0, 10, ... 270. The two outer ones coincide
    // with corners of the big face, which leaves 10 to 260, or 26 new points on top of its 4.
    for (int k = 0; k < 27; k++) {
        double x0 = 10.0 * k, x1 = 10.0 * (k + 1);
        if (k == 26)
            x1 = 270;
        list.push_back(MakeFace(up, 0, {{x0, 100, 0}, {x0, 110, 0}, {x1, 110, 0}, {x1, 100, 0}}));
    }
    SetFaces(list);
    tjunc(root);
    ASSERT_NE(big->linked_face, nullptr);
    const face_t* piece = big->linked_face;
    // No further link means that one cut was enough for 30 points.
    EXPECT_EQ(piece->linked_face, nullptr);
    EXPECT_LE(big->numpoints, MAXPOINTS);
    EXPECT_LE(piece->numpoints, MAXPOINTS);
    // The two share the cut line's two points, so together they hold the
    // 30 points plus the two again.
    EXPECT_EQ(big->numpoints + piece->numpoints, 30 + 2);
    int shared = 0;
    for (int i = 0; i < piece->numpoints; i++)
        if (HasPoint(big, piece->pts[i][0], piece->pts[i][1]))
            shared++;
    EXPECT_EQ(shared, 2);
    // Both pieces are in the node's list.
    bool found = false;
    for (const face_t* f = root->faces; f; f = f->next)
        found = found || f == piece;
    EXPECT_TRUE(found);
}

TEST_F(TjuncTest, FacesOfDeeperNodesAreFixedToo)
{
    node_t* child = root->children[0];
    // A real plane makes this child an inner node, so it needs two leaves of its own.
    child->planenum = AddPlane(1, 0, 0, 0);
    child->children[0] = AllocNode();
    child->children[1] = AllocNode();
    child->children[0]->planenum = child->children[1]->planenum = -1;
    face_t* big = MakeFace(up, 0, {{0, 0, 0}, {0, 128, 0}, {128, 128, 0}, {128, 0, 0}});
    face_t* small = MakeFace(up, 0, {{0, 128, 0}, {0, 192, 0}, {64, 192, 0}, {64, 128, 0}});
    SetFaces({small});
    child->faces = big;
    tjunc(root);
    EXPECT_EQ(big->numpoints, 5);
    // TearDown frees the root's faces and its two direct children, nothing below them. The faces
    // and leaves hung on this child therefore go here, and it is turned back into a plain leaf.
    FreeFaceList(child->faces);
    child->faces = nullptr;
    FreeNode(child->children[0]);
    FreeNode(child->children[1]);
    child->planenum = -1;
}

}  // namespace
