// Patch triangulations: around every patch, the neighbouring patches (on
// its face and across smooth edges) in angular order, the shape of the
// sector between each pair and the outline the triangulation covers.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "messages.h"
#include "rad.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr vec_t kAngle115 = 2.007128639793479f;
constexpr vec_t kOneDegree = 0.017453292519943295f;
// The margin lets a gap of exactly half a turn, which rounding in the angle code can push slightly
// over pi, still count as at most half a turn.
constexpr vec_t kPiPlus = 3.141602653589793f;  // pi + 1e-5

// Gates the consistency checks in the geometry code. They only print messages, so results are the
// same with the switch on or off.
bool DrawLerpDebug()
{
    return g_rad.drawlerp;
}

bool Finite3(const vec_t* v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

// Signed angle from a to b about n, positive when b lies clockwise of a seen from the tip of n:
// with n = (0,0,1), going from (1,0,0) to (0,-1,0) gives +pi/2. Both atan2 arguments scale with
// the lengths of a and b, so neither has to be a unit vector.
vec_t GetAngle(const vec_t* a, const vec_t* b, const vec_t* n)
{
    vec3_t ba;
    CrossProduct(b, a, ba);
    return (vec_t)std::atan2(DotProduct(ba, n), DotProduct(a, b));
}

// The same angle as a clockwise turn from 0 to 2 pi. A direction a hair counter-clockwise of a
// therefore comes out near a full turn, not near 0, so callers that mean "almost the same
// direction" test GetAngle instead.
vec_t GetAngle2Pi(const vec_t* a, const vec_t* b, const vec_t* n)
{
    vec_t angle = GetAngle(a, b, n);
    if (angle < 0)
        angle = (vec_t)(angle + kTwoPi);
    return angle;
}

// Projects v onto the plane through the origin with unit normal n, writes the unit direction to
// out and returns the projected length. A return of 0 means no usable direction, and out is then
// zero.
vec_t GetDirection(const vec_t* v, const vec_t* n, vec_t* out)
{
    vec_t dot = DotProduct(v, n);
    vec3_t p;
    VectorMA(v, -dot, n, p);
    double len = std::sqrt((double)p[0] * p[0] + (double)p[1] * p[1] + (double)p[2] * p[2]);
    // Written as a negated comparison so that a NaN length also takes this branch; len < 1e-5
    // would let it through to the division.
    if (!(len >= 1e-5)) {
        VectorClear(out);
        return 0;
    }
    for (int k = 0; k < 3; k++)
        out[k] = (vec_t)(p[k] / len);
    return (vec_t)len;
}

// Where the ray along dir crosses the segment from left to right, as a fraction from left (0) to
// right (1). It expects left counter-clockwise and right clockwise of dir. The signed offsets h
// and k from the ray give the answer: h = -2 and k = 6 yield -2 / -8 = 0.25.
vec_t GetFrac(const vec_t* left, const vec_t* right, const vec_t* dir, const vec_t* n)
{
    vec3_t m;
    CrossProduct(dir, n, m);
    vec_t h = DotProduct(left, m);
    vec_t k = DotProduct(right, m);
    if (DrawLerpDebug()) {
        if (h > 0.04f)
            Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 1.\n");
        if (k < -0.04f)
            Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 2.\n");
    }
    // These two exits also guard the division: past them h is below -1e-5 and k above 1e-5, so h -
    // k cannot reach zero.
    if (h >= -1e-5f)
        return 0;
    if (k <= 1e-5f)
        return 1;
    vec_t frac = h / (h - k);
    return std::clamp(frac, (vec_t)0, (vec_t)1);
}

// Angular sort, pruning nearest first.
static void SortAndPrune(localtriangulation_t& lt, std::vector<localtriangulation_t::Wedge>& cand)
{
    using Wedge = localtriangulation_t::Wedge;
    const vec_t* n = lt.normal;
    // A non-finite spot or direction has no place in an ordering.
    cand.erase(std::remove_if(cand.begin(), cand.end(),
                              [](const Wedge& w) { return !Finite3(w.spot) || !Finite3(w.direction); }),
               cand.end());
    // Cleared before the early return, so an empty candidate list leaves no wedges from an earlier
    // build.
    lt.wedges.clear();
    const int count = (int)cand.size();
    if (count == 0)
        return;
    std::vector<vec_t> angle(count);
    for (int i = 0; i < count; i++) {
        // Angles are measured from the first candidate. Its own is set rather than computed,
        // because a result rounded just below zero would become a full turn.
        angle[i] = i == 0 ? 0 : GetAngle2Pi(cand[0].direction, cand[i].direction, n);
        // A NaN key would break the strict ordering std::stable_sort requires.
        if (!std::isfinite(angle[i]))
            angle[i] = 0;
    }
    if (DrawLerpDebug() && std::fabs(GetAngle(cand[0].direction, cand[0].direction, n)) > 1e-5f)
        Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 7.\n");
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return angle[a] < angle[b]; });
    std::vector<Wedge> sorted(count);
    for (int i = 0; i < count; i++)
        sorted[i] = cand[order[i]];

    // The ring of sorted wedges.
    std::vector<int> next(count), prev(count);
    // Every wedge starts present. It becomes kept when its turn comes in the nearest-first visit,
    // and a kept wedge is never removed, because both scans below stop at one.
    std::vector<char> present(count, 1), kept(count, 0);
    for (int i = 0; i < count; i++) {
        next[i] = (i + 1) % count;
        prev[i] = (i + count - 1) % count;
    }
    // Unlinks i from the ring in constant time, so next[k] and prev[k] give the closest survivor
    // on either side. That is why the scans re-read them after each removal instead of stepping on
    // from the removed index.
    auto remove = [&](int i) {
        present[i] = 0;
        next[prev[i]] = next[i];
        prev[next[i]] = prev[i];
    };
    std::vector<vec_t> dist(count);
    for (int i = 0; i < count; i++)
        dist[i] = DotProduct(sorted[i].spot, sorted[i].direction);
    std::vector<int> visit(count);
    std::iota(visit.begin(), visit.end(), 0);
    // Nearest first decides who wins: a close neighbour hides those behind it, and a wedge already
    // removed hides nothing. Equal distances keep angular order.
    std::stable_sort(visit.begin(), visit.end(), [&](int a, int b) { return dist[a] < dist[b]; });
    // Cosine and sine of 25 degrees, used to tilt the cutting line of each kept wedge.
    const vec_t c25 = 0.90630778703665f, s25 = 0.42261826174069933f;
    for (int k : visit) {
        if (!present[k])
            continue;
        kept[k] = 1;
        const Wedge& K = sorted[k];
        vec3_t side, cross, v;
        CrossProduct(K.direction, n, cross);
        UnitOrZero(cross, side);
        // side points clockwise of K, so v is K's direction turned 25 degrees counter-clockwise,
        // away from the wedges being scanned. The line through K.spot perpendicular to v then
        // slopes in towards the centre on the clockwise side, and wedges beyond it are dropped.
        for (int j = 0; j < 3; j++)
            v[j] = c25 * K.direction[j] - s25 * side[j];
        for (int y = next[k]; y != k && !kept[y]; y = next[k]) {
            vec_t a = GetAngle(K.direction, sorted[y].direction, n);
            // The signed angle catches near-duplicates on either side, including across the start
            // of the sort: a wedge at 359.5 degrees is -0.5 from one at 0. The nearer one, K,
            // stays.
            if (std::fabs(a) <= kOneDegree) {
                remove(y);
                continue;
            }
            if (a < 0)
                a = (vec_t)(a + kTwoPi);
            if (a > kPiPlus)
                break;
            // With K.spot 10 units out, the limit is 9.06 - 0.02 = 9.04. A spot 45 degrees
            // clockwise at distance 30 projects to 30 * cos(70) = 10.26 and is removed; at
            // distance 14.14 it gives 4.84, is kept, and ends the scan.
            if (DotProduct(sorted[y].spot, v) >= DotProduct(K.spot, v) - 0.02f)
                remove(y);
            else
                break;
        }
        // The mirror image for the counter-clockwise side: side now points counter-clockwise, so v
        // tilts clockwise, and the angle is taken from the scanned wedge to K.
        CrossProduct(n, K.direction, cross);
        UnitOrZero(cross, side);
        for (int j = 0; j < 3; j++)
            v[j] = c25 * K.direction[j] - s25 * side[j];
        for (int s = prev[k]; s != k && !kept[s]; s = prev[k]) {
            vec_t a = GetAngle(sorted[s].direction, K.direction, n);
            if (std::fabs(a) <= kOneDegree) {
                remove(s);
                continue;
            }
            if (a < 0)
                a = (vec_t)(a + kTwoPi);
            if (a <= kPiPlus && DotProduct(sorted[s].spot, v) >= DotProduct(K.spot, v) - 0.02f)
                remove(s);
            else
                break;
        }
    }
    for (int i = 0; i < count; i++)
        if (present[i])
            lt.wedges.push_back(sorted[i]);
}

