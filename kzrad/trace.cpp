// Line tracing through the world: a compact copy of the world's drawing
// tree (the trace nodes) and TestLine, which tells whether a segment is
// clear, blocked or reaches the sky.
#include <cmath>
#include <vector>

#include "bspfile.h"
#include "bsptrace.h"
#include "messages.h"
#include "rad.h"

std::vector<tnode_t> tnodes;
// The root of the trace: record 0 when the world has nodes, else the
// contents of its one leaf.
static int s_tnode_root = CONTENTS_EMPTY;

// Contents of a leaf as a trace child; a leaf that holds no contents value
// would read as a node index.
static int TnodeLeafContents(int node, int child)
{
    const int leaf = -1 - child;
    if (leaf >= g_numleafs)
        Error("MakeTnodes: node %d has leaf %d outside the leafs lump (0..%d)", node, leaf, g_numleafs - 1);
    const int contents = g_dleafs[leaf].contents;
    if (contents >= 0)
        Error("MakeTnodes: leaf %d has contents %d, which is not a contents value", leaf, contents);
    return contents;
}

void MakeTnodes(dmodel_t* /*model*/)
{
    tnodes.assign(g_numnodes, tnode_t{});
    if (g_numnodes == 0) {
        s_tnode_root = CONTENTS_EMPTY;
        if (g_nummodels > 0 && g_dmodels[0].headnode[0] < 0)
            s_tnode_root = TnodeLeafContents(-1, g_dmodels[0].headnode[0]);
        return;
    }
    s_tnode_root = 0;

    // Pre-order, front subtree before back subtree, with an explicit stack:
    // a record is numbered when it is taken off the stack, and its children
    // are pushed back first so the front one comes off next. A node reached
    // a second time (a shared subtree or a loop in a damaged file) would
    // need more records than the table holds, and is refused.
    struct Pending {
        int node;
        int parent;  // record whose child this is, -1 for the root
        int side;
    };
    std::vector<Pending> stack;
    std::vector<uint8_t> seen(g_numnodes, 0);
    stack.push_back({0, -1, 0});
    int next = 0;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        if (seen[p.node])
            Error("MakeTnodes: node %d is reached twice; the tree is damaged", p.node);
        seen[p.node] = 1;
        const int r = next++;
        if (p.parent >= 0)
            tnodes[p.parent].children[p.side] = r;

        const bspnode_t& node = g_dnodes[p.node];
        if (node.planenum < 0 || node.planenum >= g_numplanes)
            Error("MakeTnodes: node %d has plane %d outside 0..%d", p.node, node.planenum, g_numplanes - 1);
        const dplane_t& plane = g_dplanes[node.planenum];
        tnode_t& t = tnodes[r];
        t.type = plane.type;
        VectorCopy(plane.normal, t.normal);
        t.dist = plane.dist;
        const int axis = ((plane.type % 3) + 3) % 3;
        if (plane.normal[axis] < 0) {
            if (plane.type >= 0 && plane.type < 3)
                Warning("MakeTnode: negative plane");
            else
                Developer(DEVELOPER_LEVEL_MESSAGE, "Warning: MakeTnode: negative plane\n");
        }
        for (int side = 1; side >= 0; side--) {
            const int c = node.children[side];
            if (c < 0) {
                t.children[side] = TnodeLeafContents(p.node, c);
            } else {
                if (c >= g_numnodes)
                    Error("MakeTnodes: node %d has child %d outside the nodes lump (0..%d)", p.node, c,
                          g_numnodes - 1);
                stack.push_back({c, r, side});
            }
        }
    }
    // Nodes not under the world's root are not traced.
    tnodes.resize(next);
}

namespace {

// What is left to do at a node once the part below it has been traced.
enum trace_step_t : int {
    STEP_CROSSING,       // then mid..stop through the other child
    STEP_INPLANE_FRONT,  // then the whole segment through the back child
    STEP_INPLANE_BACK    // then merge the two sides
};

struct TraceFrame {
    int step;
    int child;
    int front_result;  // STEP_INPLANE_BACK: what the front side gave
    float start[3], stop[3];
};

}  // namespace

