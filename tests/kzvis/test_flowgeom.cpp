// The flow's polygon clipping and separating planes against a point-by-point
// reference (the routines they replace): every result, bit for bit, on a
// table of hard polygons and on many random ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flowgeom.h"

namespace {

// ---------------------------------------------------------------------------
// Reference: the point-by-point routines, on polygons of vec3_t points.

typedef std::vector<std::array<float, 3>> points_t;

// The distance is rounded to float on return, and the callers widen that rounded value to double
// before testing it against VIS_EPSILON.
float RefDist(const float* p, const visplane_t& plane)
{
    return DotProduct(p, plane.normal) - plane.dist;
}

// The normal is (b - a) x (c - a), scaled to length 1. For a = (0 0 0), b = (0 64 0), c = (64 0 0)
// the product is (0 0 -4096), so the normal is (0 0 -1) and dist 0. On false the plane is left as
// it was.
bool RefEdgePlane(const float* a, const float* b, const float* c, visplane_t& plane)
{
    vec3_t v1, v2, normal;
    VectorSubtract(b, a, v1);
    VectorSubtract(c, a, v2);
    CrossProduct(v1, v2, normal);
    double length = std::sqrt((double)normal[0] * normal[0] + (double)normal[1] * normal[1] +
                              (double)normal[2] * normal[2]);
    // The first test keeps the division below away from zero. The second works on the length
    // rounded to float, so a length right at the epsilon is decided by the rounded value.
    if (length < 1e-5 || (float)length < VIS_EPSILON)
        return false;
    for (int i = 0; i < 3; i++)
        plane.normal[i] = (float)(normal[i] / length);
    // All three points lie on the plane, but rounding can give each a slightly different dist.
    // Since results are compared bit for bit, c has to be the point used here.
    plane.dist = DotProduct(c, plane.normal);
    return true;
}

// Turns the plane so that polygon w lies behind it. Points i and l span the edge the plane was
// built on, so they are skipped, and the first other point beyond the epsilon decides. False means
// that no such point exists, as when w lies in the plane itself.
bool RefOrientBehind(const points_t& w, int i, int l, visplane_t& plane)
{
    for (int k = 0; k < (int)w.size(); k++) {
        if (k == i || k == l)
            continue;
        double d = RefDist(w[(size_t)k].data(), plane);
        if (d < -VIS_EPSILON)
            return true;
        if (d > VIS_EPSILON) {
            // Negating both normal and dist keeps the same plane and swaps its sides: a point at
            // distance 32 is then at -32.
            VectorNegate(plane.normal, plane.normal);
            plane.dist = -plane.dist;
            return true;
        }
    }
    return false;
}

// True when no point is behind the plane and at least one is clearly in front. The skipped point
// is the one the plane was built through. A polygon wholly within the epsilon gives false.
bool RefLiesInFront(const points_t& w, int skip, const visplane_t& plane)
{
    bool front = false;
    for (int k = 0; k < (int)w.size(); k++) {
        if (k == skip)
            continue;
        double d = RefDist(w[(size_t)k].data(), plane);
        if (d < -VIS_EPSILON)
            return false;
        if (d > VIS_EPSILON)
            front = true;
    }
    return front;
}

// Tries the points in order and takes the first plane with the edge's polygon behind it and the
// other polygon in front. Another order could pick a different plane and break the bitwise
// comparison. On false, plane may still hold a rejected candidate, so callers must not read it.
bool RefSeparatingPlane(const points_t& edges, int i, const points_t& points, int flip, visplane_t& plane)
{
    // The last edge runs back to point 0, so edges must not be empty.
    const int l = (i + 1) % (int)edges.size();
    for (int j = 0; j < (int)points.size(); j++) {
        if (!RefEdgePlane(edges[(size_t)i].data(), edges[(size_t)l].data(), points[(size_t)j].data(), plane))
            continue;
        if (!RefOrientBehind(edges, i, l, plane))
            continue;
        if (!RefLiesInFront(points, j, plane))
            continue;
        // With flip the sides change places: the edge's polygon ends up in front of the plane and
        // the other one behind.
        if (flip) {
            VectorNegate(plane.normal, plane.normal);
            plane.dist = -plane.dist;
        }
        return true;
    }
    return false;
}

// 0 kept, 1 nothing left, 2 clipped into out, 3 and 4 rejected(1) and (2).
int RefChop(const points_t& in, const visplane_t& split, points_t& out)
{
    const int n = (int)in.size();
    // The extra slot takes a copy of point 0, so the last point can look at its successor without
    // wrapping the index.
    std::vector<float> dists((size_t)n + 1);
    std::vector<int> sides((size_t)n + 1);
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < n; i++) {
        float d = RefDist(in[(size_t)i].data(), split);
        dists[(size_t)i] = d;
        // Side 0 is in front, 1 behind and 2 on the plane, within the epsilon.
        sides[(size_t)i] = (double)d > VIS_EPSILON ? 0 : (double)d < -VIS_EPSILON ? 1 : 2;
        counts[sides[(size_t)i]]++;
    }
    // This test comes before the one for front points, so a polygon lying wholly on the plane is
    // kept rather than dropped. In both early returns out is not touched.
    if (!counts[1])
        return 0;
    if (!counts[0])
        return 1;
    sides[(size_t)n] = sides[0];
    dists[(size_t)n] = dists[0];
    out.clear();
    for (int i = 0; i < n; i++) {
        const float* p1 = in[(size_t)i].data();
        // The limit is tested before the point's side is looked at, so a full output is rejected
        // even when the remaining points lie behind and would add nothing.
        if ((int)out.size() == MAX_POINTS_ON_FIXED_WINDING)
            return 3;
        if (sides[(size_t)i] == 2) {
            out.push_back(in[(size_t)i]);
            continue;
        }
        if (sides[(size_t)i] == 0)
            out.push_back(in[(size_t)i]);
        // A crossing point is made only where the edge goes from front to behind or back. If the
        // next point is on the plane, it is added itself in its own turn.
        if (sides[(size_t)i + 1] == 2 || sides[(size_t)i + 1] == sides[(size_t)i])
            continue;
        // The front point added just above may have filled the output, which is why the limit is
        // tested again with its own code.
        if ((int)out.size() == MAX_POINTS_ON_FIXED_WINDING)
            return 4;
        const float* p2 = in[(size_t)((i + 1) % n)].data();
        // The two distances have opposite signs here, so the divisor can't be zero. Distances 3
        // and -1 give t = 3 / 4 = 0.75, three quarters of the way to p2.
        float t = dists[(size_t)i] / (dists[(size_t)i] - dists[(size_t)i + 1]);
        std::array<float, 3> mid;
        for (int j = 0; j < 3; j++) {
            // On an axial plane the coordinate is taken from the plane, free of interpolation
            // error. Normal (-1 0 0) with dist -64 gives x = 64.
            if ((double)split.normal[j] >= 0.99999)
                mid[(size_t)j] = split.dist;
            else if ((double)split.normal[j] <= -0.99999)
                mid[(size_t)j] = -split.dist;
            else
                mid[(size_t)j] = p1[j] + t * (p2[j] - p1[j]);
        }
        out.push_back(mid);
    }
    return 2;
}

