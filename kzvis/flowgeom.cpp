// The flow's polygon clipping and separating planes on vectors of four
// lanes (SSE2, which both the x86-64 and the i386 builds use for all float
// arithmetic). Each lane runs the operations of the point-by-point code in
// its order (a * b + c * d + e * f summed left to right, the plane's dist
// subtracted last, lengths and quotients in double precision), so every
// value, and so every decision, is the one that code makes.
#include "flowgeom.h"

#include <immintrin.h>

#include <cmath>

namespace {

// The largest float not above the epsilon (see g_flowepsilon).
float FloatEpsilon()
{
    float f = (float)VIS_EPSILON;
    if ((double)f > VIS_EPSILON)
        f = std::nextafter(f, 0.0f);
    return f;
}

const float kEpsilon = FloatEpsilon();

}  // namespace

const float g_flowepsilon = FloatEpsilon();

namespace {

// Distances of the points (x, y, z) to the plane: ((x nx + y ny) + z nz) - dist.
inline __m128 Dist4(__m128 x, __m128 y, __m128 z, __m128 nx, __m128 ny, __m128 nz, __m128 dist)
{
    return _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, nx), _mm_mul_ps(y, ny)), _mm_mul_ps(z, nz)), dist);
}

// Lane masks: every lane but lane k (k = 0 .. 3), and every lane.
alignas(16) const uint32_t kNotSelf[5][4] = {{0, ~0u, ~0u, ~0u},
                                             {~0u, 0, ~0u, ~0u},
                                             {~0u, ~0u, 0, ~0u},
                                             {~0u, ~0u, ~0u, 0},
                                             {~0u, ~0u, ~0u, ~0u}};

// Lane k of v (read from the register: a store of the vector and a load of
// one float from it would wait for the store).
inline float Lane(__m128 v, int k)
{
    switch (k) {
    case 0: return _mm_cvtss_f32(v);
    case 1: return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
    case 2: return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 2));
    default: return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 3));
    }
}

}  // namespace

flowsplit_e SplitFlowPoly(const flowpoly_t& in, const visplane_t& split, const flowsides_t& sides, flowpoly_t& out)
{
    enum { SIDE_FRONT = 0, SIDE_BACK = 1, SIDE_ON = 2 };
    auto side = [&](int k) {
        if ((sides.front[k >> 6] >> (k & 63)) & 1)
            return SIDE_FRONT;
        if ((sides.back[k >> 6] >> (k & 63)) & 1)
            return SIDE_BACK;
        return SIDE_ON;
    };
    const int n = in.numpoints;
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (count == MAX_POINTS_ON_FIXED_WINDING) {
            out.numpoints = count;
            return flow_split_rejected1;
        }
        const int s = side(i);
        if (s == SIDE_ON) {
            out.x[count] = in.x[i], out.y[count] = in.y[i], out.z[count] = in.z[i];
            count++;
            continue;
        }
        if (s == SIDE_FRONT) {
            out.x[count] = in.x[i], out.y[count] = in.y[i], out.z[count] = in.z[i];
            count++;
        }
        const int next = i + 1 < n ? i + 1 : 0;
        const int ns = side(next);
        if (ns == SIDE_ON || ns == s)
            continue;
        if (count == MAX_POINTS_ON_FIXED_WINDING) {
            out.numpoints = count;
            return flow_split_rejected2;
        }
        const float t = sides.dists[i] / (sides.dists[i] - sides.dists[next]);
        const float p1[3] = {in.x[i], in.y[i], in.z[i]};
        const float p2[3] = {in.x[next], in.y[next], in.z[next]};
        float mid[3];
        for (int j = 0; j < 3; j++) {
            if ((double)split.normal[j] >= 0.99999)
                mid[j] = split.dist;
            else if ((double)split.normal[j] <= -0.99999)
                mid[j] = -split.dist;
            else
                mid[j] = p1[j] + t * (p2[j] - p1[j]);
        }
        out.x[count] = mid[0], out.y[count] = mid[1], out.z[count] = mid[2];
        count++;
    }
    out.numpoints = count;
    return flow_split_done;
}

// The separating-plane search, in the instructions of every processor of
// either build and with four-lane double-precision vectors where the
// processor has them.
#define SEPARATOR_NAME SeparatingPlaneNarrow
#define SEPARATOR_TARGET
#define SEPARATOR_WIDE 0
#include "flowseparator.inc"
#undef SEPARATOR_NAME
#undef SEPARATOR_TARGET
#undef SEPARATOR_WIDE
#define SEPARATOR_NAME SeparatingPlaneWide
#define SEPARATOR_TARGET __attribute__((target("avx")))
#define SEPARATOR_WIDE 1
#include "flowseparator.inc"

namespace {
bool WideVectors()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
bool s_wide = WideVectors();
}  // namespace

bool FlowWideVectors(bool wide)
{
    const bool had = s_wide;
    s_wide = wide && WideVectors();
    return had;
}

bool FlowSeparatingPlane(const flowpoly_t& edges, int i, const flowpoly_t& points, int flip, visplane_t& plane)
{
    if (s_wide)
        return SeparatingPlaneWide(edges, i, points, flip, plane);
    return SeparatingPlaneNarrow(edges, i, points, flip, plane);
}
