// Cell complex of a clip tree: the convex cell of every clip leaf, cut out
// of a large cube, with shared faces, edges and points, and the brink of
// every finite edge (which clip leaf lies in each sector around the edge).
#include <cstring>
#include <string>
#include <utility>

#include "brink.h"
#include "bsp.h"
#include "messages.h"

// Highest number of records ExpandClipnodes may create. Its test runs before a record is added, so
// a tree of exactly 262144 records passes and the next record ends the run with an error.
#define MAX_EXPANDED_CLIPNODES 262144
// Half the width of the starting cube: its corners lie at -144000 and +144000 on each axis. The
// cube's own faces, edges and points are flagged infinite, so cells that reach its boundary are
// not mistaken for really bounded ones.
#define BRINK_CELL_RANGE 144000.0

// A negative value switches the count off. From 0 up it is the number of counted allocations still
// allowed, so a budget of 2 lets two through and the third throws std::bad_alloc.
long long g_brink_alloc_budget = -1;

// One slot per thread, so a scope opened by one worker does not catch reports raised on another.
// Null means that no scope is open and the report is printed at once.
static thread_local std::string* t_brinkerror = nullptr;

// Keeps the earlier target so that scopes can nest. The destructor puts it back, which means
// scopes on one thread must end in reverse order of their creation, and the string must outlive
// its scope.
BrinkErrorScope::BrinkErrorScope(std::string* text) : m_previous(t_brinkerror)
{
    t_brinkerror = text;
}

BrinkErrorScope::~BrinkErrorScope()
{
    t_brinkerror = m_previous;
}

// Callers rely on this not returning: GetPointFromEdge and others go straight on to use the
// pointer they have just tested. The text is stored or printed before anything that can end the
// run, and the closing KzExit keeps the noreturn promise should the assume come back.
void BrinkInternalError(const char* text)
{
    if (t_brinkerror)
        *t_brinkerror = text;  // printed by the one who prints the item's messages
    else
        PrintOnce("%s", text);
    kzassume(false, assume_first);
    KzExit(1);
}

// ---------------------------------------------------------------------------
// Allocation and linking
// ---------------------------------------------------------------------------

template <typename T>
static T* NewObject(int& numobjects, bool infinite)
{
    // Counted before the object exists, so a throw here leaves nothing to free and numobjects
    // unchanged.
    BrinkCountAllocation();
    // The empty parentheses matter: they zero the pointers, flags and coordinates. The attach
    // functions read a null slot as free, and step 8 of the split reads a null brink as missing.
    T* t = new T();
    t->infinite = infinite;
    // Each Delete function takes one off again. DeleteTreeCells expects to end at zero, so an
    // object made or freed outside these functions would upset that check.
    numobjects++;
    return t;
}

btreepoint_s* AllocTreepoint(int& numobjects, bool infinite)
{
    return NewObject<btreepoint_s>(numobjects, infinite);
}
btreeedge_s* AllocTreeedge(int& numobjects, bool infinite)
{
    return NewObject<btreeedge_s>(numobjects, infinite);
}
btreeface_s* AllocTreeface(int& numobjects, bool infinite)
{
    return NewObject<btreeface_s>(numobjects, infinite);
}
btreeleaf_s* AllocTreeleaf(int& numobjects, bool infinite)
{
    return NewObject<btreeleaf_s>(numobjects, infinite);
}

void AttachPointToEdge(btreeedge_s* edge, btreepoint_s* point, bool side)
{
    // An end must be cleared with RemovePointFromEdge before it can be set again, otherwise the
    // old point would keep a link to an edge that no longer uses it.
    if (edge->points[side])
        BrinkInternalError("AttachPointToEdge: internal error: point occupied.");
    // An infinite object may hold only infinite parts. The reverse is allowed: a finite edge can
    // end at a point on the cube's boundary, and a finite cell can have faces there.
    if (edge->infinite && !point->infinite)
        BrinkInternalError("AttachPointToEdge: internal error: attaching a finite object to an infinite object.");
    // Counted before either link is written, so a throw from the budget does not leave the edge
    // knowing the point without the point knowing the edge.
    BrinkCountAllocation();
    edge->points[side] = point;
    point->edges.push_back({edge, side});
}

// Both lists store the same side value, and RemoveEdgeFromFace depends on that to find the
// matching entry. There is no test for duplicates: a face may list one edge several times, with
// one pair of entries for each use.
void AttachEdgeToFace(btreeface_s* face, btreeedge_s* edge, bool side)
{
    if (face->infinite && !edge->infinite)
        BrinkInternalError("AttachEdgeToFace: internal error: attaching a finite object to an infinite object.");
    BrinkCountAllocation();
    face->edges.push_back({edge, side});
    edge->faces.push_back({face, side});
}

// A face has exactly two cell slots, and side picks one. The leaf stores the same side, so a walk
// over its faces knows which slot it fills and the neighbour sits in the other one.
void AttachFaceToLeaf(btreeleaf_s* leaf, btreeface_s* face, bool side)
{
    if (leaf->infinite && !face->infinite)
        BrinkInternalError("AttachFaceToLeaf: internal error: attaching a finite object to an infinite object.");
    if (face->leafs[side])
        BrinkInternalError("AttachFaceToLeaf: internal error: leaf occupied.");
    BrinkCountAllocation();
    face->leafs[side] = leaf;
    leaf->faces.push_back({face, side});
}

btreepoint_s* GetPointFromEdge(const btreeedge_s* edge, bool side)
{
    if (!edge->points[side])
        BrinkInternalError("GetPointFromEdge: internal error: point not set.");
    return edge->points[side];
}

