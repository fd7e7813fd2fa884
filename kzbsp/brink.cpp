// Brink analysis and clipnode rewriting: where two planes of a clip hull
// meet at an edge between solid and open space, the solid leaves next to it
// get an extra plane (a partition), so a trace entering such a leaf near
// the edge crosses the plane of the surface it belongs to.
#include <cmath>
#include <map>
#include <tuple>

#include "brink.h"
#include "bsp.h"
#include "itemmessages.h"
#include "messages.h"

// Also the base of the ids below, so any change to it moves every side 1 id. The node limit keeps
// a side within the array: 127 nodes give (127 + 1) / 2 = 64 wedges in all, and as each side has
// at least one, no side has more than 63.
#define MAX_CIRCLE_ENTRIES 64
#define BRINK_MAX_NODES 128

// ---------------------------------------------------------------------------
// Circle around a brink
// ---------------------------------------------------------------------------

struct bwedge_t {
    int content;
    int nodenum;     // brink tree leaf
    int prev_surf;   // surface ids: side * MAX_CIRCLE_ENTRIES + index
    int next_surf;
};
// The border between two neighbouring wedges. Once CalculateCircle has linked the ring, normal
// points towards the preceding wedge, whichever way the node's own plane faces.
struct bsurface_t {
    double normal[3];
    int nodenum;     // brink tree node
    bool nodeside;   // side of the node's plane on which the preceding wedge lies
    int prev_wedge;  // wedge ids: side * MAX_CIRCLE_ENTRIES + index
    int next_wedge;
};
// The space around a brink as a closed ring of wedges, counterclockwise about axis. Side 0 is the
// half in front of the root plane, side 1 the half behind it. Surface k of a side comes just
// before wedge k, and surface 0 of both sides is the root plane itself.
struct bcircle_t {
    double axis[3];
    double basenormal[3];
    int numwedges[2];
    bwedge_t wedges[2][MAX_CIRCLE_ENTRIES];
    bsurface_t surfaces[2][MAX_CIRCLE_ENTRIES];

    bwedge_t& wedge(int id) { return wedges[id / MAX_CIRCLE_ENTRIES][id % MAX_CIRCLE_ENTRIES]; }
    bsurface_t& surface(int id) { return surfaces[id / MAX_CIRCLE_ENTRIES][id % MAX_CIRCLE_ENTRIES]; }
};

// One int names an entry of either side: side 1, index 6 gives 70, and 70 / 64 and 70 % 64 give 1
// and 6 back.
static inline int CircleId(int side, int index)
{
    return side * MAX_CIRCLE_ENTRIES + index;
}

