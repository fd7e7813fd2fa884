// Writing trees into the level-file tables, renumbering, texture lump
// compaction and the table limits.
#include "kzbsp_fixture.h"

using namespace bsptest;

namespace {

// Builds small draw and clip trees by hand, writes them with WriteDrawNodes or WriteClipNodes, and
// reads the result back from the global level-file tables; some tests go on to FinishBSPFile,
// which compacts planes, projections and textures and writes the files. The tables and their
// counters are shared global state, so a test that writes several trees calls BeginBSPFile before
// each fresh start. Nodes and faces made through the fixture's helpers are freed in TearDown. Clip
// trees are the exception: their writer frees them, so they must leave the fixture's list before
// it runs.
class WriteTest : public BspTest {
protected:
    void SetUp() override
    {
        BspTest::SetUp();
        // Planes are stored in pairs, the even number facing along the given normal and the next
        // odd one facing the other way. These three get 0, 2 and 4, and up + 1 is the underside of
        // the same plane.
        up = AddPlane(0, 0, 1, 0);
        east = AddPlane(1, 0, 0, 64);
        north = AddPlane(0, 1, 0, 32);
        tex = SetTextures({"wall", "wall_HIDDEN", "hint", "+0lava", "+1lava", "+alava", "unused", "+0lavaX"});
        // Tests that start another level file for a draw tree repeat these two calls in this
        // order.
        BeginBSPFile();
        MakeFaceEdges();
        std::snprintf(g_bspfilename, sizeof g_bspfilename, "%s", dir.file("m.bsp").c_str());
        std::snprintf(g_extentfilename, sizeof g_extentfilename, "%s", dir.file("m.ext").c_str());
    }
    void TearDown() override
    {
        // Node lists and bounding arrays only point at faces. Each face is freed once, through the
        // faces vector, and for the arrays just the array itself goes. WriteDrawNodes leaves
        // bounding_faces null, which std::free accepts.
        for (node_t* n : nodes) {
            std::free(n->bounding_faces);
            FreeNode(n);
        }
        for (face_t* f : faces)
            FreeFace(f);
        FreeEdgeTables();
        BspTest::TearDown();
    }
    // The array of bounding faces ends with a null pointer, which the extra zeroed slot provides
    // even when no face is given. With portal left true the leaf is its own portal leaf; tests
    // that put the portal leaf higher up pass false.
    node_t* Leaf(int contents, std::vector<face_t*> bounding = {}, bool portal = true)
    {
        node_t* n = AllocNode();
        nodes.push_back(n);
        n->planenum = -1;
        n->portal_leaf = portal;
        n->contents = contents;
        n->bounding_faces = static_cast<face_t**>(std::calloc(bounding.size() + 1, sizeof(face_t*)));
        for (size_t i = 0; i < bounding.size(); i++)
            n->bounding_faces[i] = bounding[i];
        return n;
    }
    // Keeps the faces in the order given by prepending from the back. It overwrites each face's
    // next pointer, so a face can be in the list of one node only.
    node_t* Node(int planenum, node_t* front, node_t* back, std::vector<face_t*> list = {})
    {
        node_t* n = AllocNode();
        nodes.push_back(n);
        n->planenum = planenum;
        n->children[0] = front;
        n->children[1] = back;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            (*it)->next = n->faces;
            n->faces = *it;
        }
        return n;
    }
    face_t* Quad(int planenum, int texinfo, double z = 0)
    {
        face_t* f = MakeFace(planenum, texinfo, {{0, 0, z}, {0, 64, z}, {64, 64, z}, {64, 0, z}});
        faces.push_back(f);
        return f;
    }
    // Clip trees are freed while written: forget them here.
    void Forget(node_t* n)
    {
        nodes.erase(std::remove(nodes.begin(), nodes.end(), n), nodes.end());
    }
    int up = 0, east = 0, north = 0;
    std::vector<int> tex;
    std::vector<node_t*> nodes;
    std::vector<face_t*> faces;
};

