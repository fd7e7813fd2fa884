/*
 * Builds a small closed room by hand in the global BSP tables, writes it to a file, reads it back
 * as LevelData and runs the level checker over it. Sound data must give no problems, and a level
 * or file spoilt in one respect must give a message naming the fault. The builders append to
 * shared tables and counters, so BuildRoomLevel clears them first, and the order of its calls
 * fixes the indexes the tests name: nodes 0 to 5 are the walls, node 6 the split, node 7 the brush
 * model, leaf 1 east and leaf 2 west.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "bsp_fixture.h"
#include "bspfile.h"
#include "levelcheck.h"
#include "testutil.h"

using namespace bsptest;
using kztest::LevelData;

namespace {

// Side length of the room. The test points, portal texts and lightmap sizes below are literals
// worked out from 128, so a change here has to be carried through them.
const float kRoom = 128;

// Appends a plane across one axis and returns its index. The normal points up the axis, so the
// front of a node on it, child 0, is the side with the larger coordinates.
int AddPlane(int axis, float dist)
{
    dplane_t& p = g_dplanes[g_numplanes];
    p = {{0, 0, 0}, dist, axis};
    p.normal[axis] = 1;
    return g_numplanes++;
}

// Children of 0 or more are node indexes and negative ones are leaves. A child is just a number
// here, so it may name a node that is added later.
int AddNode(int plane, int front, int back, int firstface = 0, int numfaces = 0)
{
    g_dnodes[g_numnodes] = {plane, {static_cast<int16_t>(front), static_cast<int16_t>(back)}, {0, 0, 0},
                            {128, 128, 128}, static_cast<uint16_t>(firstface), static_cast<uint16_t>(numfaces)};
    return g_numnodes++;
}

int AddLeaf(int contents, std::vector<int> faces)
{
    // The start of the leaf's run of marksurfaces is the counter's value before the loop below
    // moves it, so the faces of one leaf must be appended without a break.
    g_dleafs[g_numleafs] = {contents, -1, {0, 0, 0}, {128, 128, 128},
                            static_cast<uint16_t>(g_nummarksurfaces), static_cast<uint16_t>(faces.size()), {0, 0, 0, 0}};
    for (int f : faces)
        g_dmarksurfaces[g_nummarksurfaces++] = static_cast<uint16_t>(f);
    // Leaf n is coded as -n - 1, which keeps leaf 0 apart from node 0: the first leaf gives -1 and
    // the second -2.
    return -(g_numleafs++) - 1;  // the child value
}

// Edge between two vertices, shared with the face that walked it the other way.
int32_t EdgeBetween(std::map<std::pair<int, int>, int>& known, int a, int b)
{
    // The lookup is for the opposite direction alone: if edge 1 runs from 0 to 2, a walk from 2 to
    // 0 gives -1. A second walk in the same direction gets an edge of its own.
    auto back = known.find({b, a});
    if (back != known.end())
        return -back->second;
    g_dedges[g_numedges] = {{static_cast<uint16_t>(a), static_cast<uint16_t>(b)}};
    known[{a, b}] = g_numedges;
    return g_numedges++;
}

// A clip hull of the room shrunk by the hull's half-size: a chain of six
// clipnodes, solid outside each wall.
int AddClipHull(const float half[3])
{
    // The first node of the chain is the hull's head, so it is noted before the counter moves.
    int head = g_numclipnodes;
    for (int axis = 0; axis < 3; axis++) {
        // With a half-size of 16 the planes stand at 16 and 112, the range a hull's centre can
        // take inside a room of 128.
        int low = AddPlane(axis, half[axis]);
        int high = AddPlane(axis, kRoom - half[axis]);
        int n = g_numclipnodes;
        bool last = axis == 2;
        // In front of the low plane the walk goes on to the high plane, and behind it is solid.
        // The high plane is the mirror image: solid in front, and behind it the next axis's low
        // plane at n + 2. Behind the last high plane all six tests have passed, so the point is in
        // the open.
        g_dclipnodes[n] = {low, {static_cast<int16_t>(n + 1), kztest::kContentsSolid}};
        g_dclipnodes[n + 1] = {high, {kztest::kContentsSolid, static_cast<int16_t>(last ? kztest::kContentsEmpty : n + 2)}};
        g_numclipnodes += 2;
    }
    return head;
}

// A closed room from (0,0,0) to (128,128,128), split at x = 64 into two
// leaves, with its six walls as faces and three clip hulls; plus a brush
// model whose tree is one node over two empty leaves.
void BuildRoomLevel()
{
    ClearLevel();
    // The sign of a surfedge tells which way its edge is walked. Zero has no sign, so the
    // numbering must start at 1.
    g_numedges = 1;  // edge 0 is never used
    TexLump().Add("wall").Install();
    g_texinfo[0] = {{{1, 0, 0, 0}, {0, 1, 0, 0}}, 0, 0};
    g_numtexinfo = 1;

    // The bits of a corner's index choose its coordinates: 1 for x, 2 for y and 4 for z. Corner 5
    // is therefore (128, 0, 128).
    for (int i = 0; i < 8; i++)
        g_dvertexes[i] = {{(i & 1) ? kRoom : 0, (i & 2) ? kRoom : 0, (i & 4) ? kRoom : 0}};
    g_numvertexes = 8;

    // Walls: the low and the high side of each axis, as loops of corners.
    std::map<std::pair<int, int>, int> known;
    int planes[6];
    for (int axis = 0; axis < 3; axis++) {
        for (int high = 0; high < 2; high++) {
            int wall = 2 * axis + high;
            planes[wall] = AddPlane(axis, high ? kRoom : 0);
            // Adding u or v to a corner index moves along one of the wall's own two axes. For the
            // x walls u is 2 and v is 4, which gives the loop 0, 2, 6, 4 on the low side and, with
            // base 1, the loop 1, 3, 7, 5 on the high side.
            int u = 1 << ((axis + 1) % 3), v = 1 << ((axis + 2) % 3), base = high ? (1 << axis) : 0;
            int loop[4] = {base, base + u, base + u + v, base + v};
            dface_t& f = g_dfaces[g_numfaces++];
            // The face takes the surfedge counter as its first edge, so it has to be filled in
            // before the loop below appends its four edges. High walls get side 1 because the room
            // lies behind their planes.
            f = {static_cast<int16_t>(planes[wall]), static_cast<int16_t>(high), g_numsurfedges, 4, 0, {0, 255, 255, 255}, -1};
            for (int k = 0; k < 4; k++)
                g_dsurfedges[g_numsurfedges++] = EdgeBetween(known, loop[k], loop[(k + 1) % 4]);
        }
    }
    int split = AddPlane(0, 64);

    // This has to be the first leaf added: the wall nodes below write -1 for the outside, which is
    // leaf 0.
    AddLeaf(kztest::kContentsSolid, {});
    // World: node k on wall k's plane holds face k; outside every wall is
    // leaf 0. Low walls have the room in front, high walls behind.
    for (int wall = 0; wall < 6; wall++) {
        // For wall 5 the next node is 6, the split node added after the leaves. No other node may
        // be added in between, or the chain would lead to the wrong one.
        int next = wall + 1;
        bool high = wall & 1;
        AddNode(planes[wall], high ? -1 : next, high ? next : -1, wall, 1);
    }
    // Each half marks the walls it touches: the east leaf leaves out face 0 at x = 0, and the west
    // leaf leaves out face 1 at x = 128.
    int east = AddLeaf(kztest::kContentsEmpty, {1, 2, 3, 4, 5});
    int west = AddLeaf(kztest::kContentsEmpty, {0, 2, 3, 4, 5});
    AddNode(split, east, west);
    const float hull1[3] = {16, 16, 36}, hull2[3] = {32, 32, 32}, hull3[3] = {16, 16, 18};
    int c1 = AddClipHull(hull1), c2 = AddClipHull(hull2), c3 = AddClipHull(hull3);
    // The clip hulls of six nodes each start at clipnodes 0, 6 and 12. The model has two visible
    // leaves and owns faces 0 to 5.
    g_dmodels[0] = {{0, 0, 0}, {kRoom, kRoom, kRoom}, {0, 0, 0}, {0, c1, c2, c3}, 2, 0, 6};

    // Brush model: one node on the split plane, empty on both sides.
    int front = AddLeaf(kztest::kContentsEmpty, {});
    int back = AddLeaf(kztest::kContentsEmpty, {});
    int node = AddNode(split, front, back);
    // The three heads of -1 are contents rather than clipnode indexes, so the clip hulls of this
    // model are empty everywhere. Its face range starts at 6, just past the world's, and has no
    // length.
    g_dmodels[1] = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {node, -1, -1, -1}, 2, 6, 0};
    g_nummodels = 2;
}

// Two portal leaves, one portal, then for each portal leaf the number of leaves it covers. The
// last line is the portal: four points, the two portal leaves it joins, and the corners on the
// plane x = 64. Portal leaf 0 stands for BSP leaf 1, the east half, which lies in front.
const char kRoomPortals[] = "2\n1\n1\n1\n4 0 1 (64 128 0) (64 0 0) (64 0 128) (64 128 128) \n";

// Takes the room through a written file, so that the tests work on tables as ReadLevel fills them.
LevelData RoomLevel()
{
    kztest::TempDir dir;
    BuildRoomLevel();
    WriteBSPFile(dir.file("room.bsp").c_str());
    LevelData level;
    std::string error;
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(kztest::ReadLevel(dir.file("room.bsp"), level, error)) << error;
    return level;
}

}  // namespace

TEST(LevelCheck, HandBuiltRoomIsSound)
{
    kztest::TempDir dir;
    BuildRoomLevel();
    WriteBSPFile(dir.file("room.bsp").c_str());
    std::vector<std::string> problems = kztest::CheckLevelFile(dir.file("room.bsp"));
    EXPECT_TRUE(problems.empty()) << kztest::JoinProblems(problems);
}

TEST(LevelCheck, PointContentsOfEveryHull)
{
    LevelData level = RoomLevel();
    struct Case {
        int hull;
        double point[3];
        int contents;
    };
    const int E = kztest::kContentsEmpty, S = kztest::kContentsSolid;
    // The expected contents follow from the half-sizes. Hull 1 runs from 16 to 112 in x and y and
    // from 36 to 92 in z, so y = 118 and z = 30 are both solid. Hull 3 has the same width but
    // starts at z = 18, so z = 20 is empty and z = 10 is solid.
    const Case cases[] = {
        {0, {32, 32, 32}, E},    {0, {100, 64, 64}, E},   {0, {-10, 64, 64}, S},  {0, {64, 64, 200}, S},
        {0, {64, 300, 64}, S},   {1, {64, 64, 64}, E},    {1, {10, 64, 64}, S},   {1, {64, 118, 64}, S},
        {1, {64, 64, 30}, S},    {1, {-50, 64, 64}, S},   {2, {64, 64, 64}, E},   {2, {22, 64, 64}, S},
        {2, {64, 64, 100}, S},   {3, {64, 64, 20}, E},    {3, {64, 64, 10}, S},   {3, {10, 64, 64}, S},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kztest::PointContents(level, c.hull, c.point), c.contents)
            << "hull " << c.hull << " at " << c.point[0] << " " << c.point[1] << " " << c.point[2];

    const double east[3] = {100, 64, 64}, west[3] = {30, 64, 64};
    EXPECT_EQ(kztest::PointInLeaf(level, east), 1);
    EXPECT_EQ(kztest::PointInLeaf(level, west), 2);
    // The last argument picks the model: the same point asked of model 1 falls in front of its
    // single node, in leaf 3.
    EXPECT_EQ(kztest::PointInLeaf(level, east, 1), 3);
    EXPECT_EQ(kztest::PointContents(level, 1, east, 1), kztest::kContentsEmpty);  // no clip hull

    // A tree that leads outside its tables is reported, not followed.
    level.nodes[6].children[0] = 500;
    // The point at x = 100 is in front of the split at 64, so its walk takes the spoilt child 500.
    EXPECT_EQ(kztest::PointContents(level, 0, east), kztest::kContentsBroken);
    level.clipnodes[0].children[0] = 0;  // points at itself
    // At x = 64 the point is in front of clipnode 0's plane at 16, so the walk comes back to the
    // same node and would not end unless the loop were noticed.
    const double inside[3] = {64, 64, 64};
    EXPECT_EQ(kztest::PointContents(level, 1, inside), kztest::kContentsBroken);
}

// Each row names a change to a sound level and a part of the message it must cause. The indexes
// and totals in the messages come from BuildRoomLevel, so adding a plane, node, leaf or face there
// shifts them.
TEST(LevelCheck, BrokenLevelsAreReported)
{
    struct Case {
        const char* what;
        std::function<void(LevelData&)> spoil;
        const char* problem;
    };
    // Some of the numbers traced: child -30 means leaf 29, far past the five leaves. Faces have
    // four surfedges, so a first edge of 22 reaches 25 where the table ends at 23. Leaf 2's marks
    // start at 5, so a count of 9 would end at 14 in a table of 10. Clipnode 5 ends hull 1's
    // chain, so its second child pointing to 0 closes a cycle.
    const Case cases[] = {
        {"face not closed", [](LevelData& l) { l.surfedges[1] = -l.surfedges[1]; }, "face 0: not closed"},
        {"face off its plane", [](LevelData& l) { l.vertexes[0].point[0] = -1; }, "face 0: vertex 0 (-1 0 0) is -1 off its plane"},
        {"edge 0 used", [](LevelData& l) { l.surfedges[0] = 0; }, "surfedge 0: edge 0 is not one of edges 1 to"},
        {"edge outside", [](LevelData& l) { l.surfedges[0] = -40; }, "surfedge 0: edge -40"},
        {"vertex outside", [](LevelData& l) { l.edges[3].v[1] = 8; }, "edge 3: vertex 8 outside the 8 vertexes"},
        {"face texinfo outside", [](LevelData& l) { l.faces[2].texinfo = 1; }, "face 2: texinfo 1 outside the 1 texinfos"},
        {"face plane outside", [](LevelData& l) { l.faces[2].planenum = 999; }, "face 2: plane 999 outside"},
        {"face edges outside", [](LevelData& l) { l.faces[5].firstedge = 22; }, "face 5: surfedges 22..25 outside the 24"},
        {"texinfo texture outside", [](LevelData& l) { l.texinfo[0].miptex = 1; }, "texinfo 0: texture 1 outside the 1 textures"},
        {"node plane outside", [](LevelData& l) { l.nodes[6].planenum = -3; }, "node 6: plane -3 outside"},
        {"node child outside", [](LevelData& l) { l.nodes[6].children[1] = -30; }, "node 6: child 1 (-30) outside the tables"},
        {"leaf reached twice", [](LevelData& l) { l.nodes[6].children[1] = l.nodes[6].children[0]; }, "leaf 1 reached more than once"},
        {"leaf never reached", [](LevelData& l) { l.nodes[6].children[1] = -1; }, "leaf 2 is in no model's tree"},
        {"leaves out of order", [](LevelData& l) { std::swap(l.nodes[6].children[0], l.nodes[6].children[1]); },
         "model 0: leaf 2 comes where leaf 1 should"},
        {"node reached twice", [](LevelData& l) { l.nodes[7].children[0] = 6; }, "node 6 reached more than once"},
        {"visleafs wrong", [](LevelData& l) { l.models[0].visleafs = 3; }, "model 0: visleafs 3, but its tree has 2 leaves"},
        {"face on another plane than its node", [](LevelData& l) { l.nodes[6].numfaces = 1; },
         "node 6: face 0 lies on plane 0, the node on plane 6"},
        {"face in no node", [](LevelData& l) { l.nodes[5].numfaces = 0; }, "face 5 belongs to no node"},
        {"leaf 0 not solid", [](LevelData& l) { l.leafs[0].contents = -1; }, "leaf 0: contents -1, not SOLID"},
        {"origin contents", [](LevelData& l) { l.leafs[1].contents = -7; }, "leaf 1: invalid contents -7"},
        {"solid leaf past 0", [](LevelData& l) { l.leafs[2].contents = -2; }, "leaf 2: SOLID"},
        {"marksurfaces outside", [](LevelData& l) { l.leafs[2].nummarksurfaces = 9; }, "leaf 2: marksurfaces 5+9 outside the 10"},
        {"marked face outside the model", [](LevelData& l) { l.leafs[3] = l.leafs[1]; }, "leaf 3 of model 1 marks face 1 outside"},
        {"marksurface face outside", [](LevelData& l) { l.marksurfaces[0] = 6; }, "marksurface 0: face 6 outside the 6 faces"},
        {"visibility offset outside", [](LevelData& l) { l.leafs[1].visofs = 0; }, "leaf 1: visibility offset 0 outside the 0-byte lump"},
        {"clip hull cycle", [](LevelData& l) { l.clipnodes[5].children[1] = 0; }, "model 0 hull 1: clipnode 5 leads back to clipnode 0"},
        {"clip contents invalid", [](LevelData& l) { l.clipnodes[5].children[1] = -8; }, "clipnode 5: child 1 (-8) is neither"},
        {"clip head outside", [](LevelData& l) { l.models[1].headnode[2] = 18; }, "model 1: hull 2 head 18 is neither"},
        {"head node outside", [](LevelData& l) { l.models[1].headnode[0] = 8; }, "model 1: head node 8 outside the 8 nodes"},
        {"model faces outside", [](LevelData& l) { l.models[1].numfaces = 1; }, "model 1: faces 6+1 outside the 6 faces"},
        {"plane not unit", [](LevelData& l) { l.planes[3].normal[1] = 0.5f; }, "plane 3: normal (0 0.5 0)"},
        {"no models", [](LevelData& l) { l.models.clear(); }, "no models"},
    };
    const LevelData good = RoomLevel();
    // The unspoilt level must pass first, since otherwise a message found below could come from
    // the room itself and not from the change.
    ASSERT_TRUE(kztest::CheckLevel(good).empty()) << kztest::JoinProblems(kztest::CheckLevel(good));
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        LevelData level = good;
        c.spoil(level);
        std::string all = kztest::JoinProblems(kztest::CheckLevel(level));
        // The message is searched for, not compared whole, because one change can break several
        // rules. When both children of node 6 name leaf 1, for example, leaf 2 is also left
        // without a tree.
        EXPECT_NE(all.find(c.problem), std::string::npos) << c.what << ":\n" << all;
    }
}

// Edge 0 stands in the table only so that signed edge indexes start at 1:
// nothing reads it unless a face uses it, which is a fault of its own. A
// level without faces writes it with no vertexes to point at.
TEST(LevelCheck, EdgeZeroCountsOnlyWhenAFaceUsesIt)
{
    LevelData level = RoomLevel();
    // Vertex 99 does not exist, yet the level must still pass, since no surfedge refers to edge 0.
    level.edges[0] = {{99, 99}};
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevel(level)), "");
    // With edge 0 in use both faults must appear: the index that cannot be used and the bad
    // vertexes behind it.
    level.surfedges[0] = 0;
    const std::string all = kztest::JoinProblems(kztest::CheckLevel(level));
    EXPECT_NE(all.find("surfedge 0: edge 0 is not one of edges 1 to"), std::string::npos) << all;
    EXPECT_NE(all.find("edge 0: vertex 99 outside the 8 vertexes"), std::string::npos) << all;
}

TEST(LevelCheck, PortalFileNumbering)
{
    kztest::TempDir dir;
    LevelData level = RoomLevel();
    struct Case {
        const char* what;
        std::string text;
        const char* problem;  // null: sound
    };
    // In the second row the leaf counts 1 and 2 make 3 against the world's two visible leaves. In
    // the third the portal's leaves are exchanged: a point 0.1 in front of its centre, at x =
    // 64.1, lies in BSP leaf 1, which belongs to portal leaf 0 and not to the portal leaf 1 named
    // first.
    const Case cases[] = {
        {"as written by the BSP tool", kRoomPortals, nullptr},
        {"counts do not add up", "2\n1\n1\n2\n4 0 1 (64 128 0) (64 0 0) (64 0 128) (64 128 128) \n",
         "leaf counts add up to 3, the world has 2 visleafs"},
        {"leaves swapped", "2\n1\n1\n1\n4 1 0 (64 128 0) (64 0 0) (64 0 128) (64 128 128) \n",
         "portal 0 (1 -> 0): the point in front of it at (64.1 64 64) is in leaf 1, of portal leaf 0"},
        {"leaf beyond the count", "2\n1\n1\n1\n4 0 2 (64 128 0) (64 0 0) (64 0 128) (64 128 128) \n",
         "portal 0: leaves 0 and 2 are not two of the 2 portal leaves"},
        {"cut short", "2\n1\n1\n1\n4 0 1 (64 128 0) (64 0 0)\n", "portal 0 is cut short"},
        {"no counts", "x\n", "bad leaf or portal count"},
    };
    for (const Case& c : cases) {
        kztest::WriteText(dir.file("room.prt"), c.text);
        // The portal text is judged against the level's own tree, so a file that is well formed
        // can still be refused.
        std::string all = kztest::JoinProblems(kztest::CheckPortalFile(level, dir.file("room.prt")));
        if (c.problem)
            EXPECT_NE(all.find(c.problem), std::string::npos) << c.what << ":\n" << all;
        else
            EXPECT_EQ(all, "") << c.what;
    }
    // The same portal file does not fit a level whose leaves are numbered
    // the other way round.
    std::swap(level.nodes[6].children[0], level.nodes[6].children[1]);
    kztest::WriteText(dir.file("room.prt"), kRoomPortals);
    // Any problem will do here, because the point is the mismatch and not its wording.
    EXPECT_NE(kztest::JoinProblems(kztest::CheckPortalFile(level, dir.file("room.prt"))), "");
}

TEST(LevelCheck, SliverLeavesBesidePortalsAreSound)
{
    // The east leaf of the room split again 0.05 units beyond the portal
    // plane: a sliver leaf thinner than the first probe offset. Its two
    // portals are sound and must not be reported.
    kztest::TempDir dir;
    LevelData level = RoomLevel();
    level.planes.push_back({{1, 0, 0}, 64.05f, 0});
    // The copy of the split node becomes node 8. The reference taken next points into the vector,
    // so no further node may be added while it is in use.
    level.nodes.push_back(level.nodes[6]);
    kztest::level::Node& sliver = level.nodes.back();
    sliver.planenum = static_cast<int32_t>(level.planes.size() - 1);
    sliver.children[0] = -2;  // leaf 1: east of the sliver
    sliver.children[1] = -3;  // leaf 2: the sliver
    // In front of x = 64 the walk now goes on to the new node, which parts the sliver from the
    // rest of the east half at 64.05.
    level.nodes[6].children[0] = static_cast<int16_t>(level.nodes.size() - 1);
    level.nodes[6].children[1] = -4;  // leaf 3: west
    // The world now has three leaves. Leaf 3 still hangs in the brush model's tree as well, so
    // this level is fit for CheckPortalFile but not for CheckLevel, which reports a leaf reached
    // twice.
    level.models[0].visleafs = 3;
    // Three portal leaves with one leaf each, and two portals: east to sliver at 64.05 and sliver
    // to west at 64. A probe 0.1 in front of the second portal lands at 64.1, past the sliver and
    // in leaf 1, so a single fixed offset would accuse a sound portal.
    const std::string portals = "3\n2\n1\n1\n1\n"
                                "4 0 1 (64.05 128 0) (64.05 0 0) (64.05 0 128) (64.05 128 128) \n"
                                "4 1 2 (64 128 0) (64 0 0) (64 0 128) (64 128 128) \n";
    kztest::WriteText(dir.file("room.prt"), portals);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckPortalFile(level, dir.file("room.prt"))), "");

    // The sliver's leaves swapped in the file are still found out.
    kztest::WriteText(dir.file("room.prt"), "3\n2\n1\n1\n1\n"
                                            "4 1 0 (64.05 128 0) (64.05 0 0) (64.05 0 128) (64.05 128 128) \n"
                                            "4 1 2 (64 128 0) (64 0 0) (64 0 128) (64 128 128) \n");
    EXPECT_NE(kztest::JoinProblems(kztest::CheckPortalFile(level, dir.file("room.prt"))).find("portal 0 (1 -> 0)"),
              std::string::npos);
}

TEST(LevelCheck, UnreadableFilesAreOneProblem)
{
    kztest::TempDir dir;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* problem;
    };
    // The header is 124 bytes: a version of 4 bytes and 15 lump entries of 8, each an offset
    // followed by a length. Zeros therefore describe empty lumps at offset 0, and byte 0 alone
    // sets a small version number.
    std::vector<uint8_t> v29(124, 0);
    v29[0] = 29;
    std::vector<uint8_t> outside(124, 0);
    outside[0] = 30;
    outside[4 + 8 * 3 + 4] = 12;  // vertexes: 12 bytes at offset 0 ... fine
    outside[4 + 8 * 5] = 200;     // nodes at offset 200, past the end
    // The nodes entry has length 0 and is still reported, because its offset of 200 is past the
    // end of the file.
    const Case cases[] = {
        {"short", std::vector<uint8_t>(50, 0), "shorter than a level header"},
        {"version", v29, "version 29, not 30"},
        {"lump outside", outside, "lump 5 (offset 200, length 0) lies outside the file of 124 bytes"},
    };
    for (const Case& c : cases) {
        kztest::WriteBytes(dir.file("x.bsp"), c.bytes);
        std::string all = kztest::JoinProblems(kztest::CheckLevelFile(dir.file("x.bsp")));
        EXPECT_NE(all.find(c.problem), std::string::npos) << c.what << ":\n" << all;
    }
    // A file that does not exist must come back as a problem in the list, like the malformed ones
    // above.
    EXPECT_NE(kztest::JoinProblems(kztest::CheckLevelFile(dir.file("none.bsp"))).find("cannot open"), std::string::npos);
}

namespace {

// The room as the lighting tool would leave it: face k lit by styles 0 and
// k + 1 when k is even, by style 0 alone when odd, data packed in order.
LevelData LitRoomLevel()
{
    LevelData level = RoomLevel();
    // Running byte offset into the light lump. After the loop it is the exact size of the data.
    int32_t at = 0;
    for (size_t i = 0; i < level.faces.size(); i++) {
        kztest::level::Face& f = level.faces[i];
        int size[2];
        EXPECT_TRUE(kztest::FaceLightmapSize(level, static_cast<int>(i), size));
        int styles = i % 2 ? 1 : 2;
        f.styles[0] = 0;
        f.styles[1] = styles == 2 ? static_cast<uint8_t>(i + 1) : 255;
        f.lightofs = at;
        // Three bytes for each sample, once for each style. Face 0 has 1 x 9 samples and two
        // styles, so it takes 54 bytes and face 1 starts at 54.
        at += size[0] * size[1] * 3 * styles;
    }
    // The lump ends right where face 5's data ends, at 891 bytes. The tests below rely on this:
    // one byte fewer, or an offset one higher, must already be a fault.
    level.lighting.assign(static_cast<size_t>(at), 7);
    return level;
}

}  // namespace

TEST(LevelCheck, LightmapSizesFromTextureExtents)
{
    LevelData level = RoomLevel();
    struct Case {
        int face, s, t;
    };
    // Walls across x see s constant; the floor spans 128 x 128 texels.
    const Case cases[] = {{0, 1, 9}, {1, 1, 9}, {2, 9, 1}, {4, 9, 9}, {5, 9, 9}};
    // A span of 128 texels covers 8 cells of 16, and samples stand on both ends, which makes 9. A
    // constant coordinate gives a single sample.
    for (const Case& c : cases) {
        int size[2] = {0, 0};
        ASSERT_TRUE(kztest::FaceLightmapSize(level, c.face, size)) << c.face;
        EXPECT_EQ(size[0], c.s) << "face " << c.face;
        EXPECT_EQ(size[1], c.t) << "face " << c.face;
    }
    // An offset of half a texel moves the floor's extents over one more
    // 16-texel cell in s.
    level.texinfo[0].vecs[0][3] = 8.5f;
    int size[2];
    ASSERT_TRUE(kztest::FaceLightmapSize(level, 4, size));
    // In s the floor now runs from 8.5 to 136.5, which touches cells 0 to 8 and so needs 10
    // samples.
    EXPECT_EQ(size[0], 10);
    // The room has faces 0 to 5, so index 6 is refused by the return value.
    EXPECT_FALSE(kztest::FaceLightmapSize(level, 6, size));
}

TEST(LevelCheck, LightLumpProblemsAreReported)
{
    const LevelData good = LitRoomLevel();
    ASSERT_EQ(kztest::JoinProblems(kztest::CheckLightLump(good)), "");
    struct Case {
        const char* what;
        std::function<void(LevelData&)> spoil;
        const char* problem;  // null: still sound
    };
    // Face 5 is last in the lump, with 243 bytes starting at 648. Raising its offset by one,
    // dropping the last byte or giving it a second style each asks for more than the 891 bytes
    // there are. A scale of 9 stretches 128 units to 1152 texels, which is 72 cells and 73
    // samples.
    const Case cases[] = {
        {"gap before a style", [](LevelData& l) { l.faces[1].styles[1] = 255, l.faces[1].styles[2] = 3; },
         "face 1: style 3 in slot 2 after an unused slot"},
        {"repeated style", [](LevelData& l) { l.faces[2].styles[1] = 0; }, "face 2: style 0 in slots 0 and 1"},
        {"offset past the end", [&](LevelData& l) { l.faces[5].lightofs += 1; },
         "face 5: light offset"},
        {"lump cut short", [](LevelData& l) { l.lighting.pop_back(); }, "face 5: light offset"},
        {"lit face without offset", [](LevelData& l) { l.faces[3].lightofs = -1; }, "face 3: light offset -1"},
        {"second style without room", [&](LevelData& l) { l.faces[5].styles[1] = 9; }, "face 5: light offset"},
        {"special face lit", [](LevelData& l) { l.texinfo[0].flags = 1; }, "face 0: special face lit"},
        {"empty lump", [](LevelData& l) { l.lighting.clear(); }, "light lump is empty"},
        {"unlit face offset outside", [](LevelData& l) { l.faces[0].styles[0] = 255, l.faces[0].styles[1] = 255, l.faces[0].lightofs = -2; },
         "face 0: light offset -2 outside"},
        {"too large a lightmap", [](LevelData& l) { l.texinfo[0].vecs[0][0] = 9; }, "lightmap of 73 x 9 samples"},
        // Sound variants: a face with no styles may point anywhere up to
        // the end, and a special face without light passes.
        {"black face at the end", [](LevelData& l) {
             l.faces[3].styles[0] = 255;
             // An offset equal to the lump's size is the furthest one allowed, and it passes
             // because a face without styles reads no bytes.
             l.faces[3].lightofs = static_cast<int32_t>(l.lighting.size());
         }, nullptr},
        {"special face unlit", [&](LevelData& l) {
             // The flag goes on a second texinfo used by face 0 alone, since the other faces share
             // texinfo 0 and are still lit.
             l.texinfo.push_back(l.texinfo[0]);
             l.texinfo.back().flags = 1;
             l.faces[0].texinfo = 1;
             l.faces[0].styles[0] = l.faces[0].styles[1] = 255;
             l.faces[0].lightofs = -1;
         }, nullptr},
    };
    for (const Case& c : cases) {
        LevelData level = good;
        c.spoil(level);
        std::string all = kztest::JoinProblems(kztest::CheckLightLump(level));
        if (c.problem)
            EXPECT_NE(all.find(c.problem), std::string::npos) << c.what << ":\n" << all;
        else
            EXPECT_EQ(all, "") << c.what;
    }
}