// Flattens the brink's plane tree into the ring. A false return means that the geometry is too
// inexact to be ordered, and the caller skips the brink; a tree of the wrong shape is an internal
// error instead.
static bool CalculateCircle(const bbrink_t* b, bcircle_t* c)
{
    const double len = VectorLength(b->direction);
    if (len < 1e-5) {
        VectorClear(c->axis);
        return false;
    }
    VectorScale(b->direction, 1.0 / len, c->axis);
    VectorCopy(b->nodes[0].plane->normal, c->basenormal);

    for (int side = 0; side < 2; side++) {
        // r lies in the root plane, at right angles to the brink, and is the direction in which
        // this side's sweep starts. Side 1 starts from the opposite direction, where side 0 ends,
        // so both sweeps turn the same way.
        double r[3];
        CrossProduct(c->basenormal, c->axis, r);
        if (side == 1)
            VectorNegate(r, r);
        const double rlen = VectorLength(r);
        // Two unit vectors at right angles have a cross product of length 1, so a shorter one
        // means that the root plane does not really contain the brink's direction.
        if (rlen < 1e-5 || rlen < 0.99)
            return false;
        VectorScale(r, 1.0 / rlen, r);

        int n = 1;
        c->wedges[side][0].nodenum = b->nodes[0].children[side];
        c->surfaces[side][0].nodenum = 0;
        c->surfaces[side][0].nodeside = 1 - side;
        // Replaces the first wedge that is still an inner node by that node's two children, until
        // only leaves are left. The wedges stay in angular order throughout, because the children
        // take their parent's place.
        for (;;) {
            int j = 0;
            while (j < n && b->nodes[c->wedges[side][j].nodenum].isleaf)
                j++;
            if (j == n)
                break;
            if (n >= MAX_CIRCLE_ENTRIES)
                BrinkInternalError("CalculateCircle: internal error 1");
            const bbrinknode_t& node = b->nodes[c->wedges[side][j].nodenum];
            // The child that holds the start direction r is swept first: the front child if r
            // points to the front of the plane, else the back one.
            const int f = DotProduct(r, node.plane->normal) < 0 ? 1 : 0;
            const int nodenum = c->wedges[side][j].nodenum;
            // Makes room behind wedge j. With wedges A X B and X being split, B and the surface
            // before it move up one; the surface before X stays, as it now comes before X's first
            // child.
            for (int k = n; k > j + 1; k--) {
                c->wedges[side][k] = c->wedges[side][k - 1];
                c->surfaces[side][k] = c->surfaces[side][k - 1];
            }
            c->wedges[side][j].nodenum = node.children[f];
            c->wedges[side][j + 1].nodenum = node.children[1 - f];
            c->surfaces[side][j + 1].nodenum = nodenum;
            c->surfaces[side][j + 1].nodeside = f != 0;
            n++;
        }
        c->numwedges[side] = n;
    }
    // n wedges on a side take 2n - 1 nodes, and the root adds one, so 2 and 2 wedges must come
    // from exactly 7 nodes. Anything else means that a node was missed or used twice.
    if (2 * (c->numwedges[0] + c->numwedges[1]) != b->numnodes + 1)
        BrinkInternalError("CalculateCircle: internal error 1");

    // Closes the ring: the last wedge of a side is followed by surface 0 of the other side, and
    // that surface has this wedge as its preceding one.
    for (int side = 0; side < 2; side++) {
        const int n = c->numwedges[side];
        for (int k = 0; k < n; k++) {
            bwedge_t& w = c->wedges[side][k];
            w.prev_surf = CircleId(side, k);
            w.next_surf = k + 1 < n ? CircleId(side, k + 1) : CircleId(1 - side, 0);
            const bbrinknode_t& leaf = b->nodes[w.nodenum];
            if (!leaf.isleaf || !leaf.clipnode || !leaf.clipnode->isleaf)
                BrinkInternalError("CalculateCircle: internal error: not leaf");
            w.content = leaf.clipnode->content;

            bsurface_t& s = c->surfaces[side][k];
            s.prev_wedge = k > 0 ? CircleId(side, k - 1) : CircleId(1 - side, c->numwedges[1 - side] - 1);
            s.next_wedge = CircleId(side, k);
            const plane_t* plane = b->nodes[s.nodenum].plane;
            VectorCopy(plane->normal, s.normal);
            if (s.nodeside)
                VectorNegate(s.normal, s.normal);
        }
    }
    // The normals of a wedge's two borders must turn forward about the axis by less than half a
    // circle; otherwise the planes are nearly parallel or out of order. A side with a single wedge
    // is left out, because both its borders are the root plane and their cross product is zero.
    for (int side = 0; side < 2; side++) {
        if (c->numwedges[side] == 1)
            continue;
        for (int k = 0; k < c->numwedges[side]; k++) {
            const bwedge_t& w = c->wedges[side][k];
            double cross[3];
            CrossProduct(c->surface(w.prev_surf).normal, c->surface(w.next_surf).normal, cross);
            const double clen = VectorLength(cross);
            if (clen < 1e-5 || DotProduct(cross, c->axis) / clen < 0.99)
                return false;
        }
    }
    return true;
}

static void PrintCircle(const bcircle_t* c)
{
    ItemLog("axis %f %f %f\n", c->axis[0], c->axis[1], c->axis[2]);
    ItemLog("basenormal %f %f %f\n", c->basenormal[0], c->basenormal[1], c->basenormal[2]);
    ItemLog("numwedges %d %d\n", c->numwedges[0], c->numwedges[1]);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < c->numwedges[i]; j++) {
            const bsurface_t& s = c->surfaces[i][j];
            ItemLog("surface[%d][%d] nodenum %d nodeside %d normal %f %f %f\n", i, j, s.nodenum, (int)s.nodeside,
                s.normal[0], s.normal[1], s.normal[2]);
            ItemLog("wedge[%d][%d] nodenum %d content %d\n", i, j, c->wedges[i][j].nodenum, c->wedges[i][j].content);
        }
}

// ---------------------------------------------------------------------------
// Partitions
// ---------------------------------------------------------------------------