TEST_F(WriteTest, DrawTreeBecomesNodesLeavesFacesAndLeafFaces)
{
    face_t* wall = Quad(up, 0);
    face_t* hidden = Quad(up + 1, 1);
    face_t* hint = Quad(up, 2);
    node_t* room = Leaf(CONTENTS_EMPTY, {wall, hidden, hint});
    node_t* root = Node(up, room, Leaf(CONTENTS_SOLID), {wall, hidden, hint});
    WriteDrawNodes(root);

    ASSERT_EQ(g_numnodes, 1);
    // A child below zero names a leaf as -(leaf) - 1, so -2 is leaf 1 and -1 is leaf 0.
    EXPECT_EQ(g_dnodes[0].children[0], -2);  // leaf 1
    EXPECT_EQ(g_dnodes[0].children[1], -1);  // the shared solid leaf 0
    EXPECT_EQ(g_dnodes[0].planenum, 0);
    EXPECT_EQ(g_dnodes[0].numfaces, 2);  // the hint face is not written
    ASSERT_EQ(g_numleafs, 2);
    EXPECT_EQ(g_dleafs[0].contents, CONTENTS_SOLID);
    EXPECT_EQ(g_dleafs[1].contents, CONTENTS_EMPTY);
    EXPECT_EQ(g_dleafs[1].visofs, -1);
    // The hidden face is written with its node but listed in no leaf.
    ASSERT_EQ(g_dleafs[1].nummarksurfaces, 1);
    // Leaf entries hold the index the face got when it was written, not its place in the node's
    // list. A face that was not written keeps -1.
    EXPECT_EQ(g_dmarksurfaces[g_dleafs[1].firstmarksurface], wall->output_index);
    EXPECT_EQ(hint->output_index, -1);
    ASSERT_EQ(g_numfaces, 2);
    // The hidden face lies on up + 1. Its plane number is that of the pair, and the odd half is
    // expressed by side 1.
    EXPECT_EQ(g_dfaces[1].side, 1);
    EXPECT_EQ(g_dfaces[0].side, 0);
    EXPECT_EQ(g_dfaces[0].numedges, 4);
    EXPECT_EQ(g_dfaces[1].firstedge, 4);
    EXPECT_EQ(g_numsurfedges, 8);
    // The two sides of one wall do not share edges.
    for (int i = 0; i < 4; i++)
        EXPECT_GT(g_dsurfedges[4 + i], 4);
    EXPECT_EQ(wall->output_edges, nullptr);  // handed over to the table
    EXPECT_EQ(room->bounding_faces, nullptr);
}

TEST_F(WriteTest, FacesThatNoLeafShowsAreNotWritten)
{
    face_t* seen = Quad(up, 0);
    face_t* unseen = Quad(up, 0, 5);
    // The unseen face is in the node's list and bounds a leaf, but that leaf is solid. Solid
    // leaves all become leaf 0, and being listed by one does not count as being shown.
    node_t* root = Node(up, Leaf(CONTENTS_EMPTY, {seen}), Leaf(CONTENTS_SOLID, {unseen}), {seen, unseen});
    WriteDrawNodes(root);
    EXPECT_EQ(g_numfaces, 1);
    EXPECT_EQ(seen->output_index, 0);
    EXPECT_EQ(unseen->output_index, -1);
}

TEST_F(WriteTest, LeafFacesIncludeTjunctionPieces)
{
    face_t* piece = Quad(up, 0, 1);
    face_t* wall = Quad(up, 0);
    wall->linked_face = piece;
    // The leaf names just the wall, while the node lists both faces. The second leaf entry can
    // therefore only come from following linked_face.
    node_t* root = Node(up, Leaf(CONTENTS_EMPTY, {wall}), Leaf(CONTENTS_SOLID), {wall, piece});
    WriteDrawNodes(root);
    ASSERT_EQ(g_numleafs, 2);
    EXPECT_EQ(g_dleafs[1].nummarksurfaces, 2);
    // Both faces are in the fixture's list and are freed separately, so the link is taken off
    // first.
    wall->linked_face = nullptr;
}

