// Point and segment queries on the drawing tree and the clip trees of the
// loaded level. Every walk checks each record it reads and counts the nodes
// it meets: a tree reaches each of its nodes at most once per query, so a
// count beyond the lump's size can only come from a loop.
#include "bsptrace.h"

#include <cmath>
#include <vector>

#include "bspfile.h"
#include "levelvocab.h"
#include "messages.h"

namespace {

// The node table a walk runs over: the drawing tree (nodes, whose negative
// children are leaf numbers) or the clip trees (clipnodes, whose negative
// children are contents values).
struct TreeTable {
    bool clip;
    int count;
    const char* record;  // "node" or "clipnode"
    const char* lump;    // "nodes" or "clipnodes"
};

TreeTable DrawingTree()
{
    return TreeTable{false, g_numnodes, "node", "nodes"};
}

TreeTable ClipTree()
{
    return TreeTable{true, g_numclipnodes, "clipnode", "clipnodes"};
}

// One checked node: its plane and its two children.
struct TreeNode {
    const dplane_t* plane;
    int children[2];
};

// Counts the nodes one query meets and ends the run past the table size.
class WalkBound {
public:
    explicit WalkBound(const TreeTable& table) : m_table(table) {}
    void Visit(int num)
    {
        if (++m_visits > m_table.count)
            Error("%s %d of the %s lump: the tree walk met more %ss than the lump holds (%d): the tree has a loop",
                  m_table.record, num, m_table.lump, m_table.record, m_table.count);
    }
private:
    const TreeTable& m_table;
    int m_visits = 0;
};

// Node `num` of the table, after checking that it, its plane and its
// children lie inside their tables. `from` is the node whose child it is
// (-1 for the head node of a walk).
TreeNode ReadNode(const TreeTable& table, int num, int from)
{
    if (num >= table.count) {
        if (from < 0 && table.count == 0)
            Error("tree walk: head %s %d, but the %s lump is empty", table.record, num, table.lump);
        if (from < 0)
            Error("tree walk: head %s %d outside the %s lump (0..%d)", table.record, num, table.lump, table.count - 1);
        Error("%s %d of the %s lump: child %d outside 0..%d", table.record, from, table.lump, num, table.count - 1);
    }
    int planenum;
    TreeNode node;
    if (table.clip) {
        const dclipnode_t& c = g_dclipnodes[num];
        planenum = c.planenum;
        node.children[0] = c.children[0];
        node.children[1] = c.children[1];
    } else {
        const bspnode_t& n = g_dnodes[num];
        planenum = n.planenum;
        node.children[0] = n.children[0];
        node.children[1] = n.children[1];
        for (int side = 0; side < 2; side++) {
            const int c = node.children[side];
            if (c < 0 && -1 - c >= g_numleafs)
                Error("node %d of the nodes lump: leaf %d outside 0..%d", num, -1 - c, g_numleafs - 1);
        }
    }
    if (planenum < 0 || planenum >= g_numplanes)
        Error("%s %d of the %s lump: plane %d outside 0..%d", table.record, num, table.lump, planenum,
              g_numplanes - 1);
    node.plane = &g_dplanes[planenum];
    return node;
}

// A head node that is already a leaf: a leaf number that must exist.
void CheckHeadLeaf(int child)
{
    if (-1 - child >= g_numleafs)
        Error("tree walk: head leaf %d outside the leafs lump (0..%d)", -1 - child, g_numleafs - 1);
}

inline float PlaneDistance(const dplane_t* plane, const float p[3])
{
    return p[0] * plane->normal[0] + p[1] * plane->normal[1] + p[2] * plane->normal[2] - plane->dist;
}

// The trace's distance: an axial plane tests one coordinate.
inline float TraceDistance(const dplane_t* plane, const float p[3])
{
    if (plane->type >= 0 && plane->type < 3)
        return p[plane->type] - plane->dist;
    return PlaneDistance(plane, p);
}

int HeadNode(int hull, int model)
{
    if (hull < 0 || hull >= NUM_HULLS)
        Error("hull %d outside 0..%d", hull, NUM_HULLS - 1);
    if (model < 0 || model >= g_nummodels)
        Error("model %d outside the models lump (0..%d)", model, g_nummodels - 1);
    return g_dmodels[model].headnode[hull];
}

// Walk state of LeafnumForPointNear: a node whose both children are walked.
struct NearFrame {
    int node;
    int children[2];
    int frontleaf;  // -1 while the front child is walked
};

// Walk state of TraceSegment: what remains to be done at a node once the
// part of the segment being traced below it has ended.
enum trace_step_t {
    STEP_CROSSING,  // then trace mid..stop through the other child
    STEP_INPLANE_FRONT,  // then trace start..stop through the back child
    STEP_INPLANE_BACK    // then merge the two sides' results
};

struct TraceFrame {
    trace_step_t step;
    int node;   // the node, named in messages about its child
    int child;  // the child still to be traced
    float start[3], stop[3];
    traceresult_t front;  // STEP_INPLANE_BACK: the front side's result
};

}  // namespace