bool AddPartition(bclipnode_s* clipnode, int planenum, const plane_t* plane, bool empty_side, int content,
                  bbrinklevel_e level)
{
    // Adds the plane only if the whole leaf cell lies on the side that keeps the leaf's content,
    // within ON_EPSILON, so the partition can touch the cell but not cut it. With empty_side true
    // the back becomes empty, and one point at d = -2 * ON_EPSILON is enough to refuse. A refusal
    // leaves the leaf unchanged. This reads the cell's faces and edges, so it must run before the
    // tree cells are deleted.
    if (!clipnode->isleaf || !clipnode->treeleaf)
        return false;
    bool beyond = false;
    for (const btreeface_r& fr : clipnode->treeleaf->faces)
        for (const btreeedge_r& er : fr.f->edges)
            for (int s = 0; s < 2; s++) {
                const btreepoint_s* p = er.e->points[s];
                if (!p)
                    continue;
                const double d = DotProduct(p->v, plane->normal) - plane->dist;
                if (empty_side) {
                    if (d < -ON_EPSILON)
                        return false;
                    if (d > ON_EPSILON)
                        beyond = true;
                } else {
                    if (d > ON_EPSILON)
                        return false;
                    if (d < -ON_EPSILON)
                        beyond = true;
                }
            }
    // A cell with all its points within ON_EPSILON of the plane gives no sign of which side it is
    // on, so it is refused too.
    if (!beyond)
        return false;
    // Goes to the front of the list in any order, duplicates included; SortPartitions puts that
    // right later.
    BrinkCountAllocation();
    bpartition_s* p = new bpartition_s();
    p->planenum = planenum;
    p->empty_side = empty_side;
    p->content = content;
    p->level = level;
    p->next = clipnode->partitions;
    clipnode->partitions = p;
    return true;
}

static bool IsSolid(int content)
{
    return content == CONTENTS_SOLID;
}

// A face rising to the solid side at an end point of the brink.
static bool BrinkIsBlocking(const bbrink_t* b)
{
    const btreeedge_s* edge = b->edge;
    if (!edge)
        return false;
    for (int end = 0; end < 2; end++) {
        const btreepoint_s* p = edge->points[end];
        if (!p || p->infinite)
            continue;
        for (const btreeedge_r& er : p->edges)
            for (const btreeface_r& fr : er.e->faces) {
                const btreeface_s* f = fr.f;
                if (f->infinite || !f->leafs[0] || !f->leafs[1] || f->leafs[0]->infinite || f->leafs[1]->infinite ||
                    !f->leafs[0]->clipnode || !f->leafs[1]->clipnode || !f->plane)
                    BrinkInternalError("AnalyzeBrinks: internal error: an infinite object contains a finite object");
                // Each face is tried from both of its leaves, with the normal reversed for one of
                // them, so the order in which the leafs are stored does not matter.
                for (int l = 0; l < 2; l++) {
                    double u[3];
                    VectorCopy(f->plane->normal, u);
                    if ((int)f->front_cell_side != l)
                        VectorNegate(u, u);
                    if (u[2] > 0.7 && IsSolid(f->leafs[l]->clipnode->content) &&
                        !IsSolid(f->leafs[1 - l]->clipnode->content))
                        return true;
                }
            }
    }
    return false;
}