TEST_F(WriteTest, BoundsAreTruncatedAndClampedToShorts)
{
    node_t* root = Node(up, Leaf(CONTENTS_EMPTY), Leaf(CONTENTS_SOLID));
    // Truncation goes towards zero, so -12.9 becomes -12 and not -13. A value outside the 32-bit
    // range ends at the low limit whatever its sign, which is why 1e12 and -1e12 both give -32767.
    const double mins[3] = {-50000, -12.9, 1e12}, maxs[3] = {40000, 12.9, -1e12};
    VectorCopy(mins, root->mins);
    VectorCopy(maxs, root->maxs);
    WriteDrawNodes(root);
    EXPECT_EQ(g_dnodes[0].mins[0], -32767);
    EXPECT_EQ(g_dnodes[0].mins[1], -12);
    EXPECT_EQ(g_dnodes[0].mins[2], -32767);  // beyond the 32-bit range
    EXPECT_EQ(g_dnodes[0].maxs[0], 32767);
    EXPECT_EQ(g_dnodes[0].maxs[1], 12);
    EXPECT_EQ(g_dnodes[0].maxs[2], -32767);
}

TEST_F(WriteTest, DetailNodesUseTheirBoxWithinThePortalLeaf)
{
    // The inner node is the portal leaf and its two children are parts of it below detail planes.
    // That makes three leaves in the end: the shared solid one and these two.
    node_t* inner = Node(east, Leaf(CONTENTS_EMPTY, {}, false), Leaf(CONTENTS_EMPTY, {}, false));
    inner->portal_leaf = true;
    inner->contents = CONTENTS_EMPTY;
    const double pmins[3] = {0, 0, 0}, pmaxs[3] = {100, 100, 100};
    VectorCopy(pmins, inner->mins);
    VectorCopy(pmaxs, inner->maxs);
    node_t* detail = inner->children[0];
    detail->below_detail = true;
    const double bmins[3] = {-20, 10, 50}, bmaxs[3] = {50, 200, 60};
    VectorCopy(bmins, detail->box_mins);
    VectorCopy(bmaxs, detail->box_maxs);
    node_t* root = Node(up, inner, Leaf(CONTENTS_SOLID));
    WriteDrawNodes(root);
    ASSERT_EQ(g_numleafs, 3);
    // The front child is written first and becomes leaf 1. Its box is cut to the portal leaf's: in
    // x the minimum is max(-20, 0) = 0, in y the range 10 to 200 becomes 10 to 100, and in z the
    // maximum stays 60 because it is already inside.
    const bspleaf_t& l = g_dleafs[1];
    EXPECT_EQ(l.mins[0], 0);
    EXPECT_EQ(l.mins[1], 10);
    EXPECT_EQ(l.maxs[1], 100);
    EXPECT_EQ(l.maxs[2], 60);
    EXPECT_EQ(l.contents, CONTENTS_EMPTY);
}

TEST_F(WriteTest, PlanesAreRenumberedInOrderOfFirstUse)
{
    // Either plane of a pair claims the number for both, so north + 1 takes 0 and north then finds
    // the same 0. With g_noopt there is no renumbering and the answer is the even plane of the
    // pair, so north + 1 gives north.
    EXPECT_EQ(WritePlane(north + 1), 0);
    EXPECT_EQ(WritePlane(east), 1);
    EXPECT_EQ(WritePlane(north), 0);
    g_noopt = true;
    EXPECT_EQ(WritePlane(north + 1), north);
    EXPECT_EQ(WritePlane(east), east);
}

TEST_F(WriteTest, OddPlanesAndBadTextureProjectionsEndTheRun)
{
    // Node planes must be the even one of their pair, because a node has no side field to tell the
    // two apart; both writers stop on an odd number.
    node_t* root = Node(up + 1, Leaf(CONTENTS_EMPTY), Leaf(CONTENTS_SOLID));
    std::string out = ExpectExit([&] { WriteDrawNodes(root); });
    EXPECT_NE(out.find("WriteDrawNodes_r: odd planenum"), std::string::npos) << out;

    BeginBSPFile();
    face_t* bad = Quad(up, 0);
    node_t* root2 = Node(up, Leaf(CONTENTS_EMPTY, {bad}), Leaf(CONTENTS_SOLID), {bad});
    bad->referenced = 1;
    MakeFaceEdges();
    g_numtexinfo = 0;  // every projection is out of range now
    out = ExpectExit([&] { WriteDrawNodes(root2); });
    EXPECT_NE(out.find("Bad texinfo number 0."), std::string::npos) << out;

    BeginBSPFile();
    node_t* clip = Node(east + 1, Leaf(CONTENTS_EMPTY), Leaf(CONTENTS_SOLID));
    // The clip writer owns the tree from the call on, even when the run ends early, so the fixture
    // must not free it as well.
    for (node_t* n : {clip, clip->children[0], clip->children[1]})
        Forget(n);
    out = ExpectExit([&] { WriteClipNodes(clip); });
    EXPECT_NE(out.find("WriteClipNodes_r: odd planenum"), std::string::npos) << out;
}