// Classifies the sector from each wedge clockwise to the next by its opening: below 115 degrees a
// triangle, up to half a turn wide, beyond that open. The wedges must already be in angular order,
// and side_direction is set to suit the shape.
static void CalcShapes(localtriangulation_t& lt)
{
    const vec_t* n = lt.normal;
    const int m = (int)lt.wedges.size();
    double sum = 0;
    for (int i = 0; i < m; i++) {
        auto& W = lt.wedges[i];
        const auto& N = lt.wedges[(i + 1) % m];
        vec_t a = GetAngle2Pi(W.direction, N.direction, n);
        if (DrawLerpDebug() && m >= 2 && std::fabs(a) <= 0.015707963267948967f)
            Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 9.\n");
        // A lone wedge is its own successor, so its computed angle is about 0 although the sector
        // is the full circle. It has to be handled before the angle is looked at, or it would pass
        // for a triangle.
        if (m == 1) {
            sum += 6.2831855f;
            W.shape = eShapeOpen;
        } else {
            sum += a;
            if (a > kPiPlus) {
                W.shape = eShapeOpen;
            } else if (a < kAngle115) {
                W.shape = eShapeTriangle;
                VectorClear(W.side_direction);
            } else {
                W.shape = eShapeWide;
                vec3_t d;
                VectorSubtract(N.spot, W.spot, d);
                GetDirection(d, n, W.side_direction);
            }
        }
        // The direction sums two vectors, because each can vanish: the cross product is zero when
        // the wedges are exactly opposite, the difference is zero when W and N are the same wedge.
        // For gaps in between, both point the same way, from W's side towards N's.
        if (W.shape == eShapeOpen) {
            vec3_t s, c, d;
            VectorAdd(W.direction, N.direction, s);
            CrossProduct(n, s, c);
            VectorSubtract(N.direction, W.direction, d);
            VectorAdd(c, d, d);
            // GetDirection has to stay the left operand: it writes side_direction, and && would
            // skip it whenever debugging is off.
            if (GetDirection(d, n, W.side_direction) == 0 && DrawLerpDebug())
                Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 10.\n");
        }
    }
    if (DrawLerpDebug() && m > 0 && std::fabs(sum - kTwoPi) > 1e-4)
        Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 11.\n");
}

