// Geometry shared by the lighting stages: points against a convex polygon
// in its plane, moving points onto or into a polygon or to a height over a
// plane, the cosine-weighted solid angle of a polygon seen from a point,
// and the substitute origin of an emitting patch partly behind a receiver.
#include <cmath>
#include <new>
#include <vector>

#include "assume.h"
#include "messages.h"
#include "rad.h"
#include "winding.h"

// Answers plane and polygon questions for the light gathering code by working with one inward
// normal per polygon edge, left unnormalised so that its length scales every signed distance. The
// inside tests, the snapping and the inset search share that normal, so polygon corners must run
// clockwise seen from the side the plane normal points to. The sight area instead builds planes
// through the receiver and each edge, and sums the directions of a table that pass between them.
// Those tables are shared state and must be filled before a sight area is asked for, or the area
// comes out as 0.
int g_numskynormals[SKYLEVELMAX + 1];
// Row j of a level pairs with entry j of g_skynormalsizes at the same level, and g_numskynormals
// bounds both. SightArea takes a null level as no light.
vec3_t* g_skynormals[SKYLEVELMAX + 1];
vec_t* g_skynormalsizes[SKYLEVELMAX + 1];

// The in-plane normal of edge k, pointing into the polygon.
static inline void EdgeNormal(const Winding& w, const dplane_t& plane, uint32_t k, vec3_t out)
{
    // The modulo closes the polygon: the last corner pairs with corner 0.
    const vec_t* p = w.m_Points[k];
    const vec_t* q = w.m_Points[(k + 1) % w.m_NumPoints];
    vec3_t delta;
    VectorSubtract(q, p, delta);
    CrossProduct(delta, plane.normal, out);
}

// A point up to epsilon outside an edge still counts as inside. A polygon without corners accepts
// every point.
bool point_in_winding(const Winding& w, const dplane_t& plane, const vec_t* point, vec_t epsilon)
{
    for (uint32_t k = 0; k < w.m_NumPoints; k++) {
        vec3_t e, delta;
        EdgeNormal(w, plane, k, e);
        VectorSubtract(point, w.m_Points[k], delta);
        const vec_t d = DotProduct(delta, e);
        // d is the distance times the edge normal's length, so both sides are compared squared,
        // without a root. With an edge normal of length 10, epsilon 0.5 and a point 0.4 outside, d
        // is -4 and 16 > 25 fails, so the point passes.
        if (d < 0 && (epsilon == 0 || d * d > DotProduct(e, e) * epsilon * epsilon))
            return false;
    }
    return true;
}

// The point must lie more than width inside each edge; exactly width is refused. A zero-length
// edge gives 0 >= 0 and so refuses every point, whereas point_in_winding ignores such an edge.
bool point_in_winding_noedge(const Winding& w, const dplane_t& plane, const vec_t* point, vec_t width)
{
    for (uint32_t k = 0; k < w.m_NumPoints; k++) {
        vec3_t e, delta;
        EdgeNormal(w, plane, k, e);
        VectorSubtract(point, w.m_Points[k], delta);
        const vec_t d = DotProduct(delta, e);
        if (d < 0 || DotProduct(e, e) * width * width >= d * d)
            return false;
    }
    return true;
}

// Moves the point only within the plane's directions, so its height over the plane stays. An
// inside point is left as it is.
void snap_to_winding(const Winding& w, const dplane_t& plane, vec_t* point)
{
    const vec_t* N = plane.normal;
    bool outside = false;
    for (uint32_t k = 0; k < w.m_NumPoints; k++) {
        const vec_t* p = w.m_Points[k];
        const vec_t* q = w.m_Points[(k + 1) % w.m_NumPoints];
        vec3_t e, delta;
        EdgeNormal(w, plane, k, e);
        VectorSubtract(point, p, delta);
        const vec_t d = DotProduct(delta, e);
        if (d >= 0)
            continue;
        outside = true;
        vec3_t dir;
        // N x e runs along the edge from p to q, so the test below asks whether the foot of the
        // perpendicular falls between the two corners.
        CrossProduct(N, e, dir);
        const vec_t x = DotProduct(point, dir);
        if (DotProduct(p, dir) < x && x < DotProduct(q, dir)) {
            // Dividing by the squared length undoes the scale in both d and e. For an edge normal
            // of length 10 and a point 3 outside, d is -30, scale is 0.3 and the move is 3, onto
            // the edge.
            const vec_t scale = -d / DotProduct(e, e);
            VectorMA(point, scale, e, point);
            return;
        }
    }
    if (!outside || w.m_NumPoints == 0)
        return;
    // Beside no edge: the nearest corner, at the point's own height.
    const vec_t nn = DotProduct(N, N);
    int bestj = -1;
    vec_t bestd = 0;
    vec3_t bestp = {0, 0, 0};
    for (uint32_t j = 0; j < w.m_NumPoints; j++) {
        vec3_t delta, inplane;
        VectorSubtract(w.m_Points[j], point, delta);
        // The corner's height relative to the point is taken out, so corners compete by in-plane
        // distance alone. On a tie the first one stays.
        const vec_t h = DotProduct(delta, N) / nn;
        VectorMA(delta, -h, N, inplane);
        const vec_t d2 = DotProduct(inplane, inplane);
        if (bestj < 0 || d2 < bestd) {
            bestj = (int)j;
            bestd = d2;
            VectorMA(w.m_Points[j], -h, N, bestp);
        }
    }
    VectorCopy(bestp, point);
}