int LeafnumForPoint(const float point[3], int headnode)
{
    const TreeTable table = DrawingTree();
    WalkBound bound(table);
    int num = headnode;
    int from = -1;
    while (num >= 0) {
        const TreeNode node = ReadNode(table, num, from);
        bound.Visit(num);
        from = num;
        num = PlaneDistance(node.plane, point) >= 0 ? node.children[0] : node.children[1];
    }
    if (from < 0)
        CheckHeadLeaf(num);
    return -1 - num;
}

int LeafnumForPointNear(const float point[3], double epsilon, LeafCombine combine, void* context, int headnode)
{
    thread_local std::vector<NearFrame> stack;
    stack.clear();
    const TreeTable table = DrawingTree();
    WalkBound bound(table);
    int num = headnode;
    int from = -1;
    if (num < 0)
        CheckHeadLeaf(num);
    for (;;) {
        while (num >= 0) {
            const TreeNode node = ReadNode(table, num, from);
            bound.Visit(num);
            from = num;
            const float d = PlaneDistance(node.plane, point);
            if (d > epsilon) {
                num = node.children[0];
            } else if (d < -epsilon) {
                num = node.children[1];
            } else {
                stack.push_back(NearFrame{from, {node.children[0], node.children[1]}, -1});
                num = node.children[0];
            }
        }
        int leaf = -1 - num;
        // Merge upwards until a back child is still to be walked.
        while (!stack.empty()) {
            NearFrame& top = stack.back();
            if (top.frontleaf < 0) {
                top.frontleaf = leaf;
                break;
            }
            leaf = combine(context, top.frontleaf, leaf);
            stack.pop_back();
        }
        if (stack.empty())
            return leaf;
        num = stack.back().children[1];
        from = stack.back().node;
    }
}

int PointContentsOfHull(int hull, const float point[3], int model)
{
    const int headnode = HeadNode(hull, model);
    if (hull == 0)
        return g_dleafs[LeafnumForPoint(point, headnode)].contents;
    const TreeTable table = ClipTree();
    WalkBound bound(table);
    int num = headnode;
    int from = -1;
    while (num >= 0) {
        const TreeNode node = ReadNode(table, num, from);
        bound.Visit(num);
        from = num;
        num = PlaneDistance(node.plane, point) >= 0 ? node.children[0] : node.children[1];
    }
    return num;
}

