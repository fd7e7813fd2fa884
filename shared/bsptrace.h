// Queries on the loaded level's trees, in single precision: the leaf of the
// drawing tree that holds a point, the contents of a point in any hull, and
// the trace of a segment through a hull.
//
// Every query only reads the lump tables (g_dnodes, g_dclipnodes,
// g_dplanes, g_dleafs, g_dmodels), so any number of pool threads may run
// them at once. The walks are loops with their own bounded stacks: no
// recursion depth comes from the file. A damaged tree (a child, plane or
// leaf outside its table, or a walk that meets more nodes than the table
// holds, which only a loop can do) ends the run through Error naming the
// lump and the record.
#pragma once

// Leaf number of the drawing tree (hull 0) that holds the point, walking
// from node `headnode` (node 0 is the world's root). A point whose distance
// d = normal . point - dist (in float) to a node's plane is 0 or more goes
// to children[0], otherwise to children[1].
int LeafnumForPoint(const float point[3], int headnode = 0);

// A point-to-leaf walk for points near planes. A node whose plane the
// point is farther than `epsilon` from (d > epsilon, d < -epsilon) sends it
// to that side only; a nearer point goes down both children, and the two
// leaves found are merged by combine(context, front leaf, back leaf), whose
// result (a leaf number) stands for the node. Merges happen bottom-up, front
// subtree first, exactly as a recursive walk would make them.
typedef int (*LeafCombine)(void* context, int frontleaf, int backleaf);
int LeafnumForPointNear(const float point[3], double epsilon, LeafCombine combine, void* context, int headnode = 0);
template <typename F>
inline int LeafnumForPointNear(const float point[3], double epsilon, F combine, int headnode = 0)
{
    return LeafnumForPointNear(
        point, epsilon, [](void* c, int a, int b) { return (*static_cast<F*>(c))(a, b); }, &combine, headnode);
}

// Contents (a negative contents value) at a point of model `model` in hull
// `hull` (0..3): hull 0 is the leaf contents of the drawing tree, hulls 1
// to 3 walk the clipnodes from the model's head node. Same side rule as
// LeafnumForPoint. A model or hull outside its range ends the run.
int PointContentsOfHull(int hull, const float point[3], int model = 0);

// How a segment trace ended.
enum trace_outcome_t {
    TRACE_CLEAR,    // nothing stopped the segment
    TRACE_BLOCKED,  // a solid leaf, or a second kind of non-solid contents
    TRACE_SKY       // a sky leaf, reached before anything blocked
};

struct traceresult_t {
    trace_outcome_t outcome;
    // Blocked or sky: the contents of the leaf that ended the trace. Clear:
    // the contents of the first non-solid leaf met (0 when none was).
    int contents;
    // Blocked or sky: where the segment enters that leaf (the start when it
    // starts there). Clear: the stop point.
    float point[3];
    // Hull 0: the leaf number that ended the trace (clear: -1); clip hulls: -1.
    int leaf;
};

// Side rules of a trace. A segment goes to one side of a node's plane only
// when both ends are strictly farther than `side` from it on that side; it
// counts as lying in the plane when both ends are at most `on_plane` from
// it; otherwise it is cut where it crosses the plane. The distances are
// computed in float and compared in double; cut points stay float.
struct traceepsilons_t {
    double side;
    double on_plane;
};
// The rules of light rays.
constexpr traceepsilons_t kLightTraceEpsilons = {0.02, 0.04};

// Traces the segment start..stop through hull `hull` of model `model`,
// meeting the leaves in order from the start:
// - the first leaf whose contents are not solid and not sky fixes the
//   segment's contents; later leaves with the same contents let it pass;
// - a solid leaf blocks; a sky leaf ends the trace as TRACE_SKY; another
//   kind of non-solid contents after the first blocks too;
// - a part of the segment that lies in a node's plane is traced through
//   both children, front first; a block on either side wins over sky, and
//   sky found on the back side wins over sky found on the front.
// A crossing plane cuts the segment at d_start / (d_start - d_stop),
// clamped to 0..1, the start's side traced first. With kLightTraceEpsilons
// the outcomes are those of a light ray: clear -1, blocked -2, sky -6 with
// `point` as the sky-hit point.
traceresult_t TraceSegment(int hull, const float start[3], const float stop[3], int model = 0,
                           const traceepsilons_t& epsilons = kLightTraceEpsilons);