// Sorts each brink into good, skipped, fixed or invalid, and adds partitions where the solid has
// exactly one border on each side of the root plane. It needs the tree cells and the brink list,
// and leaves the partitions unsorted.
void AnalyzeBrinks(bbrinkinfo_s* info)
{
    int countgood = 0, countskipped = 0, countfixed = 0, countinvalid = 0;
    bcircle_t* circle = new bcircle_t();
    for (int i = 0; i < info->brink_count; i++) {
        bbrink_t* b = info->brinks[i];
        const int m = b->numnodes;
        // A full binary tree has an odd number of nodes. With 3 there is only the root plane; with
        // 5 one side is a single wedge, so the solid cannot have a border inside both sides and
        // nothing needs to be done.
        if (m <= 5) {
            if (m != 3 && m != 5)
                BrinkInternalError("AnalyzeBrinks: internal error 1");
            if (m == 5) {
                countgood++;
            } else {
                countinvalid++;
                if (g_developer > 3) {
                    ItemDeveloper(DEVELOPER_LEVEL_FLUFF, "Brink wasn't split by the second plane:\n");
                    PrintBrink(b);
                }
            }
            continue;
        }
        if (m >= BRINK_MAX_NODES) {
            countskipped++;
            if (g_developer > 5) {
                ItemDeveloper(DEVELOPER_LEVEL_MEGASPAM, "Skipping complicated brink:\n");
                PrintBrink(b);
            }
            continue;
        }
        if (!CalculateCircle(b, circle)) {
            countinvalid++;
            if (g_developer > 3) {
                ItemDeveloper(DEVELOPER_LEVEL_FLUFF, "CalculateCircle failed for brink:\n");
                PrintBrink(b);
            }
            continue;
        }

        // For each side, the number of changes between solid and open inside it, the id of the
        // last such surface, and whether the solid comes before it. Surface 0 is left to the test
        // further down.
        int transitions[2] = {0, 0};
        int T[2] = {-1, -1};
        bool s[2] = {false, false};
        for (int side = 0; side < 2; side++)
            for (int k = 1; k < circle->numwedges[side]; k++) {
                const bsurface_t& surf = circle->surfaces[side][k];
                const bool prevsolid = IsSolid(circle->wedge(surf.prev_wedge).content);
                const bool nextsolid = IsSolid(circle->wedge(surf.next_wedge).content);
                if (prevsolid != nextsolid) {
                    transitions[side]++;
                    T[side] = CircleId(side, k);
                    s[side] = prevsolid;
                }
            }
        if (transitions[0] == 0 || transitions[1] == 0) {
            countgood++;
            continue;
        }
        bool surface0transition = false;
        for (int side = 0; side < 2; side++) {
            const bsurface_t& surf = circle->surfaces[side][0];
            if (IsSolid(circle->wedge(surf.prev_wedge).content) != IsSolid(circle->wedge(surf.next_wedge).content))
                surface0transition = true;
        }
        if (transitions[0] > 1 || transitions[1] > 1 || surface0transition) {
            countskipped++;
            if (g_developer > 5) {
                ItemDeveloper(DEVELOPER_LEVEL_MEGASPAM, "Skipping complicated brink:\n");
                PrintBrink(b);
                PrintCircle(circle);
            }
            continue;
        }
        // One change on each side and none at the root plane leave one solid and one open arc. If
        // side 0 goes from solid to open, side 1 has to start open and end solid.
        if (s[1] != !s[0])
            BrinkInternalError("AnalyzeBrinks: internal error 2");

        // The surface normal points to the preceding wedge, so it is reversed when that wedge is
        // solid and then points to the open space. A z above 0.7 is a slope of less than about
        // 45.6 degrees.
        bool floor = false;
        for (int side = 0; side < 2; side++)
            if ((s[side] ? -1 : 1) * circle->surface(T[side]).normal[2] > 0.7)
                floor = true;
        const bool blocking = BrinkIsBlocking(b);

        bool failed = false, attempted = false;
        // Carries the border surface t of side h past the brink into the solid wedges of the other
        // side. The walk starts at the root plane and goes forward if that other side starts
        // solid, else backward from its last wedge.
        for (int h = 0; h < 2; h++) {
            const bsurface_t& t = circle->surface(T[h]);
            const bool solidfirst = s[1 - h];
            int cur, endmark;
            if (solidfirst) {
                cur = CircleId(1 - h, 0);
                endmark = CircleId(h, 0);
            } else {
                cur = CircleId(h, 0);
                endmark = CircleId(1 - h, 0);
            }
            for (int guard = 0; guard < 2 * MAX_CIRCLE_ENTRIES + 2; guard++) {
                const bsurface_t& S = circle->surface(cur);
                const int wid = solidfirst ? S.next_wedge : S.prev_wedge;
                const bwedge_t& W = circle->wedge(wid);
                const int pid = solidfirst ? W.next_surf : W.prev_surf;
                const bsurface_t& P = circle->surface(pid);
                double cross[3];
                CrossProduct(t.normal, P.normal, cross);
                // The sine of the angle from t to the far border of the wedge. It nears zero where
                // t's plane comes out on the other side of the brink, so the walk ends before a
                // wedge which that plane would cut. Going forward, 160 degrees gives 0.34 and goes
                // on, while 190 gives -0.17 and stops.
                const double R = DotProduct(circle->axis, cross);
                if ((solidfirst && R < 0.01) || (!solidfirst && R > -0.01) || !IsSolid(W.content))
                    break;
                if (pid == endmark) {
                    ItemDeveloper(DEVELOPER_LEVEL_ERROR, "AnalyzeBrinks: surface past 0\n");
                    break;
                }
                const double dot = DotProduct(S.normal, t.normal);
                bbrinklevel_e level;
                if (floor)
                    level = dot > 0.01 ? BrinkFloor : BrinkFloorBlocking;
                else if (blocking)
                    level = dot > 0.01 ? BrinkWall : BrinkWallBlocking;
                else
                    level = BrinkAny;
                bclipnode_s* clip = b->nodes[W.nodenum].clipnode;
                // This is the open side of t. Going forward the solid follows t, so the open space
                // is on the preceding wedge's side, which is nodeside; going backward it is the
                // reverse.
                const bool empty_side = solidfirst ? t.nodeside : !t.nodeside;
                if (!clip || !clip->isleaf ||
                    !AddPartition(clip, b->nodes[t.nodenum].planenum, b->nodes[t.nodenum].plane, empty_side,
                                  CONTENTS_EMPTY, level))
                    failed = true;
                // A refused partition does not end the walk, and those already added stay in their
                // leaves even though the brink is then counted as invalid.
                attempted = true;
                cur = pid;
            }
        }
        if (failed) {
            countinvalid++;
            if (g_developer > 3) {
                ItemDeveloper(DEVELOPER_LEVEL_FLUFF, "AddPartition failed for brink:\n");
                PrintBrink(b);
            }
        } else if (attempted) {
            countfixed++;
        } else {
            countgood++;
        }
    }
    delete circle;
    ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "brinks: good = %d skipped = %d fixed = %d invalid = %d\n", countgood,
              countskipped, countfixed, countinvalid);
}