// Clip tree: root on `up`, each side a node on `east` with an empty and a
// solid leaf, so the two subtrees are identical.
static node_t* TwinClipTree(WriteTest* t, int up, int east, std::function<node_t*(int)> leaf,
                            std::function<node_t*(int, node_t*, node_t*)> node)
{
    (void)t;
    // Leaf and Node are protected members of the fixture, out of reach for a free function. The
    // test passes them in as callbacks, which its own body may call.
    node_t* a = node(east, leaf(CONTENTS_EMPTY), leaf(CONTENTS_SOLID));
    node_t* b = node(east, leaf(CONTENTS_EMPTY), leaf(CONTENTS_SOLID));
    return node(up, a, b);
}

TEST_F(WriteTest, EqualClipSubtreesAreWrittenOnce)
{
    for (bool nomerge : {false, true}) {
        SCOPED_TRACE(nomerge ? "-noclipnodemerge" : "merging");
        BeginBSPFile();
        g_noclipnodemerge = nomerge;
        // Three nodes go in: the root and two equal nodes on east. Merging leaves two records with
        // both root children naming record 1, while without merging the children are records 1 and
        // 2.
        node_t* tree = TwinClipTree(
            this, up, east, [&](int c) { return Leaf(c); },
            [&](int p, node_t* f, node_t* b) { return Node(p, f, b); });
        nodes.clear();  // freed by the writer
        WriteClipNodes(tree);
        if (!nomerge) {
            ASSERT_EQ(g_numclipnodes, 2);
            EXPECT_EQ(count_mergedclipnodes, 1);
            // Children are handled first: the shared subtree is record 1.
            EXPECT_EQ(g_dclipnodes[0].children[0], 1);
            EXPECT_EQ(g_dclipnodes[0].children[1], 1);
        } else {
            ASSERT_EQ(g_numclipnodes, 3);
            EXPECT_EQ(count_mergedclipnodes, 0);
            EXPECT_EQ(g_dclipnodes[0].children[0], 1);
            EXPECT_EQ(g_dclipnodes[0].children[1], 2);
        }
        EXPECT_EQ(g_dclipnodes[1].children[0], CONTENTS_EMPTY);
        EXPECT_EQ(g_dclipnodes[1].children[1], CONTENTS_SOLID);
        // The root's plane is numbered before those of its children, so up is 0 and east is 1.
        EXPECT_EQ(g_dclipnodes[1].planenum, 1);  // east was the second plane used
    }
}

TEST_F(WriteTest, ClipLeavesInsideDetailBrushesAreSolid)
{
    // Both leaves below the portal node say they are empty, yet neither value is used. The flag
    // makes the first one solid, and the second takes the water of the portal leaf above it.
    node_t* inside = Leaf(CONTENTS_EMPTY, {}, false);
    inside->in_detail_brush = true;
    node_t* portal = Node(east, inside, Leaf(CONTENTS_EMPTY, {}, false));
    portal->portal_leaf = true;
    portal->contents = CONTENTS_WATER;
    node_t* tree = Node(up, portal, Leaf(CONTENTS_SOLID));
    nodes.clear();
    WriteClipNodes(tree);
    ASSERT_EQ(g_numclipnodes, 2);
    EXPECT_EQ(g_dclipnodes[0].children[1], CONTENTS_SOLID);
    EXPECT_EQ(g_dclipnodes[1].children[0], CONTENTS_SOLID);
    EXPECT_EQ(g_dclipnodes[1].children[1], CONTENTS_WATER);  // the portal leaf's contents
}

