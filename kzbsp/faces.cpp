// Faces, surfaces, nodes, portals, sides and brushes: creation, copying,
// freeing, and splitting faces and brushes by a plane.
#include <cstdlib>
#include <cstring>

#include "bsp.h"
#include "messages.h"

// SplitBrush decides with the 0.08 tolerance whether a brush is cut at all, and the cut itself
// then uses the much finer 1e-5.
#define SPLIT_ON_EPSILON 0.04   // points closer than this to the split plane lie on it
#define BRUSH_SIDE_EPSILON 0.08 // tolerance when classifying brush sides
#define BRUSH_CLIP_EPSILON 1e-5

// Zeroed record of type T; allocation failure ends the run (assume 1).
template <typename T>
static T* AllocZeroed()
{
    // No constructor runs, so T has to be usable as zero bytes; lists start empty and windings
    // start absent.
    T* p = static_cast<T*>(std::calloc(1, sizeof(T)));
    kzassume(p != nullptr, assume_NoMemory);
    return p;
}

// ---------------------------------------------------------------------------
// Faces
// ---------------------------------------------------------------------------

// The points of a face held inline, after its record.
static double (*InlinePoints(face_t* f))[3]
{
    // Comparing pts with this address tells inline points from a separate heap block.
    return reinterpret_cast<double(*)[3]>(f + 1);
}

// Record and points share one allocation. numpoints starts at 0 and capacity only changes through
// ReserveFacePoints.
face_t* AllocFace(int capacity)
{
    if (capacity < 0 || capacity > MAXEDGES)
        Error("AllocFace: room for %i points asked (0 to %i)", capacity, MAXEDGES);
    static_assert(sizeof(face_t) % alignof(double) == 0, "points follow the record");
    face_t* f = static_cast<face_t*>(std::calloc(1, sizeof(face_t) + sizeof(double[3]) * (size_t)capacity));
    kzassume(f != nullptr, assume_NoMemory);
    // 0 is a valid index into g_mapplanes, so an unset plane has to be -1.
    f->planenum = -1;
    f->capacity = capacity;
    f->pts = InlinePoints(f);
    return f;
}

// The copy has room for exactly the points in use, whatever the capacity of the source.
face_t* CopyFace(const face_t* in)
{
    face_t* f = AllocFace(in->numpoints > 0 ? in->numpoints : 0);
    // The record assignment below overwrites both fields with those of the source. Without
    // restoring them the copy would use, and later free, points it does not own.
    const int capacity = f->capacity;
    double(*const pts)[3] = f->pts;
    *f = *in;
    f->capacity = capacity;
    f->pts = pts;
    if (in->numpoints > 0)
        std::memcpy(pts, in->pts, sizeof(double[3]) * (size_t)in->numpoints);
    return f;
}

// Grows to exactly count and never shrinks. Growing moves the points, so pointers taken from
// f->pts earlier must not be used afterwards.
void ReserveFacePoints(face_t* f, int count)
{
    if (count <= f->capacity)
        return;
    if (count > MAXEDGES)
        Error("ReserveFacePoints: room for %i points asked (at most %i)", count, MAXEDGES);
    auto* pts = static_cast<double(*)[3]>(std::calloc((size_t)count, sizeof(double[3])));
    kzassume(pts != nullptr, assume_NoMemory);
    if (f->numpoints > 0)
        std::memcpy(pts, f->pts, sizeof(double[3]) * (size_t)f->numpoints);
    // Inline points belong to the face's own block; only a block from an earlier growth may be
    // freed here.
    if (f->pts != InlinePoints(f))
        std::free(f->pts);
    f->pts = pts;
    f->capacity = count;
}

// Carries over what describes the face but no points: numpoints is 0, and the list link and output
// edges stay null.
face_t* NewFaceFromFace(const face_t* in, int capacity)
{
    face_t* f = AllocFace(capacity);
    f->planenum = in->planenum;
    f->texinfo_index = in->texinfo_index;
    f->linked_face = in->linked_face;
    f->contents = in->contents;
    f->face_kind = in->face_kind;
    f->detaillevel = in->detaillevel;
    return f;
}

void FreeFace(face_t* f)
{
    if (!f)
        return;
    std::free(f->output_edges);
    if (f->pts != InlinePoints(f))
        std::free(f->pts);
    std::free(f);
}