// Orders each leaf's list by plane number, then with empty_side false before true, and drops
// duplicates. Leaves with the same set of partitions thus give the same chain of nodes, which is
// what lets FixBrinks merge them.
void SortPartitions(bbrinkinfo_s* info)
{
    int counts[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < info->numclipnodes; i++) {
        bclipnode_s* clip = &info->clipnodes[i];
        if (!clip->isleaf)
            continue;
        bpartition_s* sorted = nullptr;
        bpartition_s* next;
        for (bpartition_s* p = clip->partitions; p; p = next) {
            next = p->next;
            if (p->content != CONTENTS_EMPTY)
                BrinkInternalError("SortPartitions: content of partition was not empty.");
            if (p->level < BrinkFloorBlocking || p->level > BrinkAny)
                BrinkInternalError("SortPartitions: internal error");
            bpartition_s** link = &sorted;
            while (*link && !((*link)->planenum > p->planenum ||
                              ((*link)->planenum == p->planenum && (*link)->empty_side >= p->empty_side)))
                link = &(*link)->next;
            if (*link && (*link)->planenum == p->planenum && (*link)->empty_side == p->empty_side) {
                // The lower level wins, since FixBrinks leaves out partitions above the level it
                // is asked for: levels 5 and 2 merged into 2 keep the plane from level 2 upwards.
                if (p->level < (*link)->level)
                    (*link)->level = p->level;
                delete p;
                continue;
            }
            counts[p->level]++;
            p->next = *link;
            *link = p;
        }
        clip->partitions = sorted;
    }
    ItemDeveloper(DEVELOPER_LEVEL_MESSAGE,
              "partitions: floorblocking = %d floor = %d wallblocking = %d wall = %d any = %d\n", counts[1],
              counts[2], counts[3], counts[4], counts[5]);
}

// ---------------------------------------------------------------------------
// Info records
// ---------------------------------------------------------------------------

bbrinkinfo_s* CreateBrinkinfo(const dclipnode_t* clipnodes, int numclipnodes, int headnode, const plane_t* planes,
                              int numplanes)
{
    // The order matters: cells are built from the expanded clipnodes, brinks are collected from
    // the cells, and AnalyzeBrinks reads both. Only the clipnodes with their partitions are needed
    // afterwards, so the brinks and cells are released here. The caller owns the result and ends
    // it with DeleteBrinkinfo.
    bbrinkinfo_s* info = nullptr;
    try {
        BrinkCountAllocation();
        info = new bbrinkinfo_s();
        ExpandClipnodes(info, clipnodes, numclipnodes, headnode, planes, numplanes);
        BuildTreeCells(info);
        CollectBrinks(info);
        AnalyzeBrinks(info);
        delete[] info->brinks;
        // DeleteBrinkinfo deletes this array again, which does nothing on a null pointer.
        info->brinks = nullptr;
        info->brink_count = 0;
        DeleteTreeCells(info);
        SortPartitions(info);
    } catch (const std::bad_alloc&) {
        kzassume(false, assume_NoMemory);
    }
    return info;
}