// The walk follows the rules of a recursive trace exactly, with its own
// stack. A child record always lies after its parent in the table, so the
// walk only moves forward and its depth is bounded by the table size.
int TestLine(const vec3_t start, const vec3_t stop, vec_t* skyhit)
{
    // The side rules of light rays, the same as the shared segment trace's.
    constexpr double kSide = kLightTraceEpsilons.side;
    constexpr double kOnPlane = kLightTraceEpsilons.on_plane;
    callstack_t<TraceFrame, 128> stack;
    const tnode_t* const table = tnodes.data();
    int num = s_tnode_root;
    float s[3] = {start[0], start[1], start[2]};
    float e[3] = {stop[0], stop[1], stop[2]};
    int linecontents = 0;

    for (;;) {
        while (num >= 0) {
            const tnode_t& t = table[num];
            float front, back;
            if (t.type >= 0 && t.type < 3) {
                front = s[t.type] - t.dist;
                back = e[t.type] - t.dist;
            } else {
                front = s[0] * t.normal[0] + s[1] * t.normal[1] + s[2] * t.normal[2] - t.dist;
                back = e[0] * t.normal[0] + e[1] * t.normal[1] + e[2] * t.normal[2] - t.dist;
            }
            if (front > kSide && back > kSide) {
                num = t.children[0];
            } else if (front < -kSide && back < -kSide) {
                num = t.children[1];
            } else if (std::fabs(front) <= kOnPlane && std::fabs(back) <= kOnPlane) {
                TraceFrame& f = stack.emplace_back();
                f.step = STEP_INPLANE_FRONT;
                f.child = t.children[1];
                VectorCopy(s, f.start);
                VectorCopy(e, f.stop);
                num = t.children[0];
            } else {
                const int side = front < back ? 1 : 0;
                float frac = front / (front - back);
                if (frac < 0)
                    frac = 0;
                if (frac > 1)
                    frac = 1;
                TraceFrame& f = stack.emplace_back();
                f.step = STEP_CROSSING;
                f.child = t.children[1 - side];
                for (int i = 0; i < 3; i++) {
                    f.start[i] = s[i] + (e[i] - s[i]) * frac;
                    f.stop[i] = e[i];
                    e[i] = f.start[i];
                }
                num = t.children[side];
            }
        }

        // A leaf: num is its contents.
        int r;
        if (num == linecontents) {
            r = CONTENTS_EMPTY;
        } else if (num == CONTENTS_SOLID) {
            r = CONTENTS_SOLID;
        } else if (num == CONTENTS_SKY) {
            if (skyhit)
                VectorCopy(s, skyhit);
            r = CONTENTS_SKY;
        } else if (linecontents != 0) {
            r = CONTENTS_SOLID;
        } else {
            linecontents = num;
            r = CONTENTS_EMPTY;
        }

        // Hand the result up until a node has more to trace.
        bool more = false;
        while (!more && !stack.empty()) {
            TraceFrame& top = stack.back();
            switch (top.step) {
            case STEP_CROSSING:
                if (r == CONTENTS_EMPTY) {
                    more = true;
                    num = top.child;
                    VectorCopy(top.start, s);
                    VectorCopy(top.stop, e);
                }
                stack.pop_back();
                break;
            case STEP_INPLANE_FRONT:
                if (r == CONTENTS_SOLID) {
                    stack.pop_back();
                    break;
                }
                more = true;
                top.step = STEP_INPLANE_BACK;
                top.front_result = r;
                num = top.child;
                VectorCopy(top.start, s);
                VectorCopy(top.stop, e);
                break;
            default:  // STEP_INPLANE_BACK
                if (r == CONTENTS_EMPTY && top.front_result == CONTENTS_SKY)
                    r = CONTENTS_SKY;
                stack.pop_back();
                break;
            }
        }
        if (!more)
            return r;
    }
}
