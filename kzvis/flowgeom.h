// kzvis: the polygon work of the recursive flow (clipping a polygon by a
// plane, the planes that separate two polygons), on polygons whose
// coordinates lie in three arrays, so that the distances of four points to
// a plane, or of one point to four planes, are taken in one pass of vector
// instructions. Every decision is made on the values the point-by-point
// arithmetic gives: the same single- and double-precision operations in the
// same order, lane by lane.
#pragma once
#include <immintrin.h>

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

// The largest float not above the epsilon: for a float d, (double)d > the
// epsilon exactly when d > this, and (double)d < -epsilon exactly when
// d < -this, so the side tests can stay in single precision.
extern const float g_flowepsilon;

// Classifies the points of in (at most MAX_POINTS_ON_WINDING) against the
// plane. Inline: the flow classifies a polygon of four points or so against
// some twenty planes per level, and the call would cost as much as the work.
inline flowclass_e ClassifyFlowPoly(const flowpoly_t& in, const visplane_t& split, flowsides_t& sides)
{
    const int n = in.numpoints;
    const __m128 nx = _mm_set1_ps(split.normal[0]), ny = _mm_set1_ps(split.normal[1]),
                 nz = _mm_set1_ps(split.normal[2]), dist = _mm_set1_ps(split.dist);
    const __m128 eps = _mm_set1_ps(g_flowepsilon), neps = _mm_set1_ps(-g_flowepsilon);
    // ((x nx + y ny) + z nz) - dist for four points at once.
    auto dist4 = [&](int k) {
        return _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in.x + k), nx), _mm_mul_ps(_mm_loadu_ps(in.y + k), ny)),
                                     _mm_mul_ps(_mm_loadu_ps(in.z + k), nz)),
                          dist);
    };
    uint64_t front0 = 0, back0 = 0, front1 = 0, back1 = 0;
    for (int k = 0; k < n; k += 4) {
        const __m128 d = dist4(k);
        _mm_store_ps(sides.dists + k, d);
        const uint64_t f = (uint64_t)_mm_movemask_ps(_mm_cmpgt_ps(d, eps)) << (k & 63);
        const uint64_t b = (uint64_t)_mm_movemask_ps(_mm_cmplt_ps(d, neps)) << (k & 63);
        if (k < 64)
            front0 |= f, back0 |= b;
        else
            front1 |= f, back1 |= b;
    }
    // Only the lanes of real points count.
    const uint64_t mask0 = n >= 64 ? ~(uint64_t)0 : n <= 0 ? 0 : ((uint64_t)1 << n) - 1;
    const uint64_t mask1 = n >= 128 ? ~(uint64_t)0 : n <= 64 ? 0 : ((uint64_t)1 << (n - 64)) - 1;
    sides.front[0] = front0 & mask0, sides.back[0] = back0 & mask0;
    sides.front[1] = front1 & mask1, sides.back[1] = back1 & mask1;
    if (!(sides.back[0] | sides.back[1]))
        return flow_nothing_behind;
    if (!(sides.front[0] | sides.front[1]))
        return flow_nothing_in_front;
    return flow_split;
}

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