btreeleaf_s* GetLeafFromFace(const btreeface_s* face, bool side)
{
    if (!face->leafs[side])
        BrinkInternalError("GetLeafFromFace: internal error: Leaf not set.");
    return face->leafs[side];
}

// Takes out one entry, the first that matches both edge and side, and keeps the order of the rest.
// No match means the two-way links have come apart, which ends the run.
static void RemoveEdgeFromList(std::vector<btreeedge_r>& list, const btreeedge_s* edge, bool side)
{
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].e == edge && list[i].side == side) {
            list.erase(list.begin() + (ptrdiff_t)i);
            return;
        }
    BrinkInternalError("RemoveEdgeFromList: internal error: edge not found.");
}

static void RemoveFaceFromList(std::vector<btreeface_r>& list, const btreeface_s* face, bool side)
{
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].f == face && list[i].side == side) {
            list.erase(list.begin() + (ptrdiff_t)i);
            return;
        }
    BrinkInternalError("RemoveFaceFromList: internal error: face not found.");
}

void RemovePointFromEdge(btreeedge_s* edge, bool side)
{
    btreepoint_s* point = edge->points[side];
    if (!point)
        BrinkInternalError("RemovePointFromEdge: internal error: point not found.");
    std::vector<btreeedge_r>& list = point->edges;
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].e == edge && list[i].side == side) {
            list.erase(list.begin() + (ptrdiff_t)i);
            edge->points[side] = nullptr;
            return;
        }
    BrinkInternalError("RemovePointFromEdge: internal error: point not found.");
}

// Undoes one use of the edge. The side is read from the face's own entry and then used to find the
// twin in the edge's list. The edge is not freed here even if this was its last face; DeleteFace
// and CutEdge take care of that.
void RemoveEdgeFromFace(btreeface_s* face, btreeedge_s* edge)
{
    for (size_t i = 0; i < face->edges.size(); i++)
        if (face->edges[i].e == edge) {
            const bool side = face->edges[i].side;
            RemoveEdgeFromList(face->edges, edge, side);
            RemoveFaceFromList(edge->faces, face, side);
            return;
        }
    BrinkInternalError("RemoveEdgeFromList: internal error: edge not found.");
}

// The side must be the slot that holds this very leaf. The face stays allocated even when both
// slots end up empty, so the caller has to hand it to another cell or delete it.
void RemoveFaceFromLeaf(btreeleaf_s* leaf, btreeface_s* face, bool side)
{
    if (face->leafs[side] != leaf)
        BrinkInternalError("RemoveFaceFromLeaf: internal error: leaf not found.");
    RemoveFaceFromList(leaf->faces, face, side);
    face->leafs[side] = nullptr;
}

void DeletePoint(int& numobjects, btreepoint_s* point)
{
    if (!point->edges.empty())
        BrinkInternalError("DeletePoint: internal error: point used by edge.");
    delete point;
    numobjects--;
}

// Works downwards: the brink goes first, then each end is unlinked, and a point is freed when this
// was its last edge. The edge must already be out of every face, because a face left behind would
// point at freed memory.
void DeleteEdge(int& numobjects, btreeedge_s* edge)
{
    if (!edge->faces.empty())
        BrinkInternalError("DeleteEdge: internal error: edge used by face.");
    if (edge->brink) {
        DeleteBrink(edge->brink);
        edge->brink = nullptr;
    }
    for (int side = 0; side < 2; side++) {
        // Fetched before the unlinking, since RemovePointFromEdge sets the slot to null.
        btreepoint_s* point = edge->points[side];
        if (!point)
            continue;
        RemovePointFromEdge(edge, side);
        if (point->edges.empty())
            DeletePoint(numobjects, point);
    }
    delete edge;
    numobjects--;
}

// Frees the edges that no other face uses. An edge listed twice in this face survives the first
// removal, because its face list is not yet empty, and is deleted with the second.
void DeleteFace(int& numobjects, btreeface_s* face)
{
    if (face->leafs[0] || face->leafs[1])
        BrinkInternalError("DeleteFace: internal error: face used by leaf.");
    while (!face->edges.empty()) {
        btreeedge_s* edge = face->edges.back().e;
        RemoveEdgeFromFace(face, edge);
        if (edge->faces.empty())
            DeleteEdge(numobjects, edge);
    }
    delete face;
    numobjects--;
}

// Frees the cell with everything that it alone keeps alive. A face shared with a neighbour stays
// until that neighbour goes too. The clip record the leaf points to is not touched.
void DeleteLeaf(int& numobjects, btreeleaf_s* leaf)
{
    while (!leaf->faces.empty()) {
        // Copied by value because RemoveFaceFromLeaf erases this entry from the list, which would
        // leave a reference dangling.
        const btreeface_r fr = leaf->faces.back();
        RemoveFaceFromLeaf(leaf, fr.f, fr.side);
        if (!fr.f->leafs[0] && !fr.f->leafs[1])
            DeleteFace(numobjects, fr.f);
    }
    delete leaf;
    numobjects--;
}

// ---------------------------------------------------------------------------
// Brink trees
// ---------------------------------------------------------------------------

bbrink_t* CreateBrink(const double start[3], const double stop[3])
{
    // A new brink is a tree of one leaf whose clipnode is null. CutFace relies on this: it passes
    // null as the record to look for and so turns this single leaf into the first split.
    BrinkCountAllocation();
    bbrink_t* b = new bbrink_t();
    VectorCopy(start, b->start);
    VectorCopy(stop, b->stop);
    VectorSubtract(stop, start, b->direction);
    b->numnodes = 1;
    bbrinknode_t leaf = {};
    leaf.isleaf = true;
    leaf.clipnode = nullptr;
    b->nodes.push_back(leaf);
    b->edge = nullptr;
    return b;
}

