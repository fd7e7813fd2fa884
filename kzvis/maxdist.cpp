// Maximum visibility distance: visible portal leaves farther apart than
// the limit lose each other's bit in the final sets of their portals.
#include <cmath>
#include <vector>

#include "messages.h"
#include "threads.h"
#include "vis.h"

namespace {

inline float LengthSquared(const vec3_t v)
{
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// Multiplies in double, so the squares of large coordinates keep digits that LengthSquared would
// round away.
inline double LengthD(const vec3_t v)
{
    return std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
}

// Scales v to unit length (in double precision, stored as float); false
// when it is shorter than min_length.
bool UnitVector(vec3_t v, double min_length)
{
    double length = LengthD(v);
    // The separate test for 0 prevents a division by zero when the caller passes a min_length of
    // 0. On false the vector is left unchanged.
    if (length < min_length || length == 0)
        return false;
    for (int i = 0; i < 3; i++)
        v[i] = (float)(v[i] / length);
    return true;
}

// Edge length test of the distance routine: at least 1e-5 and, as float,
// longer than the tolerance.
bool UsableLength(double length)
{
    // A NaN length passes the first test but fails the second, so it counts as unusable.
    return !(length < 1e-5) && (float)length > VIS_EPSILON;
}

// Final-set bits are read without the lock while other threads clear other
// bits of the same bytes under it.
inline bool TestBitShared(const uint8_t* set, unsigned int bit)
{
    // Bit 10, for example, is in byte 1 under mask 4. The atomic load gives a whole byte even
    // while another thread clears a neighbouring bit.
    return __atomic_load_n(&set[bit >> 3], __ATOMIC_RELAXED) & (1 << (bit & 7));
}
inline void ClearBitShared(uint8_t* set, unsigned int bit)
{
    // The atomic AND changes one bit and keeps clears made to the same byte by others; a plain
    // read and write could race with the unlocked readers.
    __atomic_fetch_and(&set[bit >> 3], (uint8_t) ~(1 << (bit & 7)), __ATOMIC_RELAXED);
}

struct sphere_t {
    vec3_t centre;
    float radius;
};

// The sphere around every point of every portal listed in the leaf.
sphere_t LeafSphere(unsigned int leafnum)
{
    sphere_t s{{0, 0, 0}, 0};
    int count = 0;
    for (const portal_t* p : g_leafs[leafnum].portals) {
        for (int i = 0; i < p->winding->numpoints; i++) {
            VectorAdd(s.centre, p->winding->points[i], s.centre);
            count++;
        }
    }
    // A leaf without portal points keeps the origin and radius 0; such a
    // leaf is never visible from another, so its sphere is never used.
    if (!count)
        return s;
    // The centre is the mean of the listed points, with a corner shared by two portals counted
    // twice. The sphere holds all points but need not be the smallest one.
    for (int j = 0; j < 3; j++)
        s.centre[j] /= (float)count;
    // A second pass is needed because the radius is measured from the finished centre.
    for (const portal_t* p : g_leafs[leafnum].portals) {
        for (int i = 0; i < p->winding->numpoints; i++) {
            vec3_t d;
            VectorSubtract(p->winding->points[i], s.centre, d);
            float r = (float)LengthD(d);
            if (r > s.radius)
                s.radius = r;
        }
    }
    return s;
}

// Visibility need not be mutual in the sets, so one portal of either leaf holding the other leaf's
// bit is enough.
bool PairVisible(unsigned int b, unsigned int t)
{
    for (const portal_t* p : g_leafs[b].portals)
        if (TestBitShared(p->visbits, t))
            return true;
    for (const portal_t* p : g_leafs[t].portals)
        if (TestBitShared(p->visbits, b))
            return true;
    return false;
}

}  // namespace

// Finds the polygon's normal from point 0, the point farthest from it, and the point farthest from
// the line through those two. Using widely spaced points keeps nearly collinear corners from
// spoiling the result. Returns false when the points are too close together or too nearly on one
// line.
bool BestNormalFromWinding(const vec3_t* points, int numpoints, vec3_t normal)
{
    if (numpoints < 3)
        return false;
    int i1 = -1;
    float best = 0;
    for (int i = 1; i < numpoints; i++) {
        vec3_t v;
        VectorSubtract(points[i], points[0], v);
        float d = LengthSquared(v);
        if (d > best) {
            best = d;
            i1 = i;
        }
    }
    // best is a squared length, so 0.0016 means a distance of 0.04.
    if (i1 < 0 || !((double)best > 0.0016))
        return false;
    vec3_t dir;
    VectorSubtract(points[i1], points[0], dir);
    if (!UnitVector(dir, 1e-5))
        VectorClear(dir);

    int i2 = -1;
    best = 0;
    for (int i = 1; i < numpoints; i++) {
        if (i == i1)
            continue;
        vec3_t v, c;
        VectorSubtract(points[i], points[0], v);
        // dir has unit length, so the squared length of the cross product is the squared distance
        // from the line. With dir (1,0,0) and v (3,2,0) the product is (0,0,2), giving 4 for a
        // distance of 2.
        CrossProduct(dir, v, c);
        float d = LengthSquared(c);
        if (d > best) {
            best = d;
            i2 = i;
        }
    }
    if (i2 < 0 || !((double)best > 0.0016))
        return false;
    vec3_t v;
    VectorSubtract(points[i2], points[0], v);
    CrossProduct(dir, v, normal);
    if (!UnitVector(normal, 1e-5))
        VectorClear(normal);
    // Restores the orientation given by the point order. For the square (0,0,0), (1,0,0), (1,1,0),
    // (0,1,0) the picks are i1 = 2 and i2 = 1, the raw normal is (0,0,-1), and the flip makes it
    // (0,0,1). WindingDist depends on this to make its edge planes face outwards.
    if (i2 < i1)
        VectorNegate(normal, normal);
    return true;
}

// Gives the smallest distance between two convex polygons by trying points, edges and faces
// against each other and keeping the smallest square; one root is taken at the end. If either
// winding has no points the start value remains, giving about 1e8.
float WindingDist(const winding_t* w[2])
{
    float best = 1e16f;  // squared
    auto take = [&](float d2) {
        if (d2 < best)
            best = d2;
    };

    // Point to point.
    for (int a = 0; a < w[0]->numpoints; a++)
        for (int b = 0; b < w[1]->numpoints; b++) {
            vec3_t d;
            VectorSubtract(w[0]->points[a], w[1]->points[b], d);
            take(LengthSquared(d));
        }

    // Point to edge, both ways.
    for (int side = 0; side < 2; side++) {
        const winding_t* pts = w[side];
        const winding_t* edges = w[1 - side];
        for (int q = 0; q < pts->numpoints; q++) {
            for (int e = 0; e < edges->numpoints; e++) {
                const float* p = edges->points[e];
                // The modulo closes the polygon: with 4 points, edge 3 runs from point 3 back to
                // point 0.
                const float* next = edges->points[(e + 1) % edges->numpoints];
                vec3_t dir;
                VectorSubtract(next, p, dir);
                // An edge this short has no reliable direction; its end points were already
                // measured point to point.
                if (!UsableLength(LengthD(dir)))
                    continue;
                UnitVector(dir, 0);
                vec3_t qp, np;
                VectorSubtract(pts->points[q], p, qp);
                VectorSubtract(next, p, np);
                float t = DotProduct(qp, dir);
                // t is how far along the edge the foot of the perpendicular lies. For an edge from
                // the origin to (10,0,0) and the point (4,3,0), t is 4 and the squared distance 9.
                // Feet at or beyond the ends are left to the point tests.
                if ((double)t > VIS_EPSILON && (double)t < (double)DotProduct(np, dir) - VIS_EPSILON) {
                    vec3_t foot, d;
                    VectorMA(p, t, dir, foot);
                    VectorSubtract(pts->points[q], foot, d);
                    take(LengthSquared(d));
                }
            }
        }
    }

    // Edge to edge, where the edges cross when seen along their common normal.
    for (int i = 0; i < w[0]->numpoints; i++) {
        const float* s = w[0]->points[i];
        const float* r = w[0]->points[(i + 1) % w[0]->numpoints];
        vec3_t e0;
        VectorSubtract(r, s, e0);
        for (int j = 0; j < w[1]->numpoints; j++) {
            const float* f = w[1]->points[j];
            const float* g = w[1]->points[(j + 1) % w[1]->numpoints];
            vec3_t e1, n, m0, m1;
            VectorSubtract(g, f, e1);
            CrossProduct(e0, e1, n);
            // Parallel edges have no common normal. Their smallest distance is also reached at an
            // end point, which the earlier tests cover.
            if (!UnitVector(n, 1e-5))
                continue;
            CrossProduct(n, e0, m0);
            if (!UsableLength(LengthD(m0)))
                continue;
            UnitVector(m0, 0);
            CrossProduct(e1, n, m1);
            if (!UsableLength(LengthD(m1)))
                continue;
            UnitVector(m1, 0);
            double s0 = DotProduct(s, m0), f1 = DotProduct(f, m1);
            // Each edge must have the other's ends on opposite sides when seen along n. Only one
            // order of sides is tested, because n comes from e0 x e1: m0 then points along e1 from
            // f to g, and m1 along e0 from s to r.
            if ((double)DotProduct(f, m0) < s0 - VIS_EPSILON && (double)DotProduct(g, m0) > s0 + VIS_EPSILON &&
                (double)DotProduct(s, m1) < f1 - VIS_EPSILON && (double)DotProduct(r, m1) > f1 + VIS_EPSILON) {
                vec3_t fs;
                VectorSubtract(f, s, fs);
                // n has unit length, so projecting any vector between the two lines onto it gives
                // their separation. Edges crossing at right angles at heights 0 and 5 give 5 or
                // -5, and squaring drops the sign.
                float d = DotProduct(fs, n);
                take(d * d);
            }
        }
    }

    // Point to face: the other polygon's points inside a face, and its edges
    // crossing the face.
    for (int side = 1; side >= 0; side--) {
        const winding_t* face = w[side];
        const winding_t* other = w[1 - side];
        vec3_t normal;
        if (!BestNormalFromWinding(face->points, face->numpoints, normal))
            continue;
        float dist = DotProduct(normal, face->points[0]);
        std::vector<visplane_t> edgeplanes((size_t)face->numpoints);
        for (int e = 0; e < face->numpoints; e++) {
            const float* p = face->points[e];
            const float* next = face->points[(e + 1) % face->numpoints];
            vec3_t edge;
            VectorSubtract(next, p, edge);
            visplane_t& plane = edgeplanes[(size_t)e];
            // edge x normal points out of the polygon: edge (1,0,0) with normal (0,0,1) gives
            // (0,-1,0), away from a square lying above that edge. Inside points are thus on the
            // negative side of each plane.
            CrossProduct(edge, normal, plane.normal);
            if (UnitVector(plane.normal, 1e-5)) {
                plane.dist = DotProduct(plane.normal, p);
            } else {
                // With a zero normal and distance 1 the inside test evaluates to -1 for each
                // point, so a degenerate edge does not shut points out.
                VectorClear(plane.normal);
                plane.dist = 1;
            }
        }
        auto inside = [&](const vec3_t x) {
            // Points on the border or within VIS_EPSILON of it fail, as does a NaN; the point and
            // edge tests measure the border.
            for (const visplane_t& plane : edgeplanes)
                if (!((double)(DotProduct(x, plane.normal) - plane.dist) < -VIS_EPSILON))
                    return false;
            return true;
        };
        for (int q = 0; q < other->numpoints; q++) {
            if (inside(other->points[q])) {
                float d = DotProduct(other->points[q], normal) - dist;
                take(d * d);
            }
        }
        for (int e = 0; e < other->numpoints; e++) {
            const float* q0 = other->points[e];
            const float* q1 = other->points[(e + 1) % other->numpoints];
            float d0 = DotProduct(q0, normal) - dist;
            float d1 = DotProduct(q1, normal) - dist;
            if (((double)d0 > VIS_EPSILON && (double)d1 < -VIS_EPSILON) ||
                ((double)d0 < -VIS_EPSILON && (double)d1 > VIS_EPSILON)) {
                // The ends lie on opposite sides of the plane, so the divisor cannot be 0.
                // Distances 3 and -1 give 3 / 4, a crossing three quarters along the edge.
                float frac = d0 / (d0 - d1);
                vec3_t cross;
                for (int k = 0; k < 3; k++)
                    cross[k] = q0[k] + frac * (q1[k] - q0[k]);
                // An edge passing through the face means the polygons meet, and no smaller
                // distance is possible.
                if (edgeplanes.empty() || inside(cross))
                    return 0;
            }
        }
    }
    return std::sqrt(best);
}

// Thread function working on one leaf b at a time. It takes only partners t above b, so each pair
// is decided once and by one thread. It needs the finished visbits of all portals, and the rows
// must be rebuilt afterwards to show its cuts.
void MaxDistVis(int /*threadnum*/)
{
    const double limit = (double)g_maxdistance - VIS_EPSILON;
    int b;
    while ((b = GetThreadWork()) != -1) {
        const sphere_t sb = LeafSphere((unsigned int)b);
        for (unsigned int t = (unsigned int)b + 1; t < g_portalleafs; t++) {
            if (!PairVisible((unsigned int)b, t))
                continue;
            const sphere_t st = LeafSphere(t);
            double d2 = 0;
            for (int k = 0; k < 3; k++) {
                float diff = sb.centre[k] - st.centre[k];
                d2 += (double)diff * diff;
            }
            const double d = std::sqrt(d2);
            // The least distance the two spheres allow; overlapping spheres give a negative value,
            // raised to 0 below. With centres 1000 apart and radii 100 and 200, the portals are at
            // least 700 and at most 1300 apart.
            float gap = (float)d - sb.radius - st.radius;
            if (!(gap > 0))
                gap = 0;
            bool remove;
            // The spheres settle the clear cases without touching the windings. With bounds of 700
            // and 1300, a limit of 600 removes the pair and 1400 keeps it, while 1000 needs the
            // exact distances.
            if ((double)gap >= limit) {
                remove = true;
            } else if (limit > sb.radius + d + st.radius) {
                remove = false;
            } else {
                float nearest = 1e10f;
                for (const portal_t* pb : g_leafs[b].portals) {
                    for (const portal_t* pt : g_leafs[t].portals) {
                        const winding_t* pair[2] = {pb->winding, pt->winding};
                        float h = WindingDist(pair);
                        if (h < nearest)
                            nearest = h;
                    }
                }
                // The nearest pair of portals decides: the leaves stay visible to each other if
                // any two of their portals are closer than the limit.
                remove = (double)nearest >= limit;
            }
            if (!remove)
                continue;
            // The lock only keeps writers apart. PairVisible reads without it in other threads,
            // which is why the clears are atomic as well.
            ThreadLock();
            for (portal_t* p : g_leafs[b].portals)
                ClearBitShared(p->visbits, t);
            for (portal_t* p : g_leafs[t].portals)
                ClearBitShared(p->visbits, (unsigned int)b);
            ThreadUnlock();
        }
    }
}