traceresult_t TraceSegment(int hull, const float start[3], const float stop[3], int model,
                           const traceepsilons_t& epsilons)
{
    thread_local std::vector<TraceFrame> stack;
    stack.clear();
    const TreeTable table = hull == 0 ? DrawingTree() : ClipTree();
    WalkBound bound(table);
    int num = HeadNode(hull, model);
    if (hull == 0 && num < 0)
        CheckHeadLeaf(num);
    int from = -1;
    float s[3] = {start[0], start[1], start[2]};
    float e[3] = {stop[0], stop[1], stop[2]};
    int linecontents = 0;  // the first non-solid contents met

    for (;;) {
        while (num >= 0) {
            const TreeNode node = ReadNode(table, num, from);
            bound.Visit(num);
            from = num;
            const float front = TraceDistance(node.plane, s);
            const float back = TraceDistance(node.plane, e);
            if (front > epsilons.side && back > epsilons.side) {
                num = node.children[0];
            } else if (front < -epsilons.side && back < -epsilons.side) {
                num = node.children[1];
            } else if (std::fabs(front) <= epsilons.on_plane && std::fabs(back) <= epsilons.on_plane) {
                TraceFrame f;
                f.step = STEP_INPLANE_FRONT;
                f.node = from;
                f.child = node.children[1];
                for (int i = 0; i < 3; i++) {
                    f.start[i] = s[i];
                    f.stop[i] = e[i];
                }
                stack.push_back(f);
                num = node.children[0];
            } else {
                const int side = front < back ? 1 : 0;
                const float denom = front - back;
                float frac = denom != 0 ? front / denom : 0;
                if (frac < 0)
                    frac = 0;
                if (frac > 1)
                    frac = 1;
                TraceFrame f;
                f.step = STEP_CROSSING;
                f.node = from;
                f.child = node.children[1 - side];
                for (int i = 0; i < 3; i++) {
                    f.start[i] = s[i] + (e[i] - s[i]) * frac;
                    f.stop[i] = e[i];
                    e[i] = f.start[i];
                }
                stack.push_back(f);
                num = node.children[side];
            }
        }

        // A leaf: what it does to the part s..e of the segment.
        traceresult_t r = {TRACE_CLEAR, 0, {0, 0, 0}, -1};
        const int contents = hull == 0 ? g_dleafs[-1 - num].contents : num;
        if (contents == linecontents) {
        } else if (contents == CONTENTS_SOLID || (contents != CONTENTS_SKY && linecontents != 0)) {
            r.outcome = TRACE_BLOCKED;
        } else if (contents == CONTENTS_SKY) {
            r.outcome = TRACE_SKY;
        } else {
            linecontents = contents;
        }
        if (r.outcome != TRACE_CLEAR) {
            r.contents = contents;
            for (int i = 0; i < 3; i++)
                r.point[i] = s[i];
            if (hull == 0)
                r.leaf = -1 - num;
        }

        // Hand the result up until some node has more to trace.
        bool more = false;
        while (!more && !stack.empty()) {
            TraceFrame& top = stack.back();
            switch (top.step) {
            case STEP_CROSSING:
                if (r.outcome == TRACE_CLEAR) {
                    more = true;
                    num = top.child;
                    from = top.node;
                    for (int i = 0; i < 3; i++) {
                        s[i] = top.start[i];
                        e[i] = top.stop[i];
                    }
                }
                stack.pop_back();
                break;
            case STEP_INPLANE_FRONT:
                if (r.outcome == TRACE_BLOCKED) {
                    stack.pop_back();
                    break;
                }
                more = true;
                top.step = STEP_INPLANE_BACK;
                top.front = r;
                num = top.child;
                from = top.node;
                for (int i = 0; i < 3; i++) {
                    s[i] = top.start[i];
                    e[i] = top.stop[i];
                }
                break;
            case STEP_INPLANE_BACK:
                if (r.outcome == TRACE_CLEAR && top.front.outcome == TRACE_SKY)
                    r = top.front;
                stack.pop_back();
                break;
            }
        }
        if (!more) {
            if (r.outcome == TRACE_CLEAR) {
                r.contents = linecontents;
                for (int i = 0; i < 3; i++)
                    r.point[i] = stop[i];
            }
            return r;
        }
    }
}