bbrink_t* CopyBrink(const bbrink_t* b)
{
    BrinkCountAllocation();
    // The node array is duplicated while the clip records it names stay shared. Children are
    // stored as indices rather than pointers, so they remain right in the copy. The edge field is
    // copied as well; CollectBrinks sets it for the brinks it gathers.
    return new bbrink_t(*b);
}

void DeleteBrink(bbrink_t* b)
{
    delete b;
}

// Exactly one leaf of the brink must carry the given record. The loop therefore runs on after a
// hit to detect a second one, since splitting or renaming just one of two would leave the sectors
// inconsistent.
static int FindBrinkLeaf(const bbrink_t* b, const bclipnode_s* clipnode, const char* caller)
{
    int found = -1;
    for (int i = 0; i < b->numnodes; i++) {
        if (!b->nodes[i].isleaf || b->nodes[i].clipnode != clipnode)
            continue;
        if (found != -1) {
            char text[256];
            snprintf(text, sizeof(text), "%s: internal error: found more than one clipnode", caller);
            BrinkInternalError(text);
        }
        found = i;
    }
    if (found == -1) {
        char text[256];
        snprintf(text, sizeof(text), "%s: internal error: couldn't find clipnode", caller);
        BrinkInternalError(text);
    }
    return found;
}

// Replaces the sector of prev by two sectors divided by the plane, child 0 in front and child 1
// behind. Splitting a fresh brink turns node 0 into an inner node with children 1 and 2, and
// numnodes goes from 1 to 3. Nodes are only appended, so existing indices stay valid.
void BrinkSplitClipnode(bbrink_t* b, const plane_t* plane, int planenum, bclipnode_s* prev, bclipnode_s* n0,
                        bclipnode_s* n1)
{
    const int found = FindBrinkLeaf(b, prev, "BrinkSplitClipnode");
    // Two leaves with the same record could not be told apart by the next FindBrinkLeaf.
    if (n0 == n1)
        BrinkInternalError("BrinkSplitClipnode: internal error: n0 == n1");
    BrinkCountAllocation();
    // This reference dies as soon as push_back makes the array grow, so every write through it
    // comes before the two new leaves are added.
    bbrinknode_t& node = b->nodes[found];
    node.isleaf = false;
    node.plane = plane;
    node.planenum = planenum;
    node.children[0] = b->numnodes;
    node.children[1] = b->numnodes + 1;
    node.clipnode = nullptr;
    node.content = 0;
    bbrinknode_t front = {};
    front.isleaf = true;
    front.clipnode = n0;
    front.content = n0 ? n0->content : 0;
    bbrinknode_t back = {};
    back.isleaf = true;
    back.clipnode = n1;
    back.content = n1 ? n1->content : 0;
    b->nodes.push_back(front);
    b->nodes.push_back(back);
    b->numnodes += 2;
}

// Changes whose cell fills a sector without changing the sector's shape. It serves edges that
// touch just one half of a split cell.
void BrinkReplaceClipnode(bbrink_t* b, bclipnode_s* prev, bclipnode_s* n)
{
    const int found = FindBrinkLeaf(b, prev, "BrinkReplaceClipnode");
    b->nodes[found].clipnode = n;
    b->nodes[found].content = n ? n->content : 0;
}

void PrintBrink(const bbrink_t* b)
{
    Log("direction %f %f %f start %f %f %f stop %f %f %f\n", b->direction[0], b->direction[1], b->direction[2],
        b->start[0], b->start[1], b->start[2], b->stop[0], b->stop[1], b->stop[2]);
    Log("numnodes %d\n", b->numnodes);
    for (int i = 0; i < b->numnodes; i++) {
        const bbrinknode_t& n = b->nodes[i];
        if (n.isleaf)
            Log("leaf[%d] content %d\n", i, n.content);
        else
            Log("node[%d]-[%d:%d] plane %f %f %f %f\n", i, n.children[0], n.children[1], n.plane->normal[0],
                n.plane->normal[1], n.plane->normal[2], n.plane->dist);
    }
}

// ---------------------------------------------------------------------------
// Base cell and cell splitting
// ---------------------------------------------------------------------------