// Square halves: true when wedges i, i+1 became shapes 3 and 4.
static bool TryMakeSquare(localtriangulation_t& lt, int i)
{
    const vec_t* n = lt.normal;
    const int m = (int)lt.wedges.size();
    // With fewer than three wedges A, B and D would not be distinct.
    if (m < 3)
        return false;
    auto& A = lt.wedges[i % m];
    auto& B = lt.wedges[(i + 1) % m];
    const auto& D = lt.wedges[(i + 2) % m];
    // Accepting only plain triangles also keeps squares from overlapping, since both halves change
    // shape on success.
    if (A.shape != eShapeTriangle || B.shape != eShapeTriangle)
        return false;
    // The quadrilateral runs centre, A, B, D, with B opposite the centre. Its angle at the centre
    // is limited here and its angle at B further down. Spots (0,10), (10,10), (10,0) with n up
    // give 90 degrees for both and pass.
    if (!(GetAngle2Pi(A.direction, D.direction, n) < kAngle115))
        return false;
    vec3_t d1, d2, v;
    VectorSubtract(A.spot, B.spot, v);
    if (GetDirection(v, n, d1) == 0)
        return false;
    VectorSubtract(D.spot, B.spot, v);
    if (GetDirection(v, n, d2) == 0)
        return false;
    if (!(GetAngle2Pi(d2, d1, n) < kAngle115))
        return false;
    A.shape = eShapeSquareFirst;
    // Both side directions run clockwise along the outer edge: A's from A to B, which is d1
    // reversed, and B's from B to D.
    VectorNegate(d1, A.side_direction);
    B.shape = eShapeSquareSecond;
    VectorCopy(d2, B.side_direction);
    return true;
}

