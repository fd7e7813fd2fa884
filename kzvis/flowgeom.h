// kzvis: the polygon work of the recursive flow (clipping a polygon by a
// plane, the planes that separate two polygons), on polygons whose
// coordinates lie in three arrays, so that the distances of four points to
// a plane, or of one point to four planes, are taken in one pass of vector
// instructions. Every decision is made on the values the point-by-point
// arithmetic gives: the same single- and double-precision operations in the
// same order, lane by lane.
#pragma once
#include <cstdint>

#include "vis.h"

// Room for the points of a polygon in the arrays: a multiple of four, the
// lanes past the points hold finite values that no decision reads.
inline int FlowPolyRoom(int points)
{
    return (points + 3) & ~3;
}

// A polygon of the flow: numpoints points, point k at (x[k], y[k], z[k]);
// each array has room for FlowPolyRoom(numpoints) entries at least.
struct flowpoly_t {
    int32_t numpoints;
    float* x;
    float* y;
    float* z;
};

// The sides of a polygon's points to a plane: bit k of front (back) is set
// when point k lies more than the epsilon in front of (behind) the plane;
// dists holds the distances.
struct flowsides_t {
    uint64_t front[2];
    uint64_t back[2];
    alignas(16) float dists[MAX_POINTS_ON_WINDING + 4];
};

enum flowclass_e {
    flow_nothing_behind = 0,  // the polygon is kept as it is
    flow_nothing_in_front,    // nothing is left
    flow_split,               // the polygon must be cut
};

// Classifies the points of in (at most MAX_POINTS_ON_WINDING) against the
// plane.
flowclass_e ClassifyFlowPoly(const flowpoly_t& in, const visplane_t& split, flowsides_t& sides);

enum flowsplit_e {
    flow_split_done = 0,
    flow_split_rejected1,  // the result reached the fixed point limit with input points left
    flow_split_rejected2,  // a split point would pass the fixed point limit
};

// Writes into out (room for MAX_POINTS_ON_FIXED_WINDING points) the part of
// in in front of the plane, from the sides ClassifyFlowPoly gave.
flowsplit_e SplitFlowPoly(const flowpoly_t& in, const visplane_t& split, const flowsides_t& sides,
                          flowpoly_t& out);

// The first plane through edge i of `edges` (point i to point i + 1) and a
// point of `points`, in point order, that has `edges` behind it and
// `points` in front of it, turned round when `flip` is set; false when
// there is none.
bool FlowSeparatingPlane(const flowpoly_t& edges, int i, const flowpoly_t& points, int flip, visplane_t& plane);

// Whether the separating planes use four-lane double-precision vectors
// (where the processor has them; the results are the same either way).
// Returns the former setting; for tests.
bool FlowWideVectors(bool wide);