btreeleaf_s* BuildBaseCell(int& numobjects, bclipnode_s* clipnode, double range, btreeleaf_s* leaf_outside)
{
    // The bits of the index choose the signs: bit 0 for x, bit 1 for y, bit 2 for z. Point 5,
    // binary 101, is thus (+range, -range, +range).
    btreepoint_s* points[8];
    for (int k = 0; k < 8; k++) {
        points[k] = AllocTreepoint(numobjects, true);
        points[k]->v[0] = (k & 1) ? range : -range;
        points[k]->v[1] = (k & 2) ? range : -range;
        points[k]->v[2] = (k & 4) ? range : -range;
    }
    // Each pair gives the first and second end, and every edge runs from the positive corner to
    // the negative one. Edges 0 to 3 follow x, 4 to 7 follow y and 8 to 11 follow z.
    static const int edgeends[12][2] = {{1, 0}, {3, 2}, {5, 4}, {7, 6}, {2, 0}, {3, 1},
                                        {6, 4}, {7, 5}, {4, 0}, {5, 1}, {6, 2}, {7, 3}};
    btreeedge_s* edges[12];
    for (int i = 0; i < 12; i++) {
        edges[i] = AllocTreeedge(numobjects, true);
        AttachPointToEdge(edges[i], points[edgeends[i][0]], false);
        AttachPointToEdge(edges[i], points[edgeends[i][1]], true);
    }
    // Per face (x = -r, x = +r, y = -r, y = +r, z = -r, z = +r): edge and side.
    static const int faceedges[6][4][2] = {
        {{4, 1}, {6, 0}, {8, 0}, {10, 1}}, {{5, 0}, {7, 1}, {9, 1}, {11, 0}}, {{0, 0}, {2, 1}, {8, 1}, {9, 0}},
        {{1, 1}, {3, 0}, {10, 0}, {11, 1}}, {{0, 1}, {1, 0}, {4, 0}, {5, 1}}, {{2, 0}, {3, 1}, {6, 1}, {7, 0}},
    };
    // The cell itself is finite although its faces are infinite, because SplitTreeLeaf refuses to
    // split an infinite leaf.
    btreeleaf_s* cell = AllocTreeleaf(numobjects, false);
    cell->clipnode = clipnode;
    for (int i = 0; i < 6; i++) {
        btreeface_s* face = AllocTreeface(numobjects, true);
        // The sides in the table make the edges of a face form a closed loop: face 0 walks through
        // points 0, 2, 6, 4 and back to 0. Each edge also occurs in two faces with opposite sides.
        // SplitTreeLeaf needs this opposition to find the rim of a cut, so a changed entry must
        // keep both properties.
        for (int j = 0; j < 4; j++)
            AttachEdgeToFace(face, edges[faceedges[i][j][0]], faceedges[i][j][1] != 0);
        AttachFaceToLeaf(cell, face, false);
        AttachFaceToLeaf(leaf_outside, face, true);
    }
    return cell;
}

// Merges the sides of parts into the side of the whole. Parts on the plane have no say, equal
// sides stay, and front with back gives crossing. SIDE_ON is therefore the right start value for a
// running merge, and a result of SIDE_ON means no part was off the plane.
static inline int CombineSides(int a, int b)
{
    if (a == SIDE_ON)
        return b;
    if (b == SIDE_ON)
        return a;
    if (a == b)
        return a;
    return SIDE_CROSS;
}

// Point counts of a chain of edges: +1 where the walk leaves a point, -1
// where it arrives. Kept in first-seen order.
struct pointcount_t {
    btreepoint_s* point;
    int count;
};
static void AddPointCount(std::vector<pointcount_t>& counts, btreepoint_s* p, int delta)
{
    for (pointcount_t& c : counts)
        if (c.point == p) {
            c.count += delta;
            return;
        }
    counts.push_back({p, delta});
}

// Replaces a crossing edge by two that meet on the plane. Every face that holds the edge is
// updated, including faces of cells that are not being split, so neighbours keep sharing the same
// edges and points.
static void CutEdge(int& numobjects, btreeedge_s* edge)
{
    btreepoint_s* s = GetPointFromEdge(edge, false);
    btreepoint_s* t = GetPointFromEdge(edge, true);
    // With distances 30 and -10 this is 30 / 40 = 0.75, three quarters of the way from s to t. The
    // divisor cannot be zero, because a crossing edge has its ends on opposite sides, each further
    // than epsilon from the plane.
    const double frac = s->tmp_dist / (s->tmp_dist - t->tmp_dist);
    btreepoint_s* mid = AllocTreepoint(numobjects, edge->infinite);
    for (int k = 0; k < 3; k++)
        mid->v[k] = s->v[k] + frac * (t->v[k] - s->v[k]);
    // The new point is marked by hand because the distance pass is already over. CutFace later
    // insists that both ends of its cut are SIDE_ON.
    mid->tmp_tested = true;
    mid->tmp_dist = 0;
    mid->tmp_side = SIDE_ON;

    // Both pieces run the same way as the old edge, from s to mid and from mid to t, so the side
    // stored in each face can be carried over unchanged.
    btreeedge_s* e1 = AllocTreeedge(numobjects, edge->infinite);
    AttachPointToEdge(e1, s, false);
    AttachPointToEdge(e1, mid, true);
    e1->tmp_tested = true;
    e1->tmp_side = s->tmp_side;
    btreeedge_s* e2 = AllocTreeedge(numobjects, edge->infinite);
    AttachPointToEdge(e2, mid, false);
    AttachPointToEdge(e2, t, true);
    e2->tmp_tested = true;
    e2->tmp_side = t->tmp_side;
    // Both pieces are surrounded by the same cells as the whole edge, so each starts with a copy
    // of its tree. A brink runs from the second end of its edge to the first, hence mid to s here.
    // The direction field keeps the uncut edge's vector: the heading still holds, the length is
    // not that of the piece.
    if (!edge->infinite && edge->brink) {
        e1->brink = CopyBrink(edge->brink);
        VectorCopy(mid->v, e1->brink->start);
        VectorCopy(s->v, e1->brink->stop);
        e2->brink = CopyBrink(edge->brink);
        VectorCopy(t->v, e2->brink->start);
        VectorCopy(mid->v, e2->brink->stop);
    }
    // A copy, because attaching and removing below changes the edge's own face list during the
    // loop.
    const std::vector<btreeface_r> faces = edge->faces;
    for (const btreeface_r& fr : faces) {
        bool side = false;
        for (const btreeedge_r& er : fr.f->edges)
            if (er.e == edge) {
                side = er.side;
                break;
            }
        AttachEdgeToFace(fr.f, e1, side);
        AttachEdgeToFace(fr.f, e2, side);
        RemoveEdgeFromFace(fr.f, edge);
    }
    // By now no face uses the edge. Its ends s and t survive the deletion since e1 and e2 hold
    // them.
    DeleteEdge(numobjects, edge);
}