// Pairs adjacent triangles into squares, nearest wedge first, so where two squares would compete
// for a sector the one at the closer wedge is formed.
static void MakeSquares(localtriangulation_t& lt)
{
    const int m = (int)lt.wedges.size();
    if (m <= 2)
        return;
    std::vector<vec_t> dist(m);
    for (int i = 0; i < m; i++)
        dist[i] = DotProduct(lt.wedges[i].spot, lt.wedges[i].direction);
    std::vector<int> visit(m);
    std::iota(visit.begin(), visit.end(), 0);
    std::stable_sort(visit.begin(), visit.end(), [&](int a, int b) { return dist[a] < dist[b]; });
    for (int i : visit) {
        // Wedge i is tried as the first outer corner and then as the last one (i - 2, i - 1, i),
        // never here as the corner opposite the centre.
        TryMakeSquare(lt, i);
        TryMakeSquare(lt, (i + m - 2) % m);
    }
}

// Fills lt.wedges from the candidates; lt.normal must be set. The order is fixed: shapes depend on
// which wedges survive as neighbours, and squares are made out of sectors already marked as
// triangles. The list is taken by value because pruning erases from it.
void BuildWedges(localtriangulation_t& lt, std::vector<localtriangulation_t::Wedge> candidates)
{
    SortAndPrune(lt, candidates);
    CalcShapes(lt);
    MakeSquares(lt);
}

static void BuildHullPoints(localtriangulation_t& lt);

// Needs the final wedges. Hull spots are offsets from the centre, so reach is the distance of the
// farthest outline point, and 0 for an empty hull.
void BuildHull(localtriangulation_t& lt)
{
    BuildHullPoints(lt);
    lt.reach = 0;
    for (const auto& h : lt.hull)
        lt.reach = std::max(lt.reach, VectorLength(h.spot));
}

static void BuildHullPoints(localtriangulation_t& lt)
{
    using HullPoint = localtriangulation_t::HullPoint;
    const vec_t* n = lt.normal;
    lt.hull.clear();
    std::vector<HullPoint> corners;
    if (lt.winding) {
        for (unsigned p = 0; p < lt.winding->m_NumPoints; p++) {
            HullPoint c;
            vec3_t d;
            VectorSubtract(lt.winding->m_Points[p], lt.center, d);
            vec_t dot = DotProduct(d, n);
            VectorMA(d, -dot, n, c.spot);
            // A corner on top of the centre has no angle to sort by. Infinite coordinates pass the
            // length test, hence the separate finite check.
            if (GetDirection(c.spot, n, c.direction) == 0 || !Finite3(c.spot))
                continue;
            corners.push_back(c);
        }
    }
    const int m = (int)lt.wedges.size();
    // Without neighbours the outline is the patch's own winding, put in angular order starting
    // from its first corner.
    if (m == 0) {
        const int count = (int)corners.size();
        std::vector<vec_t> angle(count, 0);
        for (int i = 1; i < count; i++)
            angle[i] = GetAngle2Pi(corners[0].direction, corners[i].direction, n);
        std::vector<int> order(count);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return angle[a] < angle[b]; });
        for (int i = 0; i < count; i++) {
            if (order[i] != i && DrawLerpDebug())
                Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 8.\n");
            lt.hull.push_back(corners[order[i]]);
        }
        return;
    }
    struct ChainPoint {
        HullPoint point;
        vec_t angle;
    };
    std::vector<ChainPoint> chain;
    for (int i = 0; i < m; i++) {
        const auto& W = lt.wedges[i];
        const auto& N = lt.wedges[(i + 1) % m];
        // A lone wedge spans the whole circle; the angle to itself would be 0 and leave no room
        // for any corner.
        vec_t limit = m == 1 ? (vec_t)kTwoPi : GetAngle2Pi(W.direction, N.direction, n);
        chain.clear();
        ChainPoint first;
        VectorCopy(W.spot, first.point.spot);
        VectorCopy(W.direction, first.point.direction);
        first.angle = 0;
        chain.push_back(first);
        const size_t firstcorner = chain.size();
        for (const HullPoint& c : corners) {
            vec_t a = GetAngle2Pi(W.direction, c.direction, n);
            // Corners in line with either bounding wedge are left out, so the wedge's own spot
            // stands for that direction.
            if (a >= 1e-5f && a <= limit - 1e-5f)
                chain.push_back({c, a});
        }
        std::stable_sort(chain.begin() + firstcorner, chain.end(),
                         [](const ChainPoint& a, const ChainPoint& b) { return a.angle < b.angle; });
        ChainPoint last;
        VectorCopy(N.spot, last.point.spot);
        VectorCopy(N.direction, last.point.direction);
        last.angle = limit;
        chain.push_back(last);
        // Keep only the outward points.
        size_t r = 1;
        // Drops each middle point that does not stick out past the chord between its neighbours.
        // The first and last entries are the wedge spots and are never candidates, so the outline
        // passes through every wedge.
        while (r + 1 < chain.size()) {
            const ChainPoint& L = chain[r - 1];
            const ChainPoint& R = chain[r];
            const ChainPoint& Q = chain[r + 1];
            bool inside = false;
            // Over more than half a turn the chord passes on the far side of the centre and says
            // nothing about R, so R stays.
            if (Q.angle - L.angle <= kPiPlus) {
                // f locates where R's ray crosses the chord, and the weighted sum is the chord's
                // distance along that ray. If the chord is at 12 and R at 10, R is inside and
                // goes.
                vec_t f = GetFrac(L.point.spot, Q.point.spot, R.point.direction, n);
                inside = f * DotProduct(Q.point.spot, R.point.direction) +
                             (1 - f) * DotProduct(L.point.spot, R.point.direction) + 1e-5f >=
                         DotProduct(R.point.spot, R.point.direction);
            }
            if (inside) {
                chain.erase(chain.begin() + r);
                // The point before now has a new right-hand neighbour and may have fallen inside,
                // so it is tested again.
                if (r > 1)
                    r--;
            } else {
                r++;
            }
        }
        // The last entry is skipped, as it opens the next sector's chain; each wedge spot is thus
        // stored once.
        for (size_t k = 0; k + 1 < chain.size(); k++)
            lt.hull.push_back(chain[k].point);
    }
}