// Snaps the point onto the polygon, then looks for the widest inset, up to width, that it can
// reach by moving at most maxmove. Returns the inset reached; 0 means that none worked and the
// point stays where the first snap put it.
vec_t snap_to_winding_noedge(const Winding& w, const dplane_t& plane, vec_t* point, vec_t width, vec_t maxmove)
{
    snap_to_winding(w, plane, point);
    std::vector<dplane_t> edgeplanes;
    try {
        edgeplanes.reserve(w.m_NumPoints);
    } catch (const std::bad_alloc&) {
        kzassume(false, assume_NoMemory);
    }
    for (uint32_t k = 0; k < w.m_NumPoints; k++) {
        vec3_t e;
        EdgeNormal(w, plane, k, e);
        // Unit normals make the plane distances true lengths, so adding w_try moves a plane inward
        // by exactly that much. Edges too short to have a direction give no plane.
        const vec_t len = VectorNormalize(e);
        if (len < 1e-5)
            continue;
        dplane_t ep = {};
        VectorCopy(e, ep.normal);
        ep.dist = DotProduct(e, w.m_Points[k]);
        edgeplanes.push_back(ep);
    }
    vec3_t start, best;
    // maxmove is measured from this snapped position, not from the point the caller passed in.
    VectorCopy(point, start);
    VectorCopy(point, best);
    vec_t w_try = width;
    vec_t found = 0;
    // Bisection in five tries. With width 1 the first try is 1; if it fails the next is 0.5, then
    // 0.25 or 0.75, down to steps of 1/16. A success raises the next try and a failure lowers it.
    for (int t = 1; t <= 5; t++) {
        // Clipping changes the winding, so each try starts from a fresh copy.
        Winding inset(w);
        bool ok = true;
        for (const dplane_t& ep : edgeplanes) {
            if (!inset.Clip(ep.normal, ep.dist + w_try, false, 0.04f) || inset.m_NumPoints == 0) {
                ok = false;
                break;
            }
        }
        if (ok) {
            vec3_t snapped, delta;
            VectorCopy(start, snapped);
            snap_to_winding(inset, plane, snapped);
            VectorSubtract(snapped, start, delta);
            if (VectorLength(delta) <= maxmove + 0.04) {
                VectorCopy(snapped, best);
                found = w_try;
                // The full width cannot be bettered, so the search ends here.
                if (t == 1) {
                    VectorCopy(best, point);
                    return width;
                }
                w_try += width * std::pow(0.5f, (float)t);
                continue;
            }
        }
        w_try -= width * std::pow(0.5f, (float)t);
    }
    VectorCopy(best, point);
    return found;
}

// Needs a unit normal. A point 5 above the plane with offset 2 moves by -3 along the normal.
void SnapToPlane(const dplane_t* plane, vec_t* point, vec_t offset)
{
    const vec_t dist = DotProduct(plane->normal, point) - plane->dist;
    VectorMA(point, offset - dist, plane->normal, point);
}

// The normals of the planes through the point and each polygon edge;
// false when one is degenerate.
static bool EdgePlaneNormals(const vec_t* point, const Winding& w, std::array<vec_t, 3>* normals)
{
    for (uint32_t k = 0; k < w.m_NumPoints; k++) {
        vec3_t a, b, n;
        VectorSubtract(w.m_Points[k], point, a);
        VectorSubtract(w.m_Points[(k + 1) % w.m_NumPoints], point, b);
        CrossProduct(a, b, n);
        // A tiny length means the point lies on the line of the edge, or the edge has no length.
        // Written as a negation, the test also catches NaN.
        if (!(VectorNormalize(n) >= 1e-5))
            return false;
        VectorCopy(n, normals[k]);
    }
    return true;
}