// ---------------------------------------------------------------------------
// The polygons in the flow's layout.

struct Poly {
    // Owns the storage that poly's three pointers lead into, so it must not be resized or freed
    // while poly is in use.
    std::vector<float> coords;
    flowpoly_t poly;
    explicit Poly(const points_t& points, int room = 0)
    {
        const int n = (int)points.size();
        // The caller may ask for more room than the points need, as an output polygon does that
        // starts with no points.
        room = std::max(room, FlowPolyRoom(n));
        coords.assign(3 * (size_t)room, 0.0f);
        // The x, y and z values lie in three runs of room floats: with a room of 8, y starts at
        // index 8 and z at 16.
        poly = {n, coords.data(), coords.data() + room, coords.data() + 2 * room};
        for (int k = 0; k < n; k++) {
            poly.x[k] = points[(size_t)k][0];
            poly.y[k] = points[(size_t)k][1];
            poly.z[k] = points[(size_t)k][2];
        }
        // Lanes past the points hold something a decision must not read.
        for (int k = n; k < room; k++)
            poly.x[k] = poly.y[k] = poly.z[k] = 1e30f;
    }
};

bool SameBits(float a, float b)
{
    // Comparing the bytes tells 0 from -0, which == would take as equal.
    return memcmp(&a, &b, sizeof a) == 0;
}