// ---------------------------------------------------------------------------
// Per face: neighbours, walls and one local triangulation per patch.

// The point unfolded into lt's plane across a bend: its in-plane offset
// from the centre, stretched to the length of the way over the crease.
// False (out zero) when the face is not one of lt's faces.
static bool CalcAdaptedSpot(const localtriangulation_t& lt, const vec_t* point, int facenum, vec_t* out)
{
    if (!lt.faces || std::find(lt.faces->begin(), lt.faces->end(), facenum) == lt.faces->end()) {
        VectorClear(out);
        return false;
    }
    vec3_t m;
    GetPhongNormal(facenum, point, m);
    AdaptSpot(lt, point, m, out);
    return true;
}

void AdaptSpot(const localtriangulation_t& lt, const vec_t* point, const vec_t* m, vec_t* out)
{
    const vec_t* n = lt.normal;
    vec3_t d, spot;
    VectorSubtract(point, lt.center, d);
    const vec_t dn = DotProduct(d, n);
    VectorMA(d, -dn, n, spot);
    vec_t o = 0;
    const vec_t sm = DotProduct(spot, m);
    // o is the fraction along spot at which the centre's plane meets the plane through point with
    // normal m. When spot is nearly parallel to that plane, as for a coplanar neighbour, the
    // quotient is unusable and o stays 0, which makes the path the straight line to point.
    if (std::fabs(sm) > 0.04f)
        o = std::clamp(DotProduct(d, m) / sm, (vec_t)0, (vec_t)1);
    const vec_t w = VectorLength(spot);
    VectorCopy(spot, out);
    // Too short to scale: D / w would blow up a tiny offset.
    if (w <= 0.04f)
        return;
    vec3_t crease, rest;
    VectorScale(spot, o, crease);
    VectorSubtract(d, crease, rest);
    // Centre to crease plus crease to point. For d = (16,0,8), n = (0,0,1) and m = (-0.8,0,0.6), o
    // is -8 / -12.8 = 0.625, the crease is 10 away and the rest (6,0,8) is 10 long, so the spot
    // moves from 16 out to 20.
    const vec_t D = VectorLength(crease) + VectorLength(rest);
    if (std::fabs(D - w) > 0.04f)
        VectorScale(spot, D / w, out);
}