// The sum of both sight-area forms; cone false leaves the emitter normal
// and cone cosines unread.
static vec_t SightArea(const vec_t* receiver_origin, const vec_t* receiver_normal, const Winding* emitter,
                       int skylevel, vec_t lighting_power, vec_t lighting_scale, bool cone, const vec_t* emitter_normal,
                       vec_t cos_inner, vec_t cos_outer)
{
    // One normal per edge of the emitter: in place for the usual polygons.
    std::array<vec_t, 3> inplace[32];
    std::vector<std::array<vec_t, 3>> heap;
    std::array<vec_t, 3>* normals = inplace;
    const uint32_t numnormals = emitter->m_NumPoints;
    if (numnormals > 32) {
        try {
            heap.resize(numnormals);
        } catch (const std::bad_alloc&) {
            kzassume(false, assume_NoMemory);
        }
        normals = heap.data();
    }
    if (!EdgePlaneNormals(receiver_origin, *emitter, normals))
        return 0;
    if (skylevel < 0 || skylevel > SKYLEVELMAX || !g_skynormals[skylevel])
        return 0;
    // Summed in double, so that many small terms are not lost against a growing total.
    double sum = 0;
    const int count = g_numskynormals[skylevel];
    const vec3_t* dirs = g_skynormals[skylevel];
    const vec_t* sizes = g_skynormalsizes[skylevel];
    for (int i = 0; i < count; i++) {
        const vec_t* v = dirs[i];
        const vec_t c = DotProduct(v, receiver_normal);
        if (c <= 0)
            continue;
        bool through = true;
        // Seen from the point, clockwise corners make the normals lean inward, so a direction
        // crosses the polygon when every product is positive. A direction exactly on an edge plane
        // is not counted.
        for (const std::array<vec_t, 3>* g = normals; g != normals + numnormals; ++g)
            if (DotProduct(*g, v) <= 0) {
                through = false;
                break;
            }
        if (!through)
            continue;
        vec_t term = lighting_power == 1 ? c : std::pow(c, lighting_power);
        // Full light inside the inner cone, none outside the outer one, linear between: cosines
        // 0.8 and 0.6 with g at 0.7 give a factor of 0.5. When both cosines are equal, no g that
        // passes the first test reaches the division.
        if (cone) {
            const vec_t g = -DotProduct(v, emitter_normal);
            if (g <= cos_outer + 1e-5)
                continue;
            if (g < cos_inner)
                term *= (g - cos_outer) / (cos_inner - cos_outer);
        }
        sum += term * sizes[i];
    }
    // The sizes are taken as fractions of the whole sphere, so 4 pi turns the sum into a solid
    // angle.
    return (vec_t)(sum * 4 * Q_PI * lighting_scale);
}

// The result covers the whole polygon; SurfaceLightValue divides it by the patch area before
// blending it with its distance-based value.
vec_t CalcSightArea(const vec_t* receiver_origin, const vec_t* receiver_normal, const Winding* emitter_winding,
                    int skylevel, vec_t lighting_power, vec_t lighting_scale)
{
    return SightArea(receiver_origin, receiver_normal, emitter_winding, skylevel, lighting_power, lighting_scale, false,
                     nullptr, 0, 0);
}

vec_t CalcSightArea_SpotLight(const vec_t* receiver_origin, const vec_t* receiver_normal,
                              const Winding* emitter_winding, const vec_t* emitter_normal, vec_t emitter_stopdot,
                              vec_t emitter_stopdot2, int skylevel, vec_t lighting_power, vec_t lighting_scale)
{
    return SightArea(receiver_origin, receiver_normal, emitter_winding, skylevel, lighting_power, lighting_scale, true,
                     emitter_normal, emitter_stopdot, emitter_stopdot2);
}

// The receiver's plane may cut the patch, leaving its own origin behind the receiver. The origin
// is then replaced by a point over the part in front, which SurfaceLightValue passes on as the end
// of the trace.
void GetAlternateOrigin(const vec_t* pos, const vec_t* normal, const patch_s* patch, vec_t (&origin)[3])
{
    const Winding& w = *patch->winding;
    const dplane_t* faceplane = getPlaneFromFaceNumber(patch->facenum);
    const vec_t* faceoffset = g_face_offset[patch->facenum];
    const vec_t dist = DotProduct(normal, pos);
    // Set first, so each early return and a failed search leave the patch's own origin.
    VectorCopy(patch->origin, origin);
    if (w.WindingOnPlaneSide(normal, dist, 0.04f) != SIDE_CROSS)
        return;
    Winding clipped(w);
    if (!clipped.Clip(normal, dist, false, 0.04f) || clipped.m_NumPoints == 0)
        return;
    vec3_t center, point;
    clipped.getCenter(center);
    VectorMA(center, 0.5f, faceplane->normal, point);
    if (HuntForWorld(point, faceoffset, faceplane, 2, 1, 0.5f)) {
        VectorCopy(point, origin);
        return;
    }
    bool found = false;
    vec_t bestdist = 0;
    vec3_t best = {0, 0, 0};
    // The centre found no place, so each edge offers the centroid of the triangle it forms with
    // the centre, lifted 0.5 off the face. Of those HuntForWorld accepts, the one nearest the
    // centre wins.
    for (uint32_t k = 0; k < clipped.m_NumPoints; k++) {
        const vec_t* p = clipped.m_Points[k];
        const vec_t* q = clipped.m_Points[(k + 1) % clipped.m_NumPoints];
        for (int i = 0; i < 3; i++)
            point[i] = (p[i] + q[i] + center[i]) / 3 + 0.5f * faceplane->normal[i];
        if (!HuntForWorld(point, faceoffset, faceplane, 1, 0, 0.5f))
            continue;
        vec3_t delta;
        VectorSubtract(point, center, delta);
        const vec_t d = VectorLength(delta);
        if (!found || d < bestdist) {
            found = true;
            bestdist = d;
            VectorCopy(point, best);
        }
    }
    if (found)
        VectorCopy(best, origin);
}