// Divides a face whose edges lie on both sides of the plane. It expects CutEdge to have run on all
// crossing edges, so each edge is in front, behind or on the plane. Both halves go into both cells
// of the old face, which means the neighbour also swaps one face for two.
static void CutFace(int& numobjects, btreeface_s* face)
{
    btreeface_s* halves[2];
    for (int h = 0; h < 2; h++) {
        halves[h] = AllocTreeface(numobjects, face->infinite);
        halves[h]->plane = face->plane;
        halves[h]->planenum = face->planenum;
        halves[h]->front_cell_side = face->front_cell_side;
        halves[h]->tmp_tested = true;
        halves[h]->tmp_side = h;
        for (int s = 0; s < 2; s++)
            if (face->leafs[s])
                AttachFaceToLeaf(face->leafs[s], halves[h], s != 0);
    }
    btreeface_s* fronthalf = halves[0];
    btreeface_s* backhalf = halves[1];
    // Edges on the plane go to the front half. The side is kept, so each half becomes an open
    // chain that walks in the face's old direction.
    for (const btreeedge_r& er : face->edges)
        AttachEdgeToFace(er.e->tmp_side == SIDE_BACK ? backhalf : fronthalf, er.e, er.side);

    // Inner points of the back chain cancel out, which leaves its two ends. For a chain A to B to
    // C the counts are A +1, B 0 and C -1, so first is A and last is C.
    std::vector<pointcount_t> counts;
    for (const btreeedge_r& er : backhalf->edges) {
        btreepoint_s* from = GetPointFromEdge(er.e, er.side);
        btreepoint_s* to = GetPointFromEdge(er.e, !er.side);
        AddPointCount(counts, from, 1);
        AddPointCount(counts, to, -1);
    }
    int nonzero = 0;
    bool deformed = false;
    btreepoint_s* first = nullptr;  // where the back chain starts
    btreepoint_s* last = nullptr;   // where it ends
    for (const pointcount_t& c : counts) {
        if (c.count == 0)
            continue;
        nonzero++;
        if (c.count != 1 && c.count != -1)
            deformed = true;
        if (c.count > 0 && !first)
            first = c.point;
        if (c.count < 0 && !last)
            last = c.point;
    }
    // An odd count of loose ends or a count above one is just logged. The split goes on as long as
    // a start and an end can be found and both lie on the plane.
    if (nonzero != 2 || backhalf->edges.empty())
        Developer(DEVELOPER_LEVEL_WARNING, "SplitTreeLeaf: got invalid edge from split\n");
    if (deformed)
        Developer(DEVELOPER_LEVEL_WARNING, "SplitTreeLeaf: got deformed edge from split\n");
    if (!first || !last)
        BrinkInternalError("SplitTreeLeaf: internal error: couldn't link edges");
    if (first->tmp_side != SIDE_ON || last->tmp_side != SIDE_ON)
        BrinkInternalError("SplitTreeLeaf: internal error: tmp_side != SIDE_ON");

    // The cut runs from first to last. The back half takes it reversed, from last to first, which
    // closes its chain; the front half takes it forwards. The two halves thus use the cut with
    // opposite sides, as the rim count in SplitTreeLeaf requires.
    btreeedge_s* cut = AllocTreeedge(numobjects, face->infinite);
    AttachPointToEdge(cut, first, false);
    AttachPointToEdge(cut, last, true);
    cut->tmp_tested = true;
    cut->tmp_side = SIDE_ON;
    AttachEdgeToFace(fronthalf, cut, false);
    AttachEdgeToFace(backhalf, cut, true);
    if (!cut->infinite) {
        // An edge drawn inside a finite face has two sectors, the cells in front of and behind the
        // face's plane. One of them is still the cell being split; step 8 of SplitTreeLeaf divides
        // that sector later.
        cut->brink = CreateBrink(last->v, first->v);
        btreeleaf_s* frontcell = face->leafs[face->front_cell_side];
        btreeleaf_s* backcell = face->leafs[!face->front_cell_side];
        if (!frontcell || !backcell || frontcell->infinite || backcell->infinite)
            BrinkInternalError("SplitTreeLeaf: internal error: an infinite object contains a finite object");
        BrinkSplitClipnode(cut->brink, face->plane, face->planenum, nullptr, frontcell->clipnode,
                           backcell->clipnode);
    }
    // The old face is detached only now because its cell slots were needed above for the halves
    // and the brink. Deleting it leaves the edges alive, as the halves hold them.
    for (int s = 0; s < 2; s++)
        if (face->leafs[s])
            RemoveFaceFromLeaf(face->leafs[s], face, s != 0);
    DeleteFace(numobjects, face);
}