namespace {

const dplane_t* FacePlane(int facenum)
{
    return getPlaneFromFaceNumber((unsigned)facenum);
}

void AddUnique(std::vector<int>& list, int value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// Adds the faces across smooth edges first, then those listed at the ends of these edges. Faces
// turned more than a right angle from n are skipped. The caller has already put the face itself in
// the list, so AddUnique keeps it from appearing twice.
void FindNeighbours(facetriangulation_t& ft, const vec_t* n)
{
    const dface_t& f = g_dfaces[ft.facenum];
    if (g_edgeshare.empty())
        return;
    for (int i = 0; i < f.numedges; i++) {
        const int se = g_dsurfedges[f.firstedge + i];
        const edgeinfo_t& es = g_edgeshare[se >= 0 ? se : -se];
        if (!es.smoothed)
            continue;
        const dface_t* other = se > 0 ? es.side_face[1] : es.side_face[0];
        if (!other)
            continue;
        const int othernum = (int)(other - g_dfaces);
        if (DotProduct(FacePlane(othernum)->normal, n) < -1e-5f)
            continue;
        AddUnique(ft.neighbours, othernum);
    }
    for (int i = 0; i < f.numedges; i++) {
        const int se = g_dsurfedges[f.firstedge + i];
        const edgeinfo_t& es = g_edgeshare[se >= 0 ? se : -se];
        if (!es.smoothed)
            continue;
        for (int k = 0; k < 2; k++)
            for (int othernum : es.end_faces[k])
                if (othernum >= 0 && othernum < g_numfaces &&
                    DotProduct(FacePlane(othernum)->normal, n) >= -1e-5f)
                    AddUnique(ft.neighbours, othernum);
    }
}

// Collects the edges of the listed faces that light must not be blended across, meaning those not
// smoothed, or all of them when there is no edge data. Must follow FindNeighbours, whose list it
// walks.
void FindWalls(facetriangulation_t& ft, const vec_t* n)
{
    const vec_t* offset = g_face_offset[ft.facenum];
    for (int g : ft.neighbours) {
        if (!(DotProduct(FacePlane(g)->normal, n) > 0.1f))
            continue;
        const dface_t& face = g_dfaces[g];
        for (int i = 0; i < face.numedges; i++) {
            const int se = g_dsurfedges[face.firstedge + i];
            const int e = se >= 0 ? se : -se;
            if (!g_edgeshare.empty() && g_edgeshare[e].smoothed)
                continue;
            facetriangulation_t::Wall wall;
            VectorAdd(g_dvertexes[g_dedges[e].v[0]].point, offset, wall.ends[0]);
            VectorAdd(g_dvertexes[g_dedges[e].v[1]].point, offset, wall.ends[1]);
            vec3_t v;
            VectorSubtract(wall.ends[1], wall.ends[0], v);
            // An edge running along n projects to a point in the plane and cannot act as a wall.
            if (GetDirection(v, n, wall.direction) == 0)
                continue;
            CrossProduct(wall.direction, n, v);
            UnitOrZero(v, wall.normal);
            ft.walls.push_back(wall);
        }
    }
}

// Tests the path between two points against a wall in the plane of the face: signed distances a
// and b from the wall's line first, then positions along it.
bool WallBlocks(const facetriangulation_t::Wall& wall, const vec_t* from, const vec_t* to)
{
    const vec_t w0 = DotProduct(wall.ends[0], wall.normal);
    const vec_t a = DotProduct(from, wall.normal) - w0;
    const vec_t b = DotProduct(to, wall.normal) - w0;
    if ((a > 0.04f && b > 0.04f) || (a < -0.04f && b < -0.04f))
        return false;
    const vec_t e0 = DotProduct(wall.ends[0], wall.direction);
    const vec_t e1 = DotProduct(wall.ends[1], wall.direction);
    const vec_t p0 = DotProduct(from, wall.direction);
    const vec_t p1 = DotProduct(to, wall.direction);
    // Both ends lie practically on the wall's line, where a crossing point would be ill-defined.
    // The path blocks if its extent overlaps the wall's, with 0.04 of slack.
    if (std::fabs(a) <= 0.08f && std::fabs(b) <= 0.08f) {
        const vec_t lo = std::min(p0, p1), hi = std::max(p0, p1);
        return std::min(e1, hi) - std::max(e0, lo) >= -0.04f;
    }
    vec_t t = a - b != 0 ? a / (a - b) : 0;
    // Needed when one end is within tolerance on the same side as the other: a = 0.03 and b = 1
    // give a slightly negative t, which becomes the start of the path.
    t = std::clamp(t, (vec_t)0, (vec_t)1);
    const vec_t c = t * (p1 - p0) + p0;
    // c is the crossing position: a = 3, b = -1, p0 = 0, p1 = 8 give t = 0.75 and c = 6. The test
    // passes for c between e0 and e1, or up to 0.04 past either end.
    return std::min(e1, c) - std::max(e0, c) >= -0.04f;
}

vec_t Radius(const Winding& w, const vec_t* from)
{
    vec_t r = 0;
    for (unsigned i = 0; i < w.m_NumPoints; i++) {
        vec3_t d;
        VectorSubtract(w.m_Points[i], from, d);
        r = std::max(r, VectorLength(d));
    }
    return r;
}

// Gathers the patches of the listed faces that may become wedges of lt. It reads lt's winding,
// plane, centre and face list, so these must be set beforehand.
void CollectCandidates(const facetriangulation_t& ft, const localtriangulation_t& lt,
                       std::vector<localtriangulation_t::Wedge>& cand)
{
    const vec_t* n = lt.normal;
    const vec_t r = Radius(*lt.winding, lt.center);
    for (int g : ft.neighbours) {
        const vec_t* ng = FacePlane(g)->normal;
        for (const patch_s* P = g_face_patches[g]; P; P = P->next) {
            const int patchnum = (int)(P - g_patches);
            vec3_t pos;
            for (int k = 0; k < 3; k++)
                pos[k] = (vec_t)((double)P->origin[k] - 0.5 * ng[k]);
            if (patchnum == lt.patchnum || point_in_winding(*lt.winding, lt.plane, pos, 0))
                continue;
            // Walls are tested only towards other faces; patches of the same face are never cut
            // off by one.
            if (g != ft.facenum) {
                bool blocked = false;
                for (const auto& wall : ft.walls)
                    if (WallBlocks(wall, lt.center, pos)) {
                        blocked = true;
                        break;
                    }
                if (blocked)
                    continue;
            }
            vec3_t d;
            VectorSubtract(pos, lt.center, d);
            // Limits the reach to patches close by. Two 64-unit squares, measured from their
            // middles, have radii of 45.25, so the limit is 126.7: the adjacent square at 64 and
            // the diagonal one at 90.5 pass, the next but one at 128 does not.
            if (VectorLength(d) > 1.4f * (r + Radius(*P->winding, pos)))
                continue;
            localtriangulation_t::Wedge w = {};
            w.patchnum = patchnum;
            if (!CalcAdaptedSpot(lt, pos, g, w.spot))
                continue;
            // So near the centre the direction is too unstable to sort by.
            if (GetDirection(w.spot, n, w.direction) <= 0.08f)
                continue;
            cand.push_back(w);
        }
    }
}

}  // namespace

// Makes one empty slot per face. CreateTriangulations indexes with at(), which throws unless this
// has run for the current face count.
void PrepareTriangulations(triangulations_t& out)
{
    out.faces.clear();
    out.faces.resize((size_t)std::max(g_numfaces, 0));
}

// Builds the slot of one face, replacing what it held. Neighbours and walls come first because
// every patch's candidate search reads them; then each patch gets its wedges and, from those, its
// hull.
void CreateTriangulations(triangulations_t& out, int facenum)
{
    out.faces.at((size_t)facenum) = std::make_unique<facetriangulation_t>();
    facetriangulation_t* ft = out.faces[(size_t)facenum].get();
    ft->facenum = facenum;
    ft->neighbours.push_back(facenum);
    const dplane_t* plane = FacePlane(facenum);
    const vec_t* n = plane->normal;
    FindNeighbours(*ft, n);
    FindWalls(*ft, n);
    const vec_t* offset = g_face_offset[facenum];
    int count = 0;
    for (const patch_s* p = g_face_patches[facenum]; p; p = p->next)
        count++;
    // Counted beforehand so that the list is allocated once at its exact size.
    ft->locals.reserve(count);
    std::vector<localtriangulation_t::Wedge> cand;
    for (const patch_s* p = g_face_patches[facenum]; p; p = p->next) {
        ft->locals.emplace_back();
        localtriangulation_t& lt = ft->locals.back();
        lt.plane = *plane;
        lt.plane.dist += DotProduct(offset, plane->normal);
        lt.winding = p->winding;
        VectorCopy(plane->normal, lt.normal);
        lt.patchnum = (int)(p - g_patches);
        // Points at the vector inside the heap-allocated face record, so it stays valid when the
        // vector's storage is reallocated below, and only as long as that record lives.
        lt.faces = &ft->neighbours;
        for (int k = 0; k < 3; k++)
            lt.center[k] = (vec_t)((double)p->origin[k] - 0.5 * n[k]);
        const vec_t above = DotProduct(lt.center, n) - lt.plane.dist;
        // Puts the centre exactly on the shifted plane before the winding tests, which take points
        // in that plane.
        VectorMA(lt.center, -above, n, lt.center);
        if (!point_in_winding_noedge(*lt.winding, lt.plane, lt.center, 0.8f))
            snap_to_winding_noedge(*lt.winding, lt.plane, lt.center, 0.8f, 3.2f);
        cand.clear();
        // With interpolation off there are no candidates, so the patch has no wedges and its hull
        // is its own winding.
        if (g_rad.lerp_enabled)
            CollectCandidates(*ft, lt, cand);
        BuildWedges(lt, cand);
        BuildHull(lt);
        // Kept until the patch light is added: no spare room.
        lt.wedges.shrink_to_fit();
        lt.hull.shrink_to_fit();
    }
    ft->neighbours.shrink_to_fit();
    ft->walls.shrink_to_fit();
    // Each patch once, in the order first met.
    std::unordered_set<int> seen;
    auto use = [&](int patchnum) {
        if (seen.insert(patchnum).second)
            ft->used_patches.push_back(patchnum);
    };
    for (const localtriangulation_t& lt : ft->locals) {
        use(lt.patchnum);
        for (const auto& w : lt.wedges)
            use(w.patchnum);
    }
    ft->used_patches.shrink_to_fit();
}

void FreeTriangulations(triangulations_t& t)
{
    // Swapping with an empty temporary also gives back the slot array, which clear() would keep
    // allocated.
    std::vector<std::unique_ptr<facetriangulation_t>>().swap(t.faces);
}

size_t TriangulationBytes(const triangulations_t& t)
{
    size_t bytes = 0;
    for (const std::unique_ptr<facetriangulation_t>& entry : t.faces) {
        const facetriangulation_t* ft = entry.get();
        if (!ft)
            continue;
        // Capacities rather than sizes, since these are what is actually allocated.
        bytes += sizeof *ft + ft->neighbours.capacity() * sizeof(int) +
                 ft->walls.capacity() * sizeof(facetriangulation_t::Wall) +
                 ft->locals.capacity() * sizeof(localtriangulation_t) + ft->used_patches.capacity() * sizeof(int);
        for (const localtriangulation_t& lt : ft->locals)
            bytes += lt.wedges.capacity() * sizeof(localtriangulation_t::Wedge) +
                     lt.hull.capacity() * sizeof(localtriangulation_t::HullPoint);
    }
    return bytes;
}

// Hands out a pointer into the face's own list: the caller must not free it, and it dies when the
// face is rebuilt or freed. A face without triangulation yields 0 and null.
void GetTriangulationPatches(const triangulations_t& t, int facenum, int* numpatches, const int** patches)
{
    const facetriangulation_t* ft = t.Face(facenum);
    *numpatches = ft ? (int)ft->used_patches.size() : 0;
    *patches = ft ? ft->used_patches.data() : nullptr;
}

// Normalises v without projecting it. A vector shorter than 1e-5, or one with a NaN component,
// gives zero instead of a division by almost nothing.
void UnitOrZero(const vec_t* v, vec_t* out)
{
    double len = std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
    if (!(len >= 1e-5)) {
        VectorClear(out);
        return;
    }
    for (int k = 0; k < 3; k++)
        out[k] = (vec_t)(v[k] / len);
}
