// Winding: construction, queries and splitting of convex polygons.
#include "winding.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "bspfile.h"
#include "messages.h"

// Stores convex polygons as point lists, inside the object while small and in an owned heap block
// beyond that, and measures, classifies and cuts them by planes. A cut first sorts the points into
// front, back and on-plane; a polygon without points on both sides is settled from those counts,
// otherwise its outline is walked once into two buffers. Colinear points are then dropped, which
// can empty a part. The cutting forms differ in who owns the results, which limits they enforce
// and where a polygon lying in the plane goes.
inline namespace KZ_PRECISION {

namespace {

// Half side of the square made from a plane (kept local so that a tool's
// own BOGUS_RANGE cannot change it).
constexpr vec_t kSquareHalfSide = (vec_t)80000;

// Per-point tables and split results live on the stack up to this many
// entries; larger polygons fall back to the heap.
constexpr uint32_t kStackPoints = MAX_POINTS_ON_WINDING + 8;

// Positive on the side the normal points to. It is a true distance, comparable with an epsilon,
// only for a normal of unit length.
inline vec_t PlaneDist(const vec_t* normal, vec_t dist, const vec_t* p)
{
    return normal[0] * p[0] + normal[1] * p[1] + normal[2] * p[2] - dist;
}

inline uint32_t RoundUp4(uint32_t n)
{
    return (n + 3u) & ~3u;
}

// Removes colinear points from the array p of n points; returns the new count.
uint32_t RemoveColinear(vec3_t* p, uint32_t n, vec_t epsilon)
{
    // The test below is the squared cross product of the two edges in disguise: a point goes when
    // |a x b|^2 <= eps2 * (aa + bb + eps2). With epsilon 0.2 and edges (10,0,0) and (10,0.1,0)
    // that is 1 <= 8.0, so the point goes; a right angle between edges of length 10 gives 10000
    // and stays.
    const vec_t eps2 = epsilon * epsilon;
    uint32_t i = 0;
    while (i < n) {
        const uint32_t prev = (i == 0) ? n - 1 : i - 1;
        const uint32_t next = (i + 1 == n) ? 0 : i + 1;
        vec3_t a, b;
        VectorSubtract(p[i], p[prev], a);
        VectorSubtract(p[next], p[i], b);
        const vec_t ab = DotProduct(a, b);
        const vec_t aa = DotProduct(a, a);
        const vec_t bb = DotProduct(b, b);
        // A repeated point has a zero edge and passes the test too. With two points left a equals
        // -b, so one goes and then the last, and a degenerate polygon ends at 0 points.
        if (ab * ab >= aa * bb - eps2 * (aa + bb + eps2)) {
            if (i + 1 < n)
                std::memmove(p + i, p + i + 1, (size_t)(n - i - 1) * sizeof(vec3_t));
            n--;
            // The removal gives the neighbours new edges, so points accepted earlier have to be
            // tested again.
            i = 0;
            continue;
        }
        i++;
    }
    return n;
}

// Distances and sides of the points of a polygon, point 0 repeated after the
// last one. Small polygons use the stack.
struct PointSides {
    vec_t dist_stack[kStackPoints];
    int side_stack[kStackPoints];
    std::vector<vec_t> dist_heap;
    std::vector<int> side_heap;
    // For a small polygon these point into the object itself, so a copied PointSides would still
    // refer to the original; pass it by reference.
    vec_t* dists;
    int* sides;
    // Indexed by the SIDE_ value, so SIDE_FRONT, SIDE_BACK and SIDE_ON must be 0 to 2 in some
    // order. The repeated point 0 is not counted.
    uint32_t counts[3] = {0, 0, 0};

    PointSides(const vec3_t* points, uint32_t count, const vec_t* normal, vec_t dist, vec_t epsilon)
    {
        // One entry more than the points, for the repeated point 0.
        if (count + 1 <= kStackPoints) {
            dists = dist_stack;
            sides = side_stack;
        } else {
            dist_heap.resize((size_t)count + 1);
            side_heap.resize((size_t)count + 1);
            dists = dist_heap.data();
            sides = side_heap.data();
        }
        for (uint32_t i = 0; i < count; i++) {
            const vec_t d = PlaneDist(normal, dist, points[i]);
            dists[i] = d;
            if (d > epsilon)
                sides[i] = SIDE_FRONT;
            else if (d < -epsilon)
                sides[i] = SIDE_BACK;
            else
                sides[i] = SIDE_ON;
            counts[sides[i]]++;
        }
        if (count) {
            // Lets SplitPoints read entry i + 1 for the last point without wrapping the index.
            dists[count] = dists[0];
            sides[count] = sides[0];
        }
    }
};

// A growable-free point buffer for one side of a split: room for `limit`
// points, on the stack when small. With store off the points are only counted.
struct SplitSide {
    vec3_t stack[kStackPoints];
    std::vector<vec_t> heap;
    vec3_t* points = nullptr;
    uint32_t count = 0;
    uint32_t limit = 0;
    bool store = true;

    // With keep off, points stays null and only count is meaningful afterwards. With it on, points
    // may refer to the object's own stack array, so the object must not be copied.
    void init(uint32_t room, bool keep)
    {
        limit = room;
        store = keep;
        if (!store)
            return;
        if (room <= kStackPoints) {
            points = stack;
        } else {
            heap.resize((size_t)room * 3);
            points = reinterpret_cast<vec3_t*>(heap.data());
        }
    }
    void add(const vec_t* p, const char* overflow)
    {
        // The limit holds for counted points as well as stored ones, so a side that is only
        // counted can still end in the error.
        if (count >= limit)
            Error("%s", overflow);
        if (store)
            VectorCopy(p, points[count]);
        count++;
    }
};

// Walks the points and fills front and back with the parts on each side,
// split points included.
void SplitPoints(const vec3_t* p, uint32_t count, const PointSides& ps, const vec_t* normal, vec_t dist,
                 SplitSide& front, SplitSide& back, const char* overflow)
{
    // Example: the square (0,0), (10,0), (10,10), (0,10) cut by x = 4 has distances -4, 6, 6, -4.
    // The first edge gives t = -4 / (-4 - 6) = 0.4 and the point (4,0), the third gives 0.6 and
    // (4,10). Front becomes (4,0), (10,0), (10,10), (4,10), and back (0,0), (4,0), (4,10), (0,10),
    // both in the original winding order.
    for (uint32_t i = 0; i < count; i++) {
        const vec_t* p1 = p[i];
        const int side = ps.sides[i];
        if (side == SIDE_ON) {
            front.add(p1, overflow);
            back.add(p1, overflow);
            continue;
        }
        if (side == SIDE_FRONT)
            front.add(p1, overflow);
        else
            back.add(p1, overflow);
        const int nextside = ps.sides[i + 1];
        // A next point on the plane is itself the split point and is added to both sides on its
        // own turn; making one here would duplicate it.
        if (nextside == SIDE_ON || nextside == side)
            continue;

        const vec_t* p2 = p[(i + 1 == count) ? 0 : i + 1];
        // Here one distance is above epsilon and the other below -epsilon, so with an epsilon of 0
        // or more the divisor is not zero and t lies between 0 and 1.
        const vec_t t = ps.dists[i] / (ps.dists[i] - ps.dists[i + 1]);
        vec3_t mid;
        for (int j = 0; j < 3; j++) {
            // Axial planes give split points exactly on the plane.
            if (normal[j] == 1)
                mid[j] = dist;
            else if (normal[j] == -1)
                mid[j] = -dist;
            else
                mid[j] = p1[j] + t * (p2[j] - p1[j]);
        }
        // Both sides get the same computed values, so the two parts meet exactly along the cut.
        front.add(mid, overflow);
        back.add(mid, overflow);
    }
}

// The caller owns the returned winding.
Winding* NewWinding(const vec3_t* points, uint32_t count)
{
    Winding* w = new Winding(count);
    if (count)
        std::memcpy(w->m_Points, points, (size_t)count * sizeof(vec3_t));
    return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Storage

void Winding::freePoints()
{
    // Only a block from new[] may be deleted, never the inline array. Afterwards the winding is
    // empty but usable again.
    if (!usesInline())
        delete[] m_Points;
    m_Points = m_Inline;
    m_MaxPoints = WINDING_INLINE_POINTS;
    m_NumPoints = 0;
}

// Makes room for `capacity` points; the old points are not kept.
void Winding::reserveDiscard(uint32_t capacity)
{
    // Capacity never shrinks here, so a winding that is refilled repeatedly reuses its block. The
    // point count is left alone; the caller has to set it.
    if (capacity <= m_MaxPoints)
        return;
    // Allocated before the old block is deleted, so a failing new leaves m_Points valid. A request
    // for 37 points that has to grow gets room for 40.
    vec3_t* fresh = new vec3_t[RoundUp4(capacity)];
    if (!usesInline())
        delete[] m_Points;
    m_Points = fresh;
    m_MaxPoints = RoundUp4(capacity);
}

void Winding::setPoints(const vec3_t* points, uint32_t count)
{
    // Cleared first, so that a failed allocation leaves an empty winding. The points may overlap
    // this winding's own array, which is why they are moved with memmove.
    m_NumPoints = 0;
    reserveDiscard(count);
    if (count)
        std::memmove(m_Points, points, (size_t)count * sizeof(vec3_t));
    m_NumPoints = count;
}

// ---------------------------------------------------------------------------
// Construction

Winding::Winding() : m_NumPoints(0), m_Points(m_Inline), m_MaxPoints(WINDING_INLINE_POINTS)
{
}

// Delegating to the default constructor sets up the inline storage first; reserveDiscard needs
// valid members to tell whether there is an old block to delete.
Winding::Winding(uint32_t n) : Winding()
{
    if (n == 0)
        return;
    // Point counts come from code, not from files; a count this large can
    // only be a fault, and rounding it up would wrap.
    if (n > (uint32_t)0x3ffffff0)
        Error("Winding: too many points (%u)", n);
    reserveDiscard(n);
    std::memset(m_Points, 0, (size_t)n * sizeof(vec3_t));
    m_NumPoints = n;
}

Winding::Winding(const vec_t* normal, vec_t dist) : Winding()
{
    initFromPlane(normal, dist);
}

Winding::Winding(const Winding& other) : Winding()
{
    setPoints(other.m_Points, other.m_NumPoints);
}

Winding::Winding(Winding&& other) noexcept : Winding()
{
    *this = std::move(other);
}

Winding& Winding::operator=(const Winding& other)
{
    if (this != &other)
        setPoints(other.m_Points, other.m_NumPoints);
    return *this;
}

// Inline points live inside the other object and must be copied, while a heap block simply changes
// owner. Either way the source ends up empty and usable.
Winding& Winding::operator=(Winding&& other) noexcept
{
    if (this == &other)
        return *this;
    if (other.usesInline()) {
        // Fits inline here too: no allocation.
        if (!usesInline())
            delete[] m_Points;
        m_Points = m_Inline;
        m_MaxPoints = WINDING_INLINE_POINTS;
        if (other.m_NumPoints)
            std::memcpy(m_Inline, other.m_Inline, (size_t)other.m_NumPoints * sizeof(vec3_t));
        m_NumPoints = other.m_NumPoints;
    } else {
        if (!usesInline())
            delete[] m_Points;
        m_Points = other.m_Points;
        m_MaxPoints = other.m_MaxPoints;
        m_NumPoints = other.m_NumPoints;
        // The source must let go of the block, or both destructors would delete it.
        other.m_Points = other.m_Inline;
        other.m_MaxPoints = WINDING_INLINE_POINTS;
    }
    other.m_NumPoints = 0;
    return *this;
}

Winding::~Winding()
{
    if (!usesInline())
        delete[] m_Points;
}

// The caller owns the copy.
Winding* Winding::Copy() const
{
    return new Winding(*this);
}

// Builds a square around the point normal * dist, which lies on the plane only for a unit normal.
// For normal (0,0,1) and dist 64 the corners are (80000,80000,64), (80000,-80000,64),
// (-80000,-80000,64) and (-80000,80000,64), an order from which getPlane gets the same normal
// back.
void Winding::initFromPlane(const vec_t* normal, vec_t dist)
{
    // Major axis: ties go to the lower axis.
    int axis = -1;
    // Lower than any absolute value, so even a zero component is accepted and the axis stays -1
    // only when all three components are NaN.
    vec_t max = -kSquareHalfSide;
    for (int i = 0; i < 3; i++) {
        const vec_t v = (vec_t)std::fabs(normal[i]);
        if (v > max) {
            axis = i;
            max = v;
        }
    }
    if (axis == -1)
        Error("Winding::initFromPlane no major axis found\n");

    // The start direction is an axis other than the major one, so it cannot be parallel to the
    // normal. The next steps take out its part along the normal, leaving a direction within the
    // plane.
    vec3_t up = {0, 0, 0};
    if (axis == 2)
        up[0] = 1;
    else
        up[2] = 1;
    const vec_t v = DotProduct(up, normal);
    VectorMA(up, -v, normal, up);
    const double len = std::sqrt((double)up[0] * up[0] + (double)up[1] * up[1] + (double)up[2] * up[2]);
    if (len < 1e-5) {
        VectorClear(up);
    } else {
        for (int i = 0; i < 3; i++)
            up[i] = (vec_t)(up[i] / len);
    }

    vec3_t right, org;
    CrossProduct(up, normal, right);
    VectorScale(up, kSquareHalfSide, up);
    VectorScale(right, kSquareHalfSide, right);
    VectorScale(normal, dist, org);

    vec3_t pts[4];
    VectorSubtract(org, right, pts[0]);
    VectorAdd(pts[0], up, pts[0]);
    VectorAdd(org, right, pts[1]);
    VectorAdd(pts[1], up, pts[1]);
    VectorAdd(org, right, pts[2]);
    VectorSubtract(pts[2], up, pts[2]);
    VectorSubtract(org, right, pts[3]);
    VectorSubtract(pts[3], up, pts[3]);
    setPoints(pts, 4);
}

// Replaces the points by the face's outline, taking the start vertex of each edge in walking
// order. Colinear points are dropped at the end, so the result can have fewer points than the face
// has edges, even none.
void Winding::initFromFaceEdges(int firstedge, int numedges, vec_t epsilon)
{
    // The face's edge references are checked against the loaded tables so a
    // broken face cannot read outside them.
    if (numedges < 0 || firstedge < 0 || firstedge > g_numsurfedges || numedges > g_numsurfedges - firstedge)
        Error("Winding: face edges %d..%d outside the surfedge table (%d entries)", firstedge,
              firstedge + numedges, g_numsurfedges);
    std::vector<vec_t> scratch;
    vec3_t stack[kStackPoints];
    vec3_t* pts = stack;
    if ((uint32_t)numedges > kStackPoints) {
        scratch.resize((size_t)numedges * 3);
        pts = reinterpret_cast<vec3_t*>(scratch.data());
    }
    for (int i = 0; i < numedges; i++) {
        const int32_t e = g_dsurfedges[firstedge + i];
        if (e >= g_numedges || e <= -g_numedges)
            Error("Winding: surfedge %d names edge %d outside the edge table (%d entries)", firstedge + i,
                  (int)e, g_numedges);
        // A negative reference means the edge is walked backwards: -7 takes the second vertex of
        // edge 7. Edge 0 can therefore only be walked forwards.
        const int v = (e >= 0) ? g_dedges[e].v[0] : g_dedges[-e].v[1];
        if (v >= g_numvertexes)
            Error("Winding: edge %d names vertex %d outside the vertex table (%d entries)", (int)(e >= 0 ? e : -e),
                  v, g_numvertexes);
        for (int j = 0; j < 3; j++)
            pts[i][j] = (vec_t)g_dvertexes[v].point[j];
    }
    setPoints(pts, (uint32_t)numedges);
    RemoveColinearPoints(epsilon);
}

// ---------------------------------------------------------------------------
// Queries

vec_t Winding::getArea() const
{
    // Adds up a fan of triangles from point 0, each half the length of a cross product, which is
    // right for convex polygons. A 10 by 10 square gives 50 + 50 = 100; fewer than three points
    // give 0.
    vec_t total = 0;
    for (uint32_t i = 2; i < m_NumPoints; i++) {
        vec3_t d1, d2, cross;
        VectorSubtract(m_Points[i - 1], m_Points[0], d1);
        VectorSubtract(m_Points[i], m_Points[0], d2);
        CrossProduct(d1, d2, cross);
        // Squares in the tool's precision, summed and rooted in double.
        const double len = std::sqrt((double)(cross[0] * cross[0]) + (double)(cross[1] * cross[1]) +
                                     (double)(cross[2] * cross[2]));
        total += (vec_t)(0.5 * len);
    }
    return total;
}

void Winding::getPlane(vec3_t normal, vec_t& dist) const
{
    if (m_NumPoints < 3) {
        VectorClear(normal);
        dist = 0;
        return;
    }
    // Only the first three points are used. If they are colinear, the normal and dist both come
    // out as 0 even when later points span a plane.
    vec3_t v1, v2;
    VectorSubtract(m_Points[0], m_Points[1], v1);
    VectorSubtract(m_Points[2], m_Points[1], v2);
    CrossProduct(v1, v2, normal);
    const double len =
        std::sqrt((double)normal[0] * normal[0] + (double)normal[1] * normal[1] + (double)normal[2] * normal[2]);
    if (len < 1e-5) {
        VectorClear(normal);
    } else {
        for (int i = 0; i < 3; i++)
            normal[i] = (vec_t)(normal[i] / len);
    }
    dist = DotProduct(normal, m_Points[0]);
}

void Winding::getBounds(vec3_t mins, vec3_t maxs) const
{
    // Without points these fill values are the result.
    VectorFill(mins, BOUNDINGBOX_EMPTY_MIN);
    VectorFill(maxs, BOUNDINGBOX_EMPTY_MAX);
    for (uint32_t i = 0; i < m_NumPoints; i++) {
        for (int j = 0; j < 3; j++) {
            const vec_t v = m_Points[i][j];
            if (v < mins[j])
                mins[j] = v;
            if (v > maxs[j])
                maxs[j] = v;
        }
    }
}

void Winding::getBounds(BoundingBox& bounds) const
{
    bounds.reset();
    for (uint32_t i = 0; i < m_NumPoints; i++)
        bounds.add(m_Points[i]);
}

void Winding::getCenter(vec3_t center) const
{
    VectorClear(center);
    if (m_NumPoints == 0)
        return;
    for (uint32_t i = 0; i < m_NumPoints; i++)
        VectorAdd(m_Points[i], center, center);
    // This is the average of the corners, not the centre of area: extra points along one edge pull
    // it towards that edge.
    const vec_t scale = (vec_t)(1.0 / m_NumPoints);
    VectorScale(center, scale, center);
}

// Points within epsilon do not influence the answer, so a winding without points, or with all of
// them that close, gives SIDE_ON. The loop ends as soon as both sides have been seen.
int Winding::WindingOnPlaneSide(const vec_t* normal, vec_t dist, vec_t epsilon) const
{
    bool front = false;
    bool back = false;
    for (uint32_t i = 0; i < m_NumPoints; i++) {
        const vec_t d = PlaneDist(normal, dist, m_Points[i]);
        if (d < -epsilon) {
            if (front)
                return SIDE_CROSS;
            back = true;
        } else if (d > epsilon) {
            if (back)
                return SIDE_CROSS;
            front = true;
        }
    }
    if (back)
        return SIDE_BACK;
    if (front)
        return SIDE_FRONT;
    return SIDE_ON;
}

void Winding::Print() const
{
    for (uint32_t i = 0; i < m_NumPoints; i++)
        Log("(%5.2f, %5.2f, %5.2f)\n", (double)m_Points[i][0], (double)m_Points[i][1], (double)m_Points[i][2]);
}

// ---------------------------------------------------------------------------
// Changing and splitting

void Winding::RemoveColinearPoints(vec_t epsilon)
{
    m_NumPoints = RemoveColinear(m_Points, m_NumPoints, epsilon);
}

// The parts of a polygon crossing the plane in front of and behind it, each
// within the point limit and without colinear points (the three-way split).
static void SplitBothSides(const vec3_t* points, uint32_t count, const PointSides& ps, const vec_t* normal,
                           vec_t dist, vec_t epsilon, SplitSide& f, SplitSide& b)
{
    // A plane cuts a convex outline in at most two places, so four spare points are ample and the
    // overflow error points to an outline that is far from convex.
    f.init(count + 4, true);
    b.init(count + 4, true);
    SplitPoints(points, count, ps, normal, dist, f, b, "Winding::Clip : points exceeded estimate");
    // The limit applies to the raw counts, before colinear points are removed.
    if (f.count > MAX_POINTS_ON_WINDING || b.count > MAX_POINTS_ON_WINDING)
        Error("Winding::Clip : MAX_POINTS_ON_WINDING");
    f.count = RemoveColinear(f.points, f.count, epsilon);
    b.count = RemoveColinear(b.points, b.count, epsilon);
}

void Winding::Clip(const vec_t* normal, vec_t dist, Winding** front, Winding** back, vec_t epsilon) const
{
    // This winding is left unchanged, and the caller owns whatever is returned. No point in front
    // also covers a polygon lying in the plane, which goes to the back as a copy. After a real
    // split a part that collapses stays null.
    PointSides ps(m_Points, m_NumPoints, normal, dist, epsilon);
    *front = nullptr;
    *back = nullptr;
    if (!ps.counts[SIDE_FRONT]) {
        *back = Copy();
        return;
    }
    if (!ps.counts[SIDE_BACK]) {
        *front = Copy();
        return;
    }

    SplitSide f, b;
    SplitBothSides(m_Points, m_NumPoints, ps, normal, dist, epsilon, f, b);
    if (f.count)
        *front = NewWinding(f.points, f.count);
    if (b.count)
        *back = NewWinding(b.points, b.count);
}

int Winding::ClipInto(const vec_t* normal, vec_t dist, Winding& front, Winding& back, vec_t epsilon) const
{
    // Same decisions as the Clip that returns new windings, but the results reuse the storage of
    // front and back. Neither may be this winding, nor both the same one, because their counts are
    // cleared before the points are copied.
    PointSides ps(m_Points, m_NumPoints, normal, dist, epsilon);
    front.m_NumPoints = 0;
    back.m_NumPoints = 0;
    if (!ps.counts[SIDE_FRONT]) {
        back.setPoints(m_Points, m_NumPoints);
        return WINDING_HAS_BACK;
    }
    if (!ps.counts[SIDE_BACK]) {
        front.setPoints(m_Points, m_NumPoints);
        return WINDING_HAS_FRONT;
    }

    SplitSide f, b;
    SplitBothSides(m_Points, m_NumPoints, ps, normal, dist, epsilon, f, b);
    int result = 0;
    if (f.count) {
        front.setPoints(f.points, f.count);
        result |= WINDING_HAS_FRONT;
    }
    if (b.count) {
        back.setPoints(b.points, b.count);
        result |= WINDING_HAS_BACK;
    }
    return result;
}

bool Winding::Clip(const vec_t* normal, vec_t dist, bool keepon, vec_t epsilon)
{
    // An empty winding counts as lying on the plane, so keepon decides.
    if (m_NumPoints == 0)
        return keepon;
    PointSides ps(m_Points, m_NumPoints, normal, dist, epsilon);
    if (ps.counts[SIDE_FRONT] && !ps.counts[SIDE_BACK])
        return true;
    if (!ps.counts[SIDE_FRONT]) {
        // All points are on the plane: keepon keeps the polygon unchanged, otherwise it is emptied
        // like one behind the plane.
        if (keepon && !ps.counts[SIDE_BACK])
            return true;
        freePoints();
        return false;
    }

    SplitSide f, b;
    f.init(m_NumPoints + 4, true);
    b.init(m_NumPoints + 4, false);
    b.limit = UINT32_MAX;  // only the kept part is bounded here
    SplitPoints(m_Points, m_NumPoints, ps, normal, dist, f, b, "Winding::Clip : points exceeded estimate");
    f.count = RemoveColinear(f.points, f.count, epsilon);
    if (!f.count) {
        freePoints();
        return false;
    }
    setPoints(f.points, f.count);
    return true;
}

bool Winding::Chop(const vec_t* normal, vec_t dist, vec_t epsilon)
{
    // The front part of the three-way Clip, built in place; the back part is
    // only counted, so both limits are checked as the three-way form does.
    PointSides ps(m_Points, m_NumPoints, normal, dist, epsilon);
    // Unlike the Clip with keepon, a polygon lying in the plane is dropped here without a choice.
    if (!ps.counts[SIDE_FRONT]) {
        freePoints();
        return false;
    }
    if (!ps.counts[SIDE_BACK])
        return true;

    SplitSide f, b;
    f.init(m_NumPoints + 4, true);
    b.init(m_NumPoints + 4, false);
    SplitPoints(m_Points, m_NumPoints, ps, normal, dist, f, b, "Winding::Clip : points exceeded estimate");
    if (f.count > MAX_POINTS_ON_WINDING || b.count > MAX_POINTS_ON_WINDING)
        Error("Winding::Clip : MAX_POINTS_ON_WINDING");
    f.count = RemoveColinear(f.points, f.count, epsilon);
    if (!f.count) {
        freePoints();
        return false;
    }
    setPoints(f.points, f.count);
    return true;
}

void Winding::Divide(const vec_t* normal, vec_t dist, Winding** front, Winding** back, vec_t epsilon)
{
    *front = nullptr;
    *back = nullptr;
    // The results may be this winding itself, so the caller has to compare pointers before
    // deleting anything. New windings are made only when both parts survive, and this one then
    // still exists unchanged beside them.
    PointSides ps(m_Points, m_NumPoints, normal, dist, epsilon);

    if (ps.counts[SIDE_FRONT] && ps.counts[SIDE_BACK]) {
        SplitSide f, b;
        f.init(m_NumPoints + 4, true);
        b.init(m_NumPoints + 4, true);
        SplitPoints(m_Points, m_NumPoints, ps, normal, dist, f, b, "Winding::Divide : points exceeded estimate");
        f.count = RemoveColinear(f.points, f.count, epsilon);
        b.count = RemoveColinear(b.points, b.count, epsilon);
        // If one part collapses, the other side gets the whole uncut polygon rather than its
        // trimmed part.
        if (!f.count)
            *back = this;
        else if (!b.count)
            *front = this;
        else {
            *front = NewWinding(f.points, f.count);
            *back = NewWinding(b.points, b.count);
        }
        return;
    }
    if (ps.counts[SIDE_FRONT]) {
        *front = this;
        return;
    }
    if (ps.counts[SIDE_BACK]) {
        *back = this;
        return;
    }
    // Every point lies on the plane: the summed distances pick the side.
    vec_t sum = 0;
    // Four points at distance 0.005 sum to 0.02 and go to the front; a sum of 0, as for an empty
    // winding, goes to the back.
    for (uint32_t i = 0; i < m_NumPoints; i++)
        sum += ps.dists[i];
    if ((double)sum > 1e-5)
        *front = this;
    else
        *back = this;
}

}  // namespace KZ_PRECISION