::testing::AssertionResult SamePlane(const visplane_t& a, const visplane_t& b)
{
    for (int k = 0; k < 3; k++)
        if (!SameBits(a.normal[k], b.normal[k]))
            return ::testing::AssertionFailure() << "normal " << k << ": " << a.normal[k] << " vs " << b.normal[k];
    if (!SameBits(a.dist, b.dist))
        return ::testing::AssertionFailure() << "dist " << a.dist << " vs " << b.dist;
    return ::testing::AssertionSuccess();
}

// Compares every separating plane of edges against points and every clip
// of both polygons by those planes and by the given extra planes.
void Compare(const points_t& edges, const points_t& points, const std::vector<visplane_t>& extra,
             const std::string& what)
{
    Poly e(edges), p(points);
    // Planes found below join the given ones, so the clips also run on planes that the polygons
    // themselves produce.
    std::vector<visplane_t> planes = extra;
    for (int flip = 0; flip < 2; flip++) {
        for (int i = 0; i < (int)edges.size(); i++) {
            visplane_t want{};
            const bool r = RefSeparatingPlane(edges, i, points, flip, want);
            if (r)
                planes.push_back(want);
            // Both vector widths (the wider where the processor has it).
            for (bool wide : {false, true}) {
                // The call returns the earlier setting. It is put back before the asserts, because
                // a failing ASSERT leaves this function at once.
                const bool had = FlowWideVectors(wide);
                visplane_t got{};
                const bool f = FlowSeparatingPlane(e.poly, i, p.poly, flip, got);
                FlowWideVectors(had);
                ASSERT_EQ(f, r) << what << ": edge " << i << ", flip " << flip << ", wide " << wide;
                // The plane is compared only when one was found, since a failed search promises
                // nothing about its contents.
                if (r) {
                    ASSERT_TRUE(SamePlane(got, want)) << what << ": edge " << i << ", flip " << flip << ", wide " << wide;
                }
            }
        }
    }
    for (const points_t* w : {&edges, &points}) {
        Poly in(*w);
        for (const visplane_t& plane : planes) {
            points_t want;
            const int r = RefChop(*w, plane, want);
            flowsides_t sides;
            const flowclass_e c = ClassifyFlowPoly(in.poly, plane, sides);
            // The reference's results 0 and 1 match the classes by number, and in these cases
            // there is nothing to split.
            if (r < 2) {
                ASSERT_EQ((int)c, r) << what;
                continue;
            }
            ASSERT_EQ(c, flow_split) << what;
            // Starts with no points but room for the largest output the splitter may write.
            Poly out(points_t{}, MAX_POINTS_ON_FIXED_WINDING);
            const flowsplit_e s = SplitFlowPoly(in.poly, plane, sides, out.poly);
            // Maps the reference's codes to the splitter's: 2 becomes 0 (done), 3 becomes 1 and 4
            // becomes 2.
            ASSERT_EQ((int)s, r == 2 ? 0 : r - 2) << what;
            // After a rejection the output holds no finished polygon, so there are no points to
            // compare.
            if (s != flow_split_done)
                continue;
            ASSERT_EQ(out.poly.numpoints, (int)want.size()) << what;
            for (size_t k = 0; k < want.size(); k++)
                ASSERT_TRUE(SameBits(out.poly.x[k], want[k][0]) && SameBits(out.poly.y[k], want[k][1]) &&
                            SameBits(out.poly.z[k], want[k][2]))
                    << what << ": point " << k;
        }
    }
}