// Only widens, so the caller sets mins and maxs first. A face without points leaves them
// unchanged.
void AddFaceToBounds(const face_t* f, double mins[3], double maxs[3])
{
    for (int i = 0; i < f->numpoints; i++) {
        for (int j = 0; j < 3; j++) {
            double v = f->pts[i][j];
            if (v < mins[j])
                mins[j] = v;
            if (v > maxs[j])
                maxs[j] = v;
        }
    }
}

// Drops points on straight runs of the outline (0.04) and writes the result
// back; a face left without points is freed and null is returned.
static face_t* TidyFace(face_t* f)
{
    Winding w((uint32_t)f->numpoints);
    for (int i = 0; i < f->numpoints; i++)
        VectorCopy(f->pts[i], w.m_Points[i]);
    w.RemoveColinearPoints(SPLIT_ON_EPSILON);
    if (w.m_NumPoints == 0) {
        // The old pointer is dead after this, so callers must continue with the returned one.
        FreeFace(f);
        return nullptr;
    }
    f->numpoints = (int32_t)w.m_NumPoints;
    for (int i = 0; i < f->numpoints; i++)
        VectorCopy(w.m_Points[i], f->pts[i]);
    return f;
}

// Does not check the capacity; SplitFace counts the points of each piece before it allocates them.
static void AppendPoint(face_t* f, const double p[3])
{
    VectorCopy(p, f->pts[f->numpoints]);
    f->numpoints++;
}

// An uncut face is handed on as it is, on one side, with null on the other. A cut face is replaced
// by new pieces, so the caller must go on with the outputs and not with in.
void SplitFace(face_t* in, const plane_t* split, face_t** front, face_t** back)
{
    enum { S_FRONT = 0, S_BACK = 1, S_ON = 2 };
    if (in->numpoints < 0)
        Error("SplitFace: freed face");

    const int n = in->numpoints;
    // One slot more than the points, for the repeated first point that closes the outline.
    double dists[MAXEDGES + 1];
    int sides[MAXEDGES + 1];
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < n; i++) {
        double d = DotProduct(in->pts[i], split->normal) - split->dist;
        dists[i] = d;
        if (d > SPLIT_ON_EPSILON)
            sides[i] = S_FRONT;
        else if (d < -SPLIT_ON_EPSILON)
            sides[i] = S_BACK;
        else
            sides[i] = S_ON;
        counts[sides[i]]++;
    }

    // Points on the plane do not force a cut: distances 5, 3 and 0.01 send the whole face to the
    // front.
    if (counts[S_FRONT] && !counts[S_BACK]) {
        *front = in;
        *back = nullptr;
        return;
    }
    if (counts[S_BACK] && !counts[S_FRONT]) {
        *front = nullptr;
        *back = in;
        return;
    }
    if (!counts[S_FRONT] && !counts[S_BACK]) {
        // Lying in the plane (or no points at all).
        bool to_front;
        // A detail face goes to the front when its plane faces the same way as the split plane.
        // Other faces go by the sum of their small distances: four points at 0.01 give 0.04 and go
        // to the front, while points exactly in the plane give 0 and go to the back.
        if (in->detaillevel != 0) {
            const plane_t* own = &g_mapplanes[in->planenum];
            to_front = DotProduct(own->normal, split->normal) > 1e-5;
        } else if (n > 0) {
            double sum = 0;
            for (int i = 0; i < n; i++)
                sum += dists[i];
            to_front = sum > 1e-5;
        } else {
            to_front = false;
        }
        *front = to_front ? in : nullptr;
        *back = to_front ? nullptr : in;
        return;
    }

    // Lets the loops read sides[i + 1] for the last point without wrapping the index.
    dists[n] = dists[0];
    sides[n] = sides[0];
    // Points each piece receives, counted before anything is built.
    int need[2] = {0, 0};
    // A point on the plane goes to both pieces, and so does each crossing. A square with two
    // neighbouring corners on either side gives each piece 2 corners and 2 crossings, so 4 points.
    for (int i = 0; i < n; i++) {
        if (sides[i] == S_ON) {
            need[0]++;
            need[1]++;
            continue;
        }
        // S_FRONT and S_BACK are 0 and 1, so the side doubles as the index into need.
        need[sides[i]]++;
        if (sides[i + 1] != S_ON && sides[i + 1] != sides[i]) {
            need[0]++;
            need[1]++;
        }
    }
    if (need[0] > MAXEDGES || need[1] > MAXEDGES)
        Error("SplitFace: numpoints > MAXEDGES");

    face_t* newf = NewFaceFromFace(in, need[0]);
    face_t* newb = NewFaceFromFace(in, need[1]);
    for (int i = 0; i < n; i++) {
        const double* p1 = in->pts[i];
        if (sides[i] == S_ON) {
            AppendPoint(newf, p1);
            AppendPoint(newb, p1);
            continue;
        }
        AppendPoint(sides[i] == S_FRONT ? newf : newb, p1);
        // If the next point lies on the plane, it is itself the shared point, and a crossing added
        // here would double it.
        if (sides[i + 1] == S_ON || sides[i + 1] == sides[i])
            continue;
        // in->pts has no closing entry, unlike dists and sides, so the index wraps here.
        const double* p2 = in->pts[(i + 1) % n];
        // The two distances have opposite signs and each exceeds 0.04 in size, so the divisor
        // cannot be zero. Distances 3 and -1 give 3 / 4 = 0.75 of the way to p2.
        double dot = dists[i] / (dists[i] - dists[i + 1]);
        double mid[3];
        for (int j = 0; j < 3; j++) {
            // On an axial plane the coordinate is known exactly. Taking it from dist keeps
            // rounding out, so the crossings of different faces agree on it; for a normal of -1
            // the plane is -x = dist, hence the sign.
            if (split->normal[j] == 1)
                mid[j] = split->dist;
            else if (split->normal[j] == -1)
                mid[j] = -split->dist;
            else
                mid[j] = p1[j] + dot * (p2[j] - p1[j]);
        }
        AppendPoint(newf, mid);
        AppendPoint(newb, mid);
    }

    newf = TidyFace(newf);
    newb = TidyFace(newb);
    *front = newf;
    *back = newb;
    if (newf && newb)
        FreeFace(in);
}