void DeleteBrinkinfo(bbrinkinfo_s* info)
{
    if (!info)
        return;
    DeleteClipnodes(info);
    delete[] info->brinks;
    delete info;
}

// ---------------------------------------------------------------------------
// Writing the tree back
// ---------------------------------------------------------------------------

namespace {

// State of one FixBrinks run. Node and Partitions return either the index of a written record or
// the content of a leaf, the two kinds of value a clipnode child can hold.
struct fixbrinks_t {
    int level;
    dclipnode_t* out;
    int maxsize;
    int cursor;
    bool failed;
    // Records already written in this run, by plane and children. It starts empty, so nothing is
    // merged with records that were in the output before.
    std::map<std::tuple<int, int, int>, int> table;

    // A record of plane planenum and children c0, c1 at the reserved index k.
    int Store(int k, int planenum, int c0, int c1)
    {
        const std::tuple<int, int, int> key(planenum, c0, c1);
        if (!g_noclipnodemerge) {
            auto it = table.find(key);
            if (it != table.end()) {
                count_mergedclipnodes++;
                // Equal children mean that both subtrees were merged as well and gave their slots
                // back, so k must be the last slot reserved. With k = 20 and an equal record at
                // 10, the cursor goes from 21 back to 20 and the parent gets 10.
                if (cursor != k + 1)
                    Error("Merge clipnodes: internal error");
                cursor = k;
                return it->second;
            }
        }
        // Tested here and not when the slot is reserved, because a merge may still give back a
        // slot beyond the limit.
        if (k >= maxsize) {
            failed = true;
            return 0;
        }
        out[k].planenum = planenum;
        out[k].children[0] = (int16_t)c0;
        out[k].children[1] = (int16_t)c1;
        table.emplace(key, k);
        return k;
    }

    // Turns a leaf into a chain of nodes, one for each partition up to the chosen level. Each has
    // empty space on one side and the rest of the chain on the other; the last one ends in the
    // leaf's own content. With no partition left the content itself is returned and no slot is
    // used.
    int Partitions(const bclipnode_s* leaf, const bpartition_s* p)
    {
        while (p && p->level > level)
            p = p->next;
        if (!p)
            return leaf->content;
        const int k = cursor++;
        const int rest = Partitions(leaf, p->next);
        if (failed)
            return 0;
        int children[2];
        children[p->empty_side] = p->content;
        children[!p->empty_side] = rest;
        return Store(k, p->planenum, children[0], children[1]);
    }

    int Node(const bclipnode_s* n)
    {
        if (n->isleaf)
            return Partitions(n, n->partitions);
        // The slot is taken before the children are visited, so a node comes before the records
        // newly written for its subtrees.
        const int k = cursor++;
        const int c0 = Node(n->children[0]);
        if (failed)
            return 0;
        const int c1 = Node(n->children[1]);
        if (failed)
            return 0;
        return Store(k, n->planenum, c0, c1);
    }
};

}  // namespace

// Appends the tree, with the partitions up to level, to clipnodes_out from index currentsize on.
// The info record is only read, so it can be written again at another level. On failure the two
// output references keep their values, but entries from currentsize on may have been overwritten.
bool FixBrinks(const bbrinkinfo_s* brinkinfo, int level, int& headnode_out, dclipnode_t* clipnodes_out,
               int maxsize, int currentsize, int& currentsize_out)
{
    if (!brinkinfo || brinkinfo->numclipnodes <= 0)
        return false;
    fixbrinks_t state;
    state.level = level;
    state.out = clipnodes_out;
    state.maxsize = maxsize;
    state.cursor = currentsize;
    state.failed = false;
    int head = 0;
    auto run = [&] { head = state.Node(&brinkinfo->clipnodes[0]); };
    // Node calls itself once for each level of the tree, so a deep tree could use up the normal
    // stack. Both head and state are read right afterwards, so run has to be finished when the
    // call returns.
    if (brinkinfo->maxdepth > 2000)
        RunOnLargeStack(run);
    else
        run();
    if (state.failed)
        return false;
    headnode_out = head;
    currentsize_out = state.cursor;
    return true;
}