// A regular polygon of n points of the given radius around centre, in the
// plane spanned by u and v.
points_t Ring(int n, const float centre[3], const float u[3], const float v[3], float radius, float phase = 0)
{
    points_t out;
    for (int k = 0; k < n; k++) {
        // The phase counts in steps between points: with n = 4, a phase of 0.5 turns the polygon
        // by 45 degrees.
        const double t = 6.283185307179586 * (k + phase) / n;
        const float c = (float)(radius * std::cos(t)), s = (float)(radius * std::sin(t));
        out.push_back({centre[0] + c * u[0] + s * v[0], centre[1] + c * u[1] + s * v[1],
                       centre[2] + c * u[2] + s * v[2]});
    }
    return out;
}

visplane_t Plane(float nx, float ny, float nz, float dist)
{
    return visplane_t{{nx, ny, nz}, dist};
}

}  // namespace

TEST(FlowGeometry, HardPolygonsGiveTheResultsOfThePointByPointCode)
{
    const float ux[3] = {1, 0, 0}, uy[3] = {0, 1, 0}, uz[3] = {0, 0, 1};
    const float o[3] = {0, 0, 0};
    const float far[3] = {64, 0, 0};
    const float e = (float)VIS_EPSILON;           // just below the epsilon
    const float a = std::nextafter(e, 1.0f);      // just above it
    struct Case {
        const char* what;
        points_t edges, points;
        std::vector<visplane_t> planes;
    };
    const float tilt[3] = {0.0f, 0.999999f, 0.0014142f};
    const float skew[3] = {0.6f, 0.0f, 0.8f};
    const float c1[3] = {64.0f, 0.0f, 0.02f};
    const float c2[3] = {0.03f, 0.0f, 0.0f};
    const float c3[3] = {32, 8, -4};
    // An empty plane list leaves the clipping to the separating planes that are found. The
    // coplanar pair has none, so it only checks that the search fails. In the repeated point case
    // edge 0 has no length and can't give a plane either.
    std::vector<Case> cases = {
        {"two facing squares", Ring(4, o, uy, uz, 32), Ring(4, far, uy, uz, 32), {}},
        {"squares a hair out of plane", Ring(4, o, uy, uz, 32), Ring(4, c1, uy, tilt, 32), {}},
        {"nearly coplanar (0.03 apart)", Ring(4, o, uy, uz, 32), Ring(4, c2, uy, uz, 32, 0.5f), {}},
        {"coplanar", Ring(5, o, uy, uz, 16), Ring(7, o, uy, uz, 40, 0.25f), {}},
        {"sliver", points_t{{0, 0, 0}, {0, 64, 0}, {0, 64, 0.01f}}, Ring(4, far, uy, uz, 8), {}},
        {"tiny polygon", Ring(3, far, uy, uz, 0.01f), Ring(4, o, uy, uz, 32), {}},
        {"repeated point", points_t{{0, 0, 0}, {0, 0, 0}, {0, 32, 0}, {0, 32, 32}}, Ring(4, far, uy, uz, 8), {}},
        {"many points", Ring(40, o, uy, uz, 30, 0.5f), Ring(32, c3, skew, uy, 400), {}},
        {"many points against few", Ring(3, o, uy, uz, 8), Ring(37, far, uy, uz, 50), {}},
        // Distances on either side of the epsilon, and on it.
        {"points on the epsilon",
         points_t{{e, 0, 0}, {-a, 32, 0}, {a, 32, 32}, {-e, 0, 32}, {0, 16, 40}},
         points_t{{64, 0, 0}, {64, 32, 0}, {64 + e, 32, 32}, {64 - a, 0, 32}},
         {Plane(1, 0, 0, 0), Plane(-1, 0, 0, 0), Plane(1, 0, 0, e), Plane(1, 0, 0, -e), Plane(0.99999f, 0, 0.0044f, 1),
          Plane(-0.99999f, 0.0044f, 0, -63.99f), Plane(0.6f, 0.8f, 0, 10), Plane(0, 0, 1, 16)}},
        {"axial split planes", Ring(12, o, ux, uy, 50), Ring(9, far, uy, uz, 30),
         {Plane(1, 0, 0, 0), Plane(0, 1, 0, 5), Plane(0, 0, -1, 0), Plane(0.999995f, 0.003f, 0, 3)}},
    };
    // A polygon of the largest size a portal may have, clipped.
    cases.push_back({"a portal of the largest size", Ring(MAX_POINTS_ON_WINDING, o, uy, uz, 500), Ring(4, far, uy, uz, 8),
                     {Plane(0, 1, 0, 0), Plane(0, 0.6f, 0.8f, 100), Plane(0, 1, 0, 499.99f)}});
    // A failed ASSERT leaves Compare but not this loop, so the later cases still run and report
    // under their own names.
    for (const Case& c : cases)
        Compare(c.edges, c.points, c.planes, c.what);
}