// ---------------------------------------------------------------------------
// Surfaces, nodes, portals
// ---------------------------------------------------------------------------

surface_t* AllocSurface()
{
    return AllocZeroed<surface_t>();
}

void FreeSurface(surface_t* s)
{
    std::free(s);
}

node_t* AllocNode()
{
    return AllocZeroed<node_t>();
}

void FreeNode(node_t* n)
{
    std::free(n);
}

portal_t* AllocPortal()
{
    return AllocZeroed<portal_t>();
}

void FreePortal(portal_t* p)
{
    if (!p)
        return;
    // The winding comes from new and the record from calloc, so each needs its own way of being
    // freed.
    delete p->winding;
    std::free(p);
}

// ---------------------------------------------------------------------------
// Sides and brushes
// ---------------------------------------------------------------------------

side_t* AllocSide()
{
    return AllocZeroed<side_t>();
}

void FreeSide(side_t* s)
{
    if (!s)
        return;
    delete s->winding;
    std::free(s);
}

side_t* NewSideFromSide(const side_t* s)
{
    side_t* n = AllocSide();
    n->plane = s->plane;
    // Each side owns its winding; sharing it would free it twice.
    n->winding = s->winding ? s->winding->Copy() : nullptr;
    return n;
}

brush_t* AllocBrush()
{
    return AllocZeroed<brush_t>();
}

void FreeBrush(brush_t* b)
{
    if (!b)
        return;
    side_t* next;
    for (side_t* s = b->sides; s; s = next) {
        // Read before the side is freed, as the link lies inside it.
        next = s->next;
        FreeSide(s);
    }
    std::free(b);
}

// Copies the sides in their order, with windings of their own; the other fields of the new brush
// stay zero.
brush_t* NewBrushFromBrush(const brush_t* b)
{
    brush_t* n = AllocBrush();
    side_t** tail = &n->sides;
    for (const side_t* s = b->sides; s; s = s->next) {
        side_t* c = NewSideFromSide(s);
        *tail = c;
        tail = &c->next;
    }
    return n;
}