TEST_F(WriteTest, TableLimitsEndTheRunWithTheirAssumeMessage)
{
    // Each row fills one table to its limit, so that writing a tree with a single face needs one
    // entry more than there is.
    struct Case {
        const char* what;
        std::function<void()> setup;
        bool clip;
        const char* message;
    } cases[] = {
        {"nodes", [] { g_numnodes = MAX_MAP_NODES; }, false, "MAX_MAP_NODES"},
        {"leaves", [] { g_numleafs = MAX_MAP_LEAFS; }, false, "MAX_MAP_LEAFS"},
        {"leaves a node child cannot name", [] { g_numleafs = 32768; }, false, "MAX_MAP_LEAFS"},
        {"faces", [] { g_numfaces = MAX_MAP_FACES; }, false, "MAX_MAP_FACES"},
        {"leaf faces", [] { g_nummarksurfaces = MAX_MAP_MARKSURFACES; }, false, "MAX_MAP_MARKSURFACES"},
        {"signed edges", [] { g_numsurfedges = MAX_MAP_SURFEDGES; }, false, "MAX_MAP_SURFEDGES"},
        {"clipnodes", [] { g_numclipnodes = MAX_MAP_CLIPNODES; }, true, "MAX_MAP_CLIPNODES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BeginBSPFile();
        MakeFaceEdges();
        face_t* wall = Quad(up, 0);
        node_t* tree = Node(up, Leaf(CONTENTS_EMPTY, {wall}), Leaf(CONTENTS_SOLID), {wall});
        // Has to come after BeginBSPFile, which sets the counters back. The counts to compare with
        // are then taken from the preset state.
        c.setup();
        int leafs = g_numleafs, nodesbefore = g_numnodes, fcount = g_numfaces, marks = g_nummarksurfaces;
        std::string out;
        if (c.clip) {
            nodes.clear();
            out = ExpectExit([&] { WriteClipNodes(tree); });
        } else {
            out = ExpectExit([&] { WriteDrawNodes(tree); });
            for (node_t* n : {tree, tree->children[0], tree->children[1]})
                (void)n;
        }
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Nothing was written past a table's end.
        EXPECT_LE(g_numleafs, std::max(leafs, 2));
        EXPECT_LE(g_numnodes, std::max(nodesbefore, 1));
        EXPECT_LE(g_numfaces, std::max(fcount, 1));
        EXPECT_LE(g_nummarksurfaces, std::max(marks, 1));
        // The wall is taken off the fixture's list here, so TearDown will not free it a second
        // time.
        faces.erase(std::remove(faces.begin(), faces.end(), wall), faces.end());
        if (!c.clip)
            FreeFace(wall);
    }
}

// Texture names of the texture lump, in order.
static std::vector<std::string> LumpNames()
{
    std::vector<std::string> out;
    int32_t count;
    std::memcpy(&count, g_dtexdata, 4);
    for (int i = 0; i < count; i++) {
        int32_t ofs;
        std::memcpy(&ofs, g_dtexdata + 4 + 4 * i, 4);
        if (ofs < 0) {
            out.push_back("<missing>");
            continue;
        }
        char name[17] = {};
        std::memcpy(name, g_dtexdata + ofs, 16);
        out.push_back(name);
    }
    return out;
}

TEST_F(WriteTest, FinishKeepsOnlyUsedTexturesAndEveryFrameOfUsedAnimations)
{
    face_t* wall = Quad(up, 0);
    // Using one frame pulls in the whole animation: projections 0 and 4 name two textures, but
    // \"+0lava\" and \"+alava\" are kept as well, which makes four.
    face_t* lava = Quad(up + 1, 4);  // "+1lava"
    node_t* root = Node(up, Leaf(CONTENTS_EMPTY, {wall, lava}), Leaf(CONTENTS_SOLID), {wall, lava});
    WriteDrawNodes(root);
    // Must be read before FinishBSPFile, which shrinks the lump.
    const int oldsize = g_texdatasize;
    std::string out = Captured([] { FinishBSPFile(); });
    EXPECT_NE(out.find("Reduced 8 texinfos to 2"), std::string::npos) << out;
    // "+0lavaX" is a different name (the frame name keeps 15 characters).
    std::vector<std::string> want = {"wall", "+0lava", "+1lava", "+alava"};
    EXPECT_EQ(LumpNames(), want);
    EXPECT_EQ(g_numtexinfo, 2);
    EXPECT_EQ(g_texinfo[0].miptex, 0);
    // The kept textures stay in their old order, so \"+1lava\" is now number 2, behind \"wall\"
    // and \"+0lava\".
    EXPECT_EQ(g_texinfo[1].miptex, 2);
    EXPECT_EQ(g_texdatasize, 4 + 4 * 4 + 4 * (int)sizeof(miptex_t));
    char line[128];
    std::snprintf(line, sizeof line, "Reduced 8 texdatas to 4 (%d bytes to %d)", oldsize, g_texdatasize);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // The root and both faces use the up pair, and the wall and its underside count as one plane.
    EXPECT_NE(out.find("Reduced 6 planes to 1"), std::string::npos) << out;
    EXPECT_EQ(g_numplanes, 1);
    EXPECT_FLOAT_EQ(g_dplanes[0].normal[2], 1);
    EXPECT_TRUE(kztest::FileExists(g_bspfilename));
    EXPECT_TRUE(kztest::FileExists(g_extentfilename));
}

TEST_F(WriteTest, TexturesSharingAnOffsetAndBrokenLumps)
{
    // Lump: three textures, the first two at one offset.
    auto build = [](std::vector<int32_t> ofs, int datasize) {
        int32_t n = (int32_t)ofs.size();
        std::memcpy(g_dtexdata, &n, 4);
        std::memcpy(g_dtexdata + 4, ofs.data(), 4 * ofs.size());
        g_texdatasize = 4 + 4 * n + datasize;
    };
    const int hdr = 4 + 4 * 3;
    struct Case {
        const char* what;
        std::vector<int32_t> ofs;
        int datasize;
        std::vector<int> used;
        const char* warning;
        int newcount;
    } cases[] = {
        {"shared offset: the later one has the data", {hdr, hdr, hdr + 40}, 80, {0, 1, 2}, nullptr, 3},
        {"a missing texture", {hdr, -1, hdr + 40}, 80, {1, 2}, nullptr, 2},
        {"a gap before the first record", {hdr + 8, hdr + 48, hdr + 88}, 128, {0}, "Bad texdata structure.", 3},
        {"offset beyond the lump", {hdr, hdr + 40, hdr + 200}, 80, {0}, "Bad texdata structure.", 3},
        {"offset inside the header", {4, hdr, hdr + 40}, 80, {0}, "Bad texdata structure.", 3},
        {"a projection naming no texture", {hdr, hdr + 40, hdr + 80}, 120, {0, 3}, "Bad miptex number 3.", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BeginBSPFile();
        g_noclipnodemerge = true;
        ReserveTexData(256);
        std::memset(g_dtexdata, 0, 256);
        build(c.ofs, c.datasize);
        // Offset 56 is the third record in the shared-offset case, and the name lets the test find
        // it again after compaction. Seven bytes include the closing zero.
        std::memcpy(g_dtexdata + hdr + 40, "second", 7);
        for (size_t i = 0; i < c.used.size(); i++) {
            g_texinfo[i] = bsptexinfo_t{};
            g_texinfo[i].miptex = c.used[i];
        }
        g_numtexinfo = (int)c.used.size();
        // Every projection is written once, in order.
        for (size_t i = 0; i < c.used.size(); i++) {
            face_t* f = Quad(up, (int)i);
            f->referenced = 1;
            node_t* root = Node(up, Leaf(CONTENTS_EMPTY, {f}), Leaf(CONTENTS_SOLID), {f});
            MakeFaceEdges();
            WriteDrawNodes(root);
        }
        std::vector<uint8_t> before(g_dtexdata, g_dtexdata + g_texdatasize);
        std::string out = Captured([] { FinishBSPFile(); });
        int32_t count;
        std::memcpy(&count, g_dtexdata, 4);
        EXPECT_EQ(count, c.newcount);
        if (c.warning) {
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
            // Most of these cases use just one texture, which would normally shrink the lump.
            // After a warning it must instead stay the same byte for byte, with all three
            // textures.
            EXPECT_EQ(std::vector<uint8_t>(g_dtexdata, g_dtexdata + g_texdatasize), before);
        } else if (c.newcount == 3) {
            int32_t o[3];
            std::memcpy(o, g_dtexdata + 4, 12);
            // Only the shared-offset case gets here. The third offset is read anew, since the
            // record is looked up through the rewritten table.
            EXPECT_EQ(o[0], o[1]);  // the first keeps size 0
            EXPECT_EQ(std::string((const char*)g_dtexdata + o[2]), "second");
        }
    }
}

TEST_F(WriteTest, NoOptKeepsTheTablesAndChecksTheirLimits)
{
    g_noopt = true;
    face_t* wall = Quad(north, 0);
    node_t* root = Node(up, Leaf(CONTENTS_EMPTY, {wall}), Leaf(CONTENTS_SOLID), {wall});
    WriteDrawNodes(root);
    // Node and face keep the numbers they were built with, 0 and 4, where renumbering would have
    // given 0 and 1. All 6 planes and 8 projections survive the finish too.
    EXPECT_EQ(g_dnodes[0].planenum, up);
    EXPECT_EQ(g_dfaces[0].planenum, north);
    Captured([] { FinishBSPFile(); });
    EXPECT_EQ(g_numplanes, 6);
    EXPECT_EQ(g_numtexinfo, 8);

    // The limit is still checked when nothing is compacted, and 32767 projections are already too
    // many.
    g_numtexinfo = 32767;
    std::string out = ExpectExit([] { FinishBSPFile(); });
    EXPECT_NE(out.find("MAX_MAP_TEXINFO"), std::string::npos) << out;
}

}  // namespace

namespace {

// Clip hulls 1 to 3 of the world share one chain of n slabs x = 1 .. n; the
// brink rewriting writes each hull on its own, which needs 3n clipnodes.
class BrinkFallbackTest : public BspTest {
protected:
    // Each record's front child is the next record, the last one's is empty, and every back child
    // is solid. Record k uses plane 2 * k because planes come in pairs, and g_noopt keeps those
    // numbers valid through FinishBSPFile.
    void BuildChain(int n)
    {
        g_noopt = true;
        for (int k = 0; k < n; k++)
            AddPlane(1, 0, 0, k + 1);
        SetTextures({"wall"});
        BeginBSPFile();
        for (int k = 0; k < n; k++) {
            g_dclipnodes[k].planenum = 2 * k;
            g_dclipnodes[k].children[0] = (int16_t)(k + 1 < n ? k + 1 : CONTENTS_EMPTY);
            g_dclipnodes[k].children[1] = CONTENTS_SOLID;
        }
        g_numclipnodes = n;
        g_nummodels = 1;
        g_dmodels[0] = dmodel_t{};
        g_dmodels[0].headnode[0] = 0;
        g_dmodels[0].headnode[1] = g_dmodels[0].headnode[2] = g_dmodels[0].headnode[3] = 0;
        // One node so the level stays well formed.
        g_numnodes = 1;
        g_dnodes[0] = bspnode_t{};
        // Both children are leaf 0, the shared solid one.
        g_dnodes[0].children[0] = g_dnodes[0].children[1] = -1;
        std::snprintf(g_bspfilename, sizeof g_bspfilename, "%s", dir.file("m.bsp").c_str());
        std::snprintf(g_extentfilename, sizeof g_extentfilename, "%s", dir.file("m.ext").c_str());
    }
};

TEST_F(BrinkFallbackTest, ClipHullsThatDoNotFitStayAsWritten)
{
    // Three separate copies would take 33000 records, more than a signed 16-bit child can number
    // (32767), while the shared 11000 fit.
    const int n = 11000;
    BuildChain(n);
    std::string out = Captured([] { FinishBSPFile(); });
    EXPECT_NE(out.find("FixBrinks:"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: No brinks have been fixed because clipnode data is almost full."), std::string::npos)
        << out.substr(0, 2000);
    EXPECT_EQ(g_numclipnodes, n);
    // The rewrite is given up as a whole: no hull may point at a partly written copy, so each head
    // is still record 0.
    for (int h = 1; h < NUM_HULLS; h++)
        EXPECT_EQ(g_dmodels[0].headnode[h], 0);
}

TEST_F(BrinkFallbackTest, ClipHullsThatFitAreRewritten)
{
    const int n = 100;
    BuildChain(n);
    std::string out = Captured([] { FinishBSPFile(); });
    // These words are part of the warning of the fallback, so their absence shows that the rewrite
    // went through. The 100 shared records become 300.
    EXPECT_EQ(out.find("brinks have been fixed"), std::string::npos) << out;
    char line[64];
    std::snprintf(line, sizeof line, "Increased %d clipnodes to %d.", n, 3 * n);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(g_numclipnodes, 3 * n);
    // Each hull has its own copy now.
    EXPECT_NE(g_dmodels[0].headnode[1], g_dmodels[0].headnode[2]);
}

}  // namespace