TEST(FlowGeometry, RandomPolygonsGiveTheResultsOfThePointByPointCode)
{
    // The fixed seed gives the same sequence on each run with the same standard library, so a
    // failing round can be repeated by its number.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1, 1);
    auto direction = [&](float* v) {
        double len;
        // Short vectors are drawn again, which keeps the division below away from zero.
        do {
            for (int k = 0; k < 3; k++)
                v[k] = unit(rng);
            len = std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
        } while (len < 0.1);
        for (int k = 0; k < 3; k++)
            v[k] = (float)(v[k] / len);
    };
    auto polygon = [&](float scale) {
        float n[3], u[3], v[3], centre[3];
        direction(n);
        // Axial planes are common in levels.
        if (rng() % 3 == 0) {
            n[0] = n[1] = n[2] = 0;
            n[rng() % 3] = 1;
        }
        // Needs a vector that is not parallel to n. Rotating the components works for an axial n:
        // (1 0 0) gives (0 0 1). When all three are equal, a equals n, and changing one sign
        // brings the dot product down from 1 to about 0.33.
        float a[3] = {n[1], n[2], n[0]};
        if (std::fabs(DotProduct(a, n)) > 0.9f)
            a[0] = -a[0];
        CrossProduct(n, a, u);
        VectorNormalize(u);
        CrossProduct(n, u, v);
        // Centres are whole units. At scale 0.05 the offset is at most 0.2 and rounds to 0, so the
        // smallest polygons share the origin.
        for (int k = 0; k < 3; k++)
            centre[k] = std::round(unit(rng) * scale * 4);
        // Gives 3 to 12 points; the radius below runs from 0.05 to about 2.05 times the scale, so
        // it doesn't reach zero.
        const int points = 3 + (int)(rng() % 10);
        points_t out = Ring(points, centre, u, v, scale * (0.05f + (unit(rng) + 1)), unit(rng));
        // Snap some to a grid, as map geometry is.
        if (rng() % 2)
            for (auto& p : out)
                for (float& x : p)
                    x = std::round(x * 8) / 8;
        return out;
    };
    for (int round = 0; round < 4000; round++) {
        const float scale = round % 4 == 0 ? 0.05f : round % 4 == 1 ? 1.0f : round % 4 == 2 ? 64.0f : 2000.0f;
        points_t a = polygon(scale), b = polygon(scale);
        // Now and then the second polygon lies within the epsilon of the first's plane.
        if (round % 5 == 0) {
            b = a;
            // One axis is moved per round, by a different amount for each point. Rounds 0, 5 and
            // 10 move axes 0, 2 and 1.
            for (auto& p : b)
                p[round % 3] += (float)(VIS_EPSILON * unit(rng));
        }
        std::vector<visplane_t> planes;
        for (int k = 0; k < 4; k++) {
            visplane_t pl;
            direction(pl.normal);
            pl.dist = unit(rng) * scale;
            planes.push_back(pl);
        }
        Compare(a, b, planes, "round " + std::to_string(round));
        // Compare's asserts leave only Compare itself, so without this check the remaining rounds
        // would run on after a failure.
        if (HasFatalFailure())
            return;
    }
}