// Cuts a cell by a plane, updates the brinks of its edges and frees the cell, so the leaf pointer
// is dead on return. Both front and back are created in any case. If the plane misses the cell,
// one of them has no faces, and such an empty cell can itself be split again into two empty ones.
void SplitTreeLeaf(int& numobjects, btreeleaf_s* leaf, const plane_t* plane, int planenum, double epsilon,
                   btreeleaf_s*& front, btreeleaf_s*& back, bclipnode_s* frontclipnode, bclipnode_s* backclipnode)
{
    if (leaf->infinite)
        BrinkInternalError("SplitTreeLeaf: internal error: splitting the infinite leaf");

    // 1-2: distances of the points.
    std::vector<btreeface_s*> faces;
    // The faces are gathered in a separate list because CutFace adds and removes entries in
    // leaf->faces while step 4 is running.
    faces.reserve(leaf->faces.size());
    for (const btreeface_r& fr : leaf->faces) {
        btreeface_s* f = fr.f;
        faces.push_back(f);
        // The marks may be left over from an earlier split that shared these objects, so all are
        // cleared before any is set.
        f->tmp_tested = false;
        for (const btreeedge_r& er : f->edges) {
            er.e->tmp_tested = false;
            for (int s = 0; s < 2; s++)
                if (er.e->points[s])
                    er.e->points[s]->tmp_tested = false;
        }
    }
    std::vector<btreeedge_s*> edges;
    for (btreeface_s* f : faces)
        for (const btreeedge_r& er : f->edges) {
            btreeedge_s* e = er.e;
            if (!e->tmp_tested) {
                e->tmp_tested = true;
                edges.push_back(e);
            }
            for (int s = 0; s < 2; s++) {
                btreepoint_s* p = GetPointFromEdge(e, s != 0);
                if (p->tmp_tested)
                    continue;
                p->tmp_tested = true;
                // Signed distance, positive in front. Each point is measured once and shared by
                // all its edges, so they agree on its side. A distance of exactly epsilon still
                // counts as on the plane.
                p->tmp_dist = DotProduct(p->v, plane->normal) - plane->dist;
                p->tmp_side = p->tmp_dist > epsilon ? SIDE_FRONT : (p->tmp_dist < -epsilon ? SIDE_BACK : SIDE_ON);
            }
        }

    // 3: edges, cutting those that cross.
    for (btreeedge_s* e : edges) {
        // The list was filled before any cut, so the pieces CutEdge makes are not visited; they
        // already carry their sides. A cut edge is deleted, and its entry here must not be used
        // again.
        e->tmp_side = CombineSides(e->points[0]->tmp_side, e->points[1]->tmp_side);
        if (e->tmp_side == SIDE_CROSS)
            CutEdge(numobjects, e);
    }

    // 4: faces, cutting those that cross.
    for (btreeface_s* f : faces) {
        // No edge is crossing any more at this point. A face comes out as crossing because it has
        // edges in front as well as behind.
        int side = SIDE_ON;
        for (const btreeedge_r& er : f->edges)
            side = CombineSides(side, er.e->tmp_side);
        f->tmp_tested = true;
        f->tmp_side = side;
        if (side == SIDE_CROSS)
            CutFace(numobjects, f);
    }

    // 5-6: the two new cells take the faces.
    front = AllocTreeleaf(numobjects, leaf->infinite);
    front->clipnode = frontclipnode;
    back = AllocTreeleaf(numobjects, leaf->infinite);
    back->clipnode = backclipnode;
    int cellside = SIDE_ON;
    for (const btreeface_r& fr : leaf->faces)
        cellside = CombineSides(cellside, fr.f->tmp_side);
    // A copy again, since each RemoveFaceFromLeaf erases from the list being moved.
    const std::vector<btreeface_r> moving = leaf->faces;
    for (const btreeface_r& fr : moving) {
        // Each face keeps its side when it changes cell. The neighbour's slot and front_cell_side
        // therefore stay correct without further work.
        RemoveFaceFromLeaf(leaf, fr.f, fr.side);
        // A face lying on the plane goes to the front cell unless the whole cell is behind the
        // plane. The back cell then receives it, and the front cell stays without faces.
        btreeleaf_s* target;
        if (fr.f->tmp_side == SIDE_FRONT)
            target = front;
        else if (fr.f->tmp_side == SIDE_BACK)
            target = back;
        else
            target = cellside != SIDE_BACK ? front : back;
        AttachFaceToLeaf(target, fr.f, fr.side);
    }

    // 7: the dividing face.
    if (cellside == SIDE_CROSS) {
        btreeface_s* divider = AllocTreeface(numobjects, leaf->infinite);
        divider->plane = plane;
        divider->planenum = planenum;
        // Matches the attachment below, where the front cell takes slot 0 and the back cell slot
        // 1. CutFace reads this flag when it builds a brink inside this face.
        divider->front_cell_side = false;
        divider->tmp_tested = true;
        divider->tmp_side = SIDE_ON;
        struct edgecount_t {
            btreeedge_s* edge;
            int count;
        };
        // Finds the rim of the hole in the back cell, before the divider is attached. An edge
        // between two faces of a closed surface is counted +1 and -1 and drops out; an edge at the
        // hole keeps its count. An edge with +1 is given to the divider with side 0; seen from the
        // back cell, which is slot 1, that adds -1 and closes the surface.
        std::vector<edgecount_t> counts;
        for (const btreeface_r& fr : back->faces)
            for (const btreeedge_r& er : fr.f->edges) {
                const int delta = fr.side == er.side ? 1 : -1;
                bool found = false;
                for (edgecount_t& c : counts)
                    if (c.edge == er.e) {
                        c.count += delta;
                        found = true;
                        break;
                    }
                if (!found)
                    counts.push_back({er.e, delta});
            }
        AttachFaceToLeaf(front, divider, false);
        AttachFaceToLeaf(back, divider, true);
        for (const edgecount_t& c : counts) {
            if (c.count == 0)
                continue;
            // The hole was made by this plane, so an edge off the plane at its rim means that the
            // surface was not closed before.
            if (c.edge->tmp_side != SIDE_ON)
                BrinkInternalError("SplitTreeLeaf: internal error");
            const int units = c.count > 0 ? c.count : -c.count;
            for (int u = 0; u < units; u++)
                AttachEdgeToFace(divider, c.edge, c.count < 0);
        }
    }

    // 8: brinks of the edges of the two cells.
    btreeleaf_s* cells[2] = {front, back};
    // Three passes over the edges of both cells: clear the marks, note which cells each edge
    // touches, then update each brink once. They cannot be merged, since the update must know
    // about both cells first, and tmp_tested keeps a shared edge from being handled twice.
    for (int c = 0; c < 2; c++)
        for (const btreeface_r& fr : cells[c]->faces)
            for (const btreeedge_r& er : fr.f->edges) {
                er.e->tmp_onleaf[0] = er.e->tmp_onleaf[1] = false;
                er.e->tmp_tested = false;
            }
    for (int c = 0; c < 2; c++)
        for (const btreeface_r& fr : cells[c]->faces)
            for (const btreeedge_r& er : fr.f->edges)
                er.e->tmp_onleaf[c] = true;
    for (int c = 0; c < 2; c++)
        for (const btreeface_r& fr : cells[c]->faces)
            for (const btreeedge_r& er : fr.f->edges) {
                btreeedge_s* e = er.e;
                if (e->tmp_tested)
                    continue;
                e->tmp_tested = true;
                if (e->infinite)
                    continue;
                if (!e->brink)
                    BrinkInternalError("SplitTreeLeaf: internal error");
                // An edge on both cells lies in the dividing plane, so the old cell's sector
                // around it is cut in two. An edge on one cell keeps its sectors, and just the
                // record changes. Sectors that belong to other cells are not touched in either
                // case.
                if (e->tmp_onleaf[0] && e->tmp_onleaf[1]) {
                    if (e->tmp_side != SIDE_ON)
                        BrinkInternalError("SplitTreeLeaf: internal error");
                    BrinkSplitClipnode(e->brink, plane, planenum, leaf->clipnode, frontclipnode, backclipnode);
                } else if (e->tmp_onleaf[0]) {
                    if (e->tmp_side == SIDE_BACK)
                        BrinkInternalError("SplitTreeLeaf: internal error");
                    BrinkReplaceClipnode(e->brink, leaf->clipnode, frontclipnode);
                } else {
                    if (e->tmp_side == SIDE_FRONT)
                        BrinkInternalError("SplitTreeLeaf: internal error");
                    BrinkReplaceClipnode(e->brink, leaf->clipnode, backclipnode);
                }
            }

    // 9.
    DeleteLeaf(numobjects, leaf);
}

