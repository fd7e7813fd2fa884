// The flow's polygon clipping and separating planes on vectors of four
// lanes (SSE2, which both the x86-64 and the i386 builds use for all float
// arithmetic). Each lane runs the operations of the point-by-point code in
// its order (a * b + c * d + e * f summed left to right, the plane's dist
// subtracted last, lengths and quotients in double precision), so every
// value, and so every decision, is the one that code makes.
#include "flowgeom.h"

#include <emmintrin.h>

#include <cmath>

namespace {

// The largest float not above the epsilon: for a float d, (double)d > the
// epsilon exactly when d > this, and (double)d < -epsilon exactly when
// d < -this, so the side tests can stay in single precision.
float FloatEpsilon()
{
    float f = (float)VIS_EPSILON;
    if ((double)f > VIS_EPSILON)
        f = std::nextafter(f, 0.0f);
    return f;
}

const float kEpsilon = FloatEpsilon();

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

flowclass_e ClassifyFlowPoly(const flowpoly_t& in, const visplane_t& split, flowsides_t& sides)
{
    const int n = in.numpoints;
    const __m128 nx = _mm_set1_ps(split.normal[0]), ny = _mm_set1_ps(split.normal[1]),
                 nz = _mm_set1_ps(split.normal[2]), dist = _mm_set1_ps(split.dist);
    const __m128 eps = _mm_set1_ps(kEpsilon), neps = _mm_set1_ps(-kEpsilon);
    sides.front[0] = sides.front[1] = sides.back[0] = sides.back[1] = 0;
    for (int k = 0; k < n; k += 4) {
        const __m128 d = Dist4(_mm_loadu_ps(in.x + k), _mm_loadu_ps(in.y + k), _mm_loadu_ps(in.z + k), nx, ny, nz, dist);
        _mm_store_ps(sides.dists + k, d);
        sides.front[k >> 6] |= (uint64_t)_mm_movemask_ps(_mm_cmpgt_ps(d, eps)) << (k & 63);
        sides.back[k >> 6] |= (uint64_t)_mm_movemask_ps(_mm_cmplt_ps(d, neps)) << (k & 63);
    }
    // Only the lanes of real points count.
    for (int w = 0; w < 2; w++) {
        const int bits = n - 64 * w;
        const uint64_t mask = bits >= 64 ? ~(uint64_t)0 : bits <= 0 ? 0 : ((uint64_t)1 << bits) - 1;
        sides.front[w] &= mask;
        sides.back[w] &= mask;
    }
    if (!(sides.back[0] | sides.back[1]))
        return flow_nothing_behind;
    if (!(sides.front[0] | sides.front[1]))
        return flow_nothing_in_front;
    return flow_split;
}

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

bool FlowSeparatingPlane(const flowpoly_t& edges, int i, const flowpoly_t& points, int flip, visplane_t& plane)
{
    const int ne = edges.numpoints, np = points.numpoints;
    const int l = (i + 1) % ne;
    const float ax = edges.x[i], ay = edges.y[i], az = edges.z[i];
    // v1 = b - a, the edge.
    const __m128 v1x = _mm_set1_ps(edges.x[l] - ax), v1y = _mm_set1_ps(edges.y[l] - ay),
                 v1z = _mm_set1_ps(edges.z[l] - az);
    const __m128 eps = _mm_set1_ps(kEpsilon), neps = _mm_set1_ps(-kEpsilon);
    const __m128d tiny = _mm_set1_pd(1e-5), shortest = _mm_set1_pd(VIS_EPSILON);
    // One lane for each of four points j of `points`: the plane through the
    // edge and point j.
    for (int j0 = 0; j0 < np; j0 += 4) {
        const __m128 cx = _mm_loadu_ps(points.x + j0), cy = _mm_loadu_ps(points.y + j0),
                     cz = _mm_loadu_ps(points.z + j0);
        // v2 = c - a; normal = v1 x v2.
        const __m128 v2x = _mm_sub_ps(cx, _mm_set1_ps(ax)), v2y = _mm_sub_ps(cy, _mm_set1_ps(ay)),
                     v2z = _mm_sub_ps(cz, _mm_set1_ps(az));
        const __m128 n0 = _mm_sub_ps(_mm_mul_ps(v1y, v2z), _mm_mul_ps(v1z, v2y));
        const __m128 n1 = _mm_sub_ps(_mm_mul_ps(v1z, v2x), _mm_mul_ps(v1x, v2z));
        const __m128 n2 = _mm_sub_ps(_mm_mul_ps(v1x, v2y), _mm_mul_ps(v1y, v2x));
        // The length in double precision, lanes 0-1 and 2-3.
        const __m128d n0l = _mm_cvtps_pd(n0), n0h = _mm_cvtps_pd(_mm_movehl_ps(n0, n0));
        const __m128d n1l = _mm_cvtps_pd(n1), n1h = _mm_cvtps_pd(_mm_movehl_ps(n1, n1));
        const __m128d n2l = _mm_cvtps_pd(n2), n2h = _mm_cvtps_pd(_mm_movehl_ps(n2, n2));
        const __m128d lenl = _mm_sqrt_pd(
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(n0l, n0l), _mm_mul_pd(n1l, n1l)), _mm_mul_pd(n2l, n2l)));
        const __m128d lenh = _mm_sqrt_pd(
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(n0h, n0h), _mm_mul_pd(n1h, n1h)), _mm_mul_pd(n2h, n2h)));
        // No usable plane: shorter than 1e-5, or than the epsilon as a float.
        const unsigned badl = (unsigned)_mm_movemask_pd(
            _mm_or_pd(_mm_cmplt_pd(lenl, tiny), _mm_cmplt_pd(_mm_cvtps_pd(_mm_cvtpd_ps(lenl)), shortest)));
        const unsigned badh = (unsigned)_mm_movemask_pd(
            _mm_or_pd(_mm_cmplt_pd(lenh, tiny), _mm_cmplt_pd(_mm_cvtps_pd(_mm_cvtpd_ps(lenh)), shortest)));
        const int lanes = np - j0 < 4 ? np - j0 : 4;
        const unsigned valid = ((1u << lanes) - 1) & ~(badl | badh << 2);
        if (!valid)
            continue;
        // normal / length, rounded to float; dist = c . normal.
        const __m128 N0 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(n0l, lenl)), _mm_cvtpd_ps(_mm_div_pd(n0h, lenh)));
        const __m128 N1 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(n1l, lenl)), _mm_cvtpd_ps(_mm_div_pd(n1h, lenh)));
        const __m128 N2 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(n2l, lenl)), _mm_cvtpd_ps(_mm_div_pd(n2h, lenh)));
        const __m128 D = _mm_add_ps(_mm_add_ps(_mm_mul_ps(cx, N0), _mm_mul_ps(cy, N1)), _mm_mul_ps(cz, N2));

        // Orientation: the first other point of `edges` off the plane
        // decides; in front of it turns the plane round.
        unsigned undecided = valid, negate = 0;
        for (int k = 0; k < ne && undecided; k++) {
            if (k == i || k == l)
                continue;
            const __m128 d = Dist4(_mm_set1_ps(edges.x[k]), _mm_set1_ps(edges.y[k]), _mm_set1_ps(edges.z[k]), N0,
                                   N1, N2, D);
            const unsigned behind = (unsigned)_mm_movemask_ps(_mm_cmplt_ps(d, neps));
            const unsigned front = (unsigned)_mm_movemask_ps(_mm_cmpgt_ps(d, eps));
            negate |= front & undecided;
            undecided &= ~(behind | front);
        }
        unsigned ok = valid & ~undecided;
        if (!ok)
            continue;
        // The distance to a plane turned round is the distance to the plane
        // negated, exactly: flip the sign bit of the turned lanes.
        const __m128i lanebits = _mm_set_epi32(8, 4, 2, 1);
        const __m128 sign = _mm_castsi128_ps(_mm_slli_epi32(
            _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32((int)negate), lanebits), lanebits), 31));
        // Every other point of `points` must not lie behind, one must lie in
        // front: per lane, the points behind and in front (but the lane's own).
        __m128 behindv = _mm_setzero_ps(), frontv = _mm_setzero_ps();
        auto point = [&](__m128 px, __m128 py, __m128 pz, __m128 others) {
            const __m128 d = _mm_xor_ps(Dist4(px, py, pz, N0, N1, N2, D), sign);
            behindv = _mm_or_ps(behindv, _mm_and_ps(_mm_cmplt_ps(d, neps), others));
            frontv = _mm_or_ps(frontv, _mm_and_ps(_mm_cmpgt_ps(d, eps), others));
        };
        const __m128* notself = reinterpret_cast<const __m128*>(kNotSelf);
        if (np <= 4) {
            // The points are the lanes of cx, cy, cz.
            point(_mm_shuffle_ps(cx, cx, 0x00), _mm_shuffle_ps(cy, cy, 0x00), _mm_shuffle_ps(cz, cz, 0x00), notself[0]);
            if (np > 1)
                point(_mm_shuffle_ps(cx, cx, 0x55), _mm_shuffle_ps(cy, cy, 0x55), _mm_shuffle_ps(cz, cz, 0x55),
                      notself[1]);
            if (np > 2)
                point(_mm_shuffle_ps(cx, cx, 0xaa), _mm_shuffle_ps(cy, cy, 0xaa), _mm_shuffle_ps(cz, cz, 0xaa),
                      notself[2]);
            if (np > 3)
                point(_mm_shuffle_ps(cx, cx, 0xff), _mm_shuffle_ps(cy, cy, 0xff), _mm_shuffle_ps(cz, cz, 0xff),
                      notself[3]);
        } else {
            for (int k = 0; k < np; k++)
                point(_mm_set1_ps(points.x[k]), _mm_set1_ps(points.y[k]), _mm_set1_ps(points.z[k]),
                      k >= j0 && k < j0 + 4 ? notself[k - j0] : notself[4]);
        }
        ok &= ~(unsigned)_mm_movemask_ps(behindv);
        const unsigned infront = (unsigned)_mm_movemask_ps(frontv);
        const unsigned found = ok & infront;
        if (!found)
            continue;
        const int lane = __builtin_ctz(found);
        plane.normal[0] = Lane(N0, lane), plane.normal[1] = Lane(N1, lane), plane.normal[2] = Lane(N2, lane);
        plane.dist = Lane(D, lane);
        if (((negate >> lane) & 1) != (unsigned)(flip != 0)) {
            VectorNegate(plane.normal, plane.normal);
            plane.dist = -plane.dist;
        }
        return true;
    }
    return false;
}