// Keeps the part of the brush in front of split, changing it in place, and returns the new side
// that closes the cut. Null does not mean the brush is gone: that is so only when *b is null as
// well.
side_t* ClipBrush(brush_t** b, const plane_t* split, double epsilon)
{
    brush_t* brush = *b;
    // Pointing at the link instead of the side lets the first side be unlinked like any other.
    side_t** link = &brush->sides;
    while (*link) {
        side_t* s = *link;
        if (s->winding && s->winding->Clip(*split, false, epsilon)) {
            link = &s->next;
        } else {
            *link = s->next;
            FreeSide(s);
        }
    }
    if (!brush->sides) {
        FreeBrush(brush);
        *b = nullptr;
        return nullptr;
    }

    // The closing side starts as a winding over the whole split plane and is trimmed by the
    // remaining sides. If nothing is left, the plane does not pass through the brush, which stays
    // without a new side.
    Winding* w = new Winding(*split);
    for (const side_t* s = brush->sides; s; s = s->next) {
        if (!w->Clip(s->plane, false, epsilon))
            break;
    }
    if (w->m_NumPoints == 0) {
        delete w;
        return nullptr;
    }
    side_t* ns = AllocSide();
    ns->plane = *split;
    ns->winding = w;
    ns->next = brush->sides;
    brush->sides = ns;
    return ns;
}

// Takes over in, which ends up as one of the outputs or is freed. Both outputs can be null.
void SplitBrush(brush_t* in, const plane_t* split, brush_t** front, brush_t** back)
{
    *front = *back = nullptr;
    // Takes the brush out of its list, so a caller walking that list must have read next
    // beforehand.
    in->next = nullptr;
    if (!in->sides) {
        FreeBrush(in);
        return;
    }
    bool has_front = false, has_back = false, cut = false;
    for (const side_t* s = in->sides; s; s = s->next) {
        int side = s->winding ? s->winding->WindingOnPlaneSide(split->normal, split->dist, BRUSH_SIDE_EPSILON)
                              : SIDE_ON;
        if (side == SIDE_CROSS)
            cut = true;
        else if (side == SIDE_FRONT)
            has_front = true;
        else if (side == SIDE_BACK)
            has_back = true;
    }
    // Sides wholly in front and wholly behind mean the plane runs between them, even if no single
    // side crosses it.
    if (has_front && has_back)
        cut = true;
    if (!cut) {
        if (has_front)
            *front = in;
        else if (has_back)
            *back = in;
        else
            FreeBrush(in);
        return;
    }

    brush_t* f = in;
    // Copied before the first clip, because ClipBrush alters the brush it is given.
    brush_t* bk = NewBrushFromBrush(in);
    ClipBrush(&f, split, BRUSH_CLIP_EPSILON);
    // Negating both normal and dist gives the same plane facing the other way: x = 10 becomes -x =
    // -10, whose front is x below 10.
    plane_t reversed = *split;
    VectorNegate(split->normal, reversed.normal);
    reversed.dist = -split->dist;
    ClipBrush(&bk, &reversed, BRUSH_CLIP_EPSILON);
    *front = f;
    *back = bk;
}

brush_t* BrushFromBox(const double mins[3], const double maxs[3])
{
    plane_t planes[6];
    std::memset(planes, 0, sizeof(planes));
    for (int axis = 0; axis < 3; axis++) {
        // The normals point into the box, as ClipBrush keeps the front. For 0 to 64 the planes are
        // x = 0 and -x = -64, which leave x between 0 and 64.
        planes[axis].normal[axis] = 1;
        planes[axis].dist = mins[axis];
        planes[axis + 3].normal[axis] = -1;
        planes[axis + 3].dist = -maxs[axis];
    }
    // The first side is set by hand, since ClipBrush frees a brush that has no sides. It begins as
    // the whole plane and the five clips trim it.
    brush_t* b = AllocBrush();
    b->sides = AllocSide();
    b->sides->plane = planes[0];
    b->sides->winding = new Winding(planes[0]);
    for (int i = 1; i < 6 && b; i++)
        ClipBrush(&b, &planes[i], BRUSH_CLIP_EPSILON);
    return b;
}

// A brush without winding points yields mins of 144000 above maxs of -144000, which callers can
// recognise as empty.
void CalcBrushBounds(const brush_t* b, double mins[3], double maxs[3])
{
    VectorFill(mins, 144000.0);
    VectorFill(maxs, -144000.0);
    for (const side_t* s = b->sides; s; s = s->next) {
        if (!s->winding)
            continue;
        for (uint32_t i = 0; i < s->winding->m_NumPoints; i++) {
            for (int j = 0; j < 3; j++) {
                double v = s->winding->m_Points[i][j];
                if (v < mins[j])
                    mins[j] = v;
                if (v > maxs[j])
                    maxs[j] = v;
            }
        }
    }
}