// ---------------------------------------------------------------------------
// Whole trees
// ---------------------------------------------------------------------------

void ExpandClipnodes(bbrinkinfo_s* info, const dclipnode_t* clipnodes, int numclipnodes, int headnode,
                     const plane_t* planes, int numplanes)
{
    // Leaving out the table selects the global planes along with their count; a passed numplanes
    // is then ignored. The records keep pointers into the table, so it has to outlive them.
    if (!planes) {
        planes = g_mapplanes;
        numplanes = g_numplanes;
    }
    struct pending_t {
        int value;   // clipnode number, or a negative contents value
        int parent;  // record index, -1 for the root
        int slot;
        int depth;
    };
    // Children are kept as indices while the list grows, because growth moves the records and
    // would break pointers to them.
    struct scratch_t {
        bclipnode_s rec;
        int child[2];
    };
    // An explicit stack takes the place of recursion. Every visit makes a new record, so a
    // clipnode reached along two paths gets two records and the result is a true tree. A loop in
    // the input runs into the record limit.
    std::vector<scratch_t> records;
    std::vector<pending_t> stack;
    stack.push_back({headnode, -1, 0, 1});
    int maxdepth = 0;
    while (!stack.empty()) {
        const pending_t item = stack.back();
        stack.pop_back();
        if (records.size() > MAX_EXPANDED_CLIPNODES - 1)
            Error("ExpandClipnodes_r: exceeded MAXCLIPNODES");
        BrinkCountAllocation();
        const int index = (int)records.size();
        records.push_back(scratch_t{});
        scratch_t& s = records.back();
        s.child[0] = s.child[1] = -1;
        // The parent's record exists already, as a child is pushed after its parent was stored.
        // The root has parent -1 and becomes record 0.
        if (item.parent >= 0)
            records[item.parent].child[item.slot] = index;
        if (item.depth > maxdepth)
            maxdepth = item.depth;
        // Negative values are contents, so a negative headnode gives a tree of one leaf with depth
        // 1.
        if (item.value < 0) {
            s.rec.isleaf = true;
            s.rec.content = item.value;
            continue;
        }
        if (item.value >= numclipnodes)
            Error("ExpandClipnodes_r: clipnode %d is not in the table of %d clipnodes", item.value, numclipnodes);
        const dclipnode_t& cn = clipnodes[item.value];
        if (cn.planenum < 0 || cn.planenum >= numplanes)
            Error("ExpandClipnodes_r: clipnode %d has the bad plane number %d", item.value, (int)cn.planenum);
        s.rec.isleaf = false;
        s.rec.planenum = cn.planenum;
        s.rec.plane = &planes[cn.planenum];
        // Child 1 is pushed first so that child 0 is popped first. The records thus come out in
        // pre-order with the front subtree ahead of the back one.
        stack.push_back({cn.children[1], index, 1, item.depth + 1});
        stack.push_back({cn.children[0], index, 0, item.depth + 1});
    }
    BrinkCountAllocation();
    info->numclipnodes = (int)records.size();
    // This array has its final size, so the indices can now be turned into pointers between
    // records.
    info->clipnodes = new bclipnode_s[records.size()]();
    for (size_t i = 0; i < records.size(); i++) {
        info->clipnodes[i] = records[i].rec;
        for (int c = 0; c < 2; c++)
            info->clipnodes[i].children[c] =
                records[i].child[c] >= 0 ? &info->clipnodes[records[i].child[c]] : nullptr;
    }
    info->maxdepth = maxdepth;
}

