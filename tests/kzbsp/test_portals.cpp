// Node portals and the portal file.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "filelib.h"
#include "testutil.h"
#include "treeworld.h"

using namespace treeworld;

namespace {

class PortalsTest : public TreeTest {};

// Two rooms of 96 units side by side, joined through a doorway in the lower
// half of the 16-unit wall between them:
//   room A  x 16..112,  room B  x 128..224,  y 16..112, z 16..112;
//   doorway x 112..128, y 16..112, z 16..64.
Grid TwoRooms()
{
    Grid g({0, 16, 112, 128, 224, 240}, {0, 16, 112, 128}, {0, 16, 64, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {240, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double a0[3] = {16, 16, 16}, a1[3] = {112, 112, 112};
    g.fill(a0, a1, CONTENTS_EMPTY);
    const double b0[3] = {128, 16, 16}, b1[3] = {224, 112, 112};
    g.fill(b0, b1, CONTENTS_EMPTY);
    const double d0[3] = {112, 16, 16}, d1[3] = {128, 112, 64};
    g.fill(d0, d1, CONTENTS_EMPTY);
    return g;
}

struct PortalLine {
    unsigned points;
    int a, b;
    std::vector<std::array<double, 3>> pts;
};

struct PortalFile {
    int leafs = -1, portals = -1;
    std::vector<int> counts;
    std::vector<PortalLine> lines;
};

PortalFile ReadPortalFile(const std::string& text)
{
    PortalFile pf;
    std::istringstream in(text);
    in >> pf.leafs >> pf.portals;
    for (int i = 0; i < pf.leafs; i++) {
        int c;
        in >> c;
        pf.counts.push_back(c);
    }
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        PortalLine pl;
        std::istringstream ls(line);
        ls >> pl.points >> pl.a >> pl.b;
        for (unsigned i = 0; i < pl.points; i++) {
            char c;
            std::array<double, 3> p;
            ls >> c >> p[0] >> p[1] >> p[2] >> c;
            pl.pts.push_back(p);
        }
        pf.lines.push_back(pl);
    }
    return pf;
}

TEST_F(PortalsTest, TwoRoomsAndADoorway)
{
    node_t* root = Build(TwoRooms());
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    testing::internal::CaptureStdout();
    root = FillOutside(root, true, 0);
    trees.back() = root;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(out.find("BSP generation successful, writing portal file"), std::string::npos) << out;
    EXPECT_FALSE(kztest::FileExists(g_pointfilename));
    EXPECT_FALSE(kztest::FileExists(g_linefilename));

    const std::string text = kztest::ReadText(g_portfilename);
    const PortalFile pf = ReadPortalFile(text);
    // By hand: the doorway spans the rooms' full width, so the open space is
    // the lower floor (both rooms below z = 64 and the doorway, one box
    // x 16..224) and the upper halves of room A and room B. The one plane that
    // crosses the open space is the wall's underside z = 64; the other planes
    // only bound it. Three leaves, and two portals at z = 64: A's upper half to
    // the floor (x 16..112) and B's upper half to the floor (x 128..224).
    ASSERT_EQ(pf.leafs, 3) << text;
    ASSERT_EQ(pf.portals, 2) << text;
    EXPECT_EQ(pf.counts, (std::vector<int>{1, 1, 1}));
    ASSERT_EQ(pf.lines.size(), 2u) << text;
    const double pa[3] = {64, 64, 90}, pfloor[3] = {120, 64, 40}, pb[3] = {176, 64, 90};
    const int la = PointInLeaf(root, pa)->portal_leaf_number;
    const int lf = PointInLeaf(root, pfloor)->portal_leaf_number;
    const int lb = PointInLeaf(root, pb)->portal_leaf_number;
    EXPECT_EQ(std::set<int>({la, lf, lb}), std::set<int>({0, 1, 2}));
    std::vector<double> xlo;
    for (const PortalLine& l : pf.lines) {
        EXPECT_EQ(l.points, 4u);
        double mins[3] = {1e9, 1e9, 1e9}, maxs[3] = {-1e9, -1e9, -1e9};
        for (const auto& p : l.pts)
            for (int k = 0; k < 3; k++) {
                mins[k] = std::min(mins[k], p[k]);
                maxs[k] = std::max(maxs[k], p[k]);
            }
        EXPECT_EQ(mins[2], 64);
        EXPECT_EQ(maxs[2], 64);
        EXPECT_EQ(mins[1], 16);
        EXPECT_EQ(maxs[1], 112);
        EXPECT_EQ(maxs[0] - mins[0], 96);
        xlo.push_back(mins[0]);
        const std::set<int> pair = {l.a, l.b};
        EXPECT_EQ(pair, mins[0] == 16 ? std::set<int>({la, lf}) : std::set<int>({lf, lb}));
        // The winding's own plane faces like the portal's plane: into leaf a,
        // the front node (the reader turns it round for the way out of a).
        const double d0[3] = {l.pts[0][0] - l.pts[1][0], l.pts[0][1] - l.pts[1][1], l.pts[0][2] - l.pts[1][2]};
        const double d2[3] = {l.pts[2][0] - l.pts[1][0], l.pts[2][1] - l.pts[1][1], l.pts[2][2] - l.pts[1][2]};
        double n[3];
        CrossProduct(d0, d2, n);
        const double* from = l.a == la ? pa : (l.a == lf ? pfloor : pb);
        const double towards = n[2] * (from[2] - 64);
        EXPECT_GT(towards, 0) << "winding must face into leaf a";
    }
    std::sort(xlo.begin(), xlo.end());
    EXPECT_EQ(xlo, (std::vector<double>{16, 128}));
    // The exact text of the first lines.
    char head[64];
    snprintf(head, sizeof(head), "3\n2\n1\n1\n1\n4 ");
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find(" 64.000000) "), std::string::npos) << text;
}

// A detail brush standing in a room: the room stays one portal leaf whose
// count line gives its leaves below minus those inside the brush.
TEST_F(PortalsTest, DetailLeavesAreCountedUnderTheirPortalLeaf)
{
    Grid g({0, 16, 48, 80, 112, 128}, {0, 16, 112, 128}, {0, 16, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {128, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {112, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    const double d0[3] = {48, 16, 16}, d1[3] = {80, 112, 80};
    g.fill(d0, d1, CONTENTS_SOLID, 1);
    surfchain_t* chain = GridChain(g);
    chains.push_back(chain);
    const double bmins[3] = {48, 16, 16}, bmaxs[3] = {80, 112, 80};
    node_t* root = SolidBSP(chain, BrushFromBox(bmins, bmaxs), false);
    trees.push_back(root);
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "32 64 40");
    testing::internal::CaptureStdout();
    root = FillOutside(root, true, 0);
    trees.back() = root;
    testing::internal::GetCapturedStdout();
    const double inroom[3] = {32, 64, 64};
    node_t* portalleaf = PointInLeaf(root, inroom);
    ASSERT_NE(portalleaf->planenum, -1) << "the detail brush splits the portal leaf";
    int below = 0, inside = 0;
    std::vector<node_t*> stack{portalleaf};
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        if (n->planenum == -1) {
            below++;
            inside += n->in_detail_brush ? 1 : 0;
            continue;
        }
        stack.push_back(n->children[0]);
        stack.push_back(n->children[1]);
    }
    EXPECT_GT(inside, 0);
    const PortalFile pf = ReadPortalFile(kztest::ReadText(g_portfilename));
    ASSERT_EQ(pf.leafs, 1);
    EXPECT_EQ(pf.portals, 0);
    EXPECT_EQ(pf.counts, std::vector<int>{below - inside});
}

TEST_F(PortalsTest, ViewPortalFileDrawsEveryPortal)
{
    node_t* root = Build(TwoRooms());
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    g_viewportal = true;
    testing::internal::CaptureStdout();
    root = FillOutside(root, true, 0);
    trees.back() = root;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string view = std::string(g_Mapname) + "_portal.pts";
    EXPECT_NE(out.find("Writing '" + view + "' ..."), std::string::npos) << out;
    const std::string text = kztest::ReadText(view);
    // Two portals of four points: 2 + 4 x 4 lines each.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * (2 + 4 * 4));
    EXPECT_EQ(text.rfind(" 0.00  0.00 -65536.00\n", 0), 0u) << text.substr(0, 80);
}

TEST_F(PortalsTest, HeadPortalsFormTheGrownBox)
{
    Grid g({0, 64}, {0, 64}, {0, 64});
    const double a[3] = {0, 0, 0}, b[3] = {64, 64, 64};
    g.fill(a, b, CONTENTS_SOLID);
    surfchain_t* chain = GridChain(g);
    chains.push_back(chain);
    node_t* n = AllocNode();
    MakeHeadnodePortals(n, chain->mins, chain->maxs);
    int count = 0;
    ASSERT_NE(CurrentHull().outside_node.portals, nullptr);
    // Both lists begin with the high z portal.
    EXPECT_EQ(n->portals, CurrentHull().outside_node.portals);
    EXPECT_EQ(n->portals->plane.normal[2], -1);
    for (portal_t* p = n->portals; p; p = p->next[0], count++) {
        EXPECT_EQ(p->nodes[0], n);
        EXPECT_EQ(p->nodes[1], &CurrentHull().outside_node);
        ASSERT_EQ(p->winding->m_NumPoints, 4u);
        for (uint32_t i = 0; i < 4; i++)
            for (int k = 0; k < 3; k++) {
                const double v = p->winding->m_Points[i][k];
                EXPECT_TRUE(v == -24 || v == 88) << v;
            }
    }
    EXPECT_EQ(count, 6);
    CalcNodeBounds(n);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(n->mins[k], -24);
        EXPECT_EQ(n->maxs[k], 88);
    }
    n->portal_leaf = true;
    FreePortals(n);
    for (surface_t* s = chain->surfaces; s;) {
        surface_t* next = s->next;
        for (face_t* f = s->faces; f;) {
            face_t* fnext = f->next;
            FreeFace(f);
            f = fnext;
        }
        FreeSurface(s);
        s = next;
    }
    chain->surfaces = nullptr;
    EXPECT_EQ(n->portals, nullptr);
    EXPECT_EQ(CurrentHull().outside_node.portals, nullptr);
    FreeNode(n);
}

TEST_F(PortalsTest, LinkingErrors)
{
    node_t* a = AllocNode();
    node_t* b = AllocNode();
    node_t* c = AllocNode();
    portal_t* p = AllocPortal();
    AddPortalToNodes(p, a, b);
    testing::internal::CaptureStdout();
    EXPECT_THROW(AddPortalToNodes(p, a, c), KzExitError);
    EXPECT_THROW(RemovePortalFromNode(p, c), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AddPortalToNode: allready included"), std::string::npos);
    EXPECT_NE(out.find("RemovePortalFromNode: portal not in leaf"), std::string::npos);
    // A portal listed on a node it does not bound.
    portal_t* q = AllocPortal();
    q->nodes[0] = b;
    q->nodes[1] = c;
    c->portals = q;
    portal_t* r = AllocPortal();
    r->nodes[0] = c;
    q->next[1] = r;
    c->portals = q;
    q->nodes[1] = a;  // now q does not bound c
    testing::internal::CaptureStdout();
    EXPECT_THROW(RemovePortalFromNode(r, c), KzExitError);
    EXPECT_THROW(CalcNodeBounds(c), KzExitError);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RemovePortalFromNode: portal not bounding leaf"), std::string::npos);
    EXPECT_NE(out.find("CalcNodeBounds: mislinked portal"), std::string::npos);
    RemovePortalFromNode(p, a);
    RemovePortalFromNode(p, b);
    FreePortal(p);
    FreePortal(q);
    FreePortal(r);
    FreeNode(a);
    FreeNode(b);
    FreeNode(c);
}

}  // namespace