// Clip records of the tree in pre-order, front subtrees first.
static void PreorderRecords(bbrinkinfo_s* info, std::vector<bclipnode_s*>& order)
{
    // Puts each parent before its children, which BuildTreeCells needs because a record gets its
    // cell from the split of its parent. An empty tree gives an empty list.
    order.clear();
    if (info->numclipnodes <= 0)
        return;
    std::vector<bclipnode_s*> stack;
    stack.push_back(&info->clipnodes[0]);
    while (!stack.empty()) {
        bclipnode_s* n = stack.back();
        stack.pop_back();
        order.push_back(n);
        if (!n->isleaf) {
            stack.push_back(n->children[1]);
            stack.push_back(n->children[0]);
        }
    }
}

void BuildTreeCells(bbrinkinfo_s* info)
{
    info->numobjects = 0;
    info->leaf_outside = AllocTreeleaf(info->numobjects, true);
    info->leaf_outside->clipnode = nullptr;
    if (info->numclipnodes <= 0)
        return;
    bclipnode_s* root = &info->clipnodes[0];
    // The root's cell is the whole cube. Every later cell is carved out of it.
    root->treeleaf = BuildBaseCell(info->numobjects, root, BRINK_CELL_RANGE, info->leaf_outside);
    std::vector<bclipnode_s*> order;
    PreorderRecords(info, order);
    for (bclipnode_s* n : order) {
        if (n->isleaf)
            continue;
        btreeleaf_s *front = nullptr, *back = nullptr;
        // The children are passed as the new clip records, so brinks name inner records for a
        // while. Each is replaced when its own cell is split, and at the end brinks refer to clip
        // leaves.
        SplitTreeLeaf(info->numobjects, n->treeleaf, n->plane, n->planenum, ON_EPSILON, front, back,
                      n->children[0], n->children[1]);
        // SplitTreeLeaf has freed this cell. Without the reset DeleteTreeCells would delete it a
        // second time.
        n->treeleaf = nullptr;
        n->children[0]->treeleaf = front;
        n->children[1]->treeleaf = back;
    }
}

void CollectBrinks(bbrinkinfo_s* info)
{
    std::vector<bclipnode_s*> order;
    PreorderRecords(info, order);
    info->brink_count = 0;
    info->brinks = nullptr;
    // The first pass counts the finite edges and the second fills an array of that size. Both
    // clear the marks and walk in the same order, so an edge shared by several cells takes one
    // slot and the counts agree.
    for (int pass = 0; pass < 2; pass++) {
        for (bclipnode_s* n : order)
            if (n->isleaf && n->treeleaf)
                for (const btreeface_r& fr : n->treeleaf->faces)
                    for (const btreeedge_r& er : fr.f->edges)
                        er.e->tmp_tested = false;
        int count = 0;
        for (bclipnode_s* n : order) {
            if (!n->isleaf || !n->treeleaf)
                continue;
            for (const btreeface_r& fr : n->treeleaf->faces)
                for (const btreeedge_r& er : fr.f->edges) {
                    btreeedge_s* e = er.e;
                    if (e->tmp_tested)
                        continue;
                    e->tmp_tested = true;
                    if (e->infinite)
                        continue;
                    if (pass == 1) {
                        bbrink_t* b = e->brink;
                        if (!b)
                            BrinkInternalError("CollectBrinks_r: internal error: not leaf");
                        // Each sector must by now belong to a clip leaf. A null or inner record
                        // would mean that a split failed to update this brink.
                        for (const bbrinknode_t& bn : b->nodes)
                            if (bn.isleaf && (!bn.clipnode || !bn.clipnode->isleaf))
                                BrinkInternalError("CollectBrinks_r: internal error: not leaf");
                        b->edge = e;
                        info->brinks[count] = b;
                    }
                    count++;
                }
        }
        if (pass == 0) {
            info->brink_count = count;
            BrinkCountAllocation();
            // At least one slot is allocated, even with no brinks. The array just borrows its
            // pointers: the edges own the brinks, and deleting the cells frees them.
            info->brinks = new bbrink_t*[count > 0 ? count : 1]();
        }
    }
}

// Must run before DeleteClipnodes, which drops the records that lead to the cells. It also makes
// the pointers in info->brinks invalid.
void DeleteTreeCells(bbrinkinfo_s* info)
{
    if (info->leaf_outside) {
        DeleteLeaf(info->numobjects, info->leaf_outside);
        info->leaf_outside = nullptr;
    }
    // All records are checked, not just leaves, so cells held by inner records after an unfinished
    // build are freed too.
    for (int i = 0; i < info->numclipnodes; i++)
        if (info->clipnodes[i].treeleaf) {
            DeleteLeaf(info->numobjects, info->clipnodes[i].treeleaf);
            info->clipnodes[i].treeleaf = nullptr;
        }
    if (info->numobjects != 0)
        BrinkInternalError("DeleteTreeCells: internal error: numobjects != 0");
}

// Frees the partition lists, then the records. The fields are reset, so a second call finds a
// count of zero and a null array and does nothing.
void DeleteClipnodes(bbrinkinfo_s* info)
{
    for (int i = 0; i < info->numclipnodes; i++) {
        bpartition_s* next;
        for (bpartition_s* p = info->clipnodes[i].partitions; p; p = next) {
            next = p->next;
            delete p;
        }
        info->clipnodes[i].partitions = nullptr;
    }
    delete[] info->clipnodes;
    info->clipnodes = nullptr;
    info->numclipnodes = 0;
}
