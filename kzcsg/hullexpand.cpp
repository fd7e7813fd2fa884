// Hull faces: closing a hull's planes into windings, and growing hull 0 into
// the clip hulls by the box of each hull for the chosen clip type.
#include <cmath>
#include <cstring>

#include "csg.h"

// Derives the planes of a clip hull from hull 0 and cuts a hull's planes into windings.
// ExpandBrush picks a shape for the brush: a disabled shape means growth by the box in
// g_hull_size, an enabled one goes to ExpandBrushWithHullBrush. Both paths end in AddHullPlane,
// which links a face at once or, while the thread has a pending list, records the call for a later
// replay. Hull 0 must have its windings and bounds before it is grown, because edge bevels and box
// planes are read from them. MakeHullFaces works on linked faces, so recorded planes must be
// replayed first.
static const vec3_t s_default_hull_size[NUM_HULLS][2] = {
    {{0, 0, 0}, {0, 0, 0}},
    {{-16, -16, -36}, {16, 16, 36}},
    {{-32, -32, -32}, {32, 32, 32}},
    {{-16, -16, -18}, {16, 16, 18}},
};
// Sizes in use, as mins and maxs per hull; LoadHullfile overwrites them and ResetHullSizes
// restores the defaults.
vec3_t g_hull_size[NUM_HULLS][2] = {
    {{0, 0, 0}, {0, 0, 0}},
    {{-16, -16, -36}, {16, 16, 36}},
    {{-32, -32, -32}, {32, 32, 32}},
    {{-16, -16, -18}, {16, 16, 18}},
};

void ResetHullSizes()
{
    memcpy(g_hull_size, s_default_hull_size, sizeof(g_hull_size));
}
cliptype g_cliptype = DEFAULT_CLIPTYPE;

// Null means that planes go straight to the table. The list belongs to the caller, and being
// thread-local it lets several threads record at once without sharing one.
static thread_local std::vector<pending_hullplane_t>* t_pending = nullptr;

const char* GetClipTypeString(cliptype type)
{
    switch (type) {
    case clip_smallest: return "Smallest";
    case clip_normalized: return "Normalized";
    case clip_simple: return "Simple";
    case clip_precise: return "Precise";
    case clip_legacy: return "Legacy";
    }
    return "Unknown";
}

// Passing null ends the recording for this thread.
void SetPendingHullPlanes(std::vector<pending_hullplane_t>* list)
{
    t_pending = list;
}

// Puts the new face at the head, so the list runs in reverse order of adding. With check_planenum
// a plane that the hull already has is dropped; without it duplicates are possible.
static void AddHullFace(brushhull_t* hull, int planenum, bool check_planenum)
{
    if (check_planenum) {
        for (bface_t* f = hull->faces; f; f = f->next)
            if (f->planenum == planenum)
                return;
    }
    bface_t* f = new bface_t();
    f->next = hull->faces;
    f->planenum = planenum;
    f->plane = &g_mapplanes[planenum];
    f->w = nullptr;
    f->texinfo = -1;
    f->used = false;
    f->contents = CONTENTS_EMPTY;
    f->backcontents = 0;
    f->bevel = false;
    hull->faces = f;
}

void AddHullPlane(brushhull_t* hull, const vec_t* normal, const vec_t* origin, bool check_planenum)
{
    if (t_pending) {
        pending_hullplane_t p;
        p.hull = hull;
        VectorCopy(normal, p.normal);
        VectorCopy(origin, p.origin);
        // The duplicate test has to wait for the replay, since recorded planes have no face in the
        // hull's list yet.
        p.check = check_planenum;
        // Nothing is added to the table while calls are recorded, so a plane
        // found now is the one FindIntPlane returns later: planes added in
        // between come after it in the table.
        p.planenum = FindExistingPlane(normal, origin);
        t_pending->push_back(p);
        return;
    }
    AddHullFace(hull, FindIntPlane(normal, origin), check_planenum);
}

// A negative planenum marks a plane that was not in the table when recorded. These are looked up
// in list order, so the order of the list decides the numbering of new planes.
void ResolvePendingHullPlanes(std::vector<pending_hullplane_t>& list)
{
    for (pending_hullplane_t& p : list)
        if (p.planenum < 0)
            p.planenum = FindIntPlane(p.normal, p.origin);
}

// Needs every planenum resolved, as it is used as an index into g_mapplanes. Keeping the recorded
// order gives the same face list as direct calls would.
void AddPendingHullFaces(const std::vector<pending_hullplane_t>& list)
{
    for (const pending_hullplane_t& p : list)
        AddHullFace(p.hull, p.planenum, p.check);
}

void ReplayPendingHullPlanes(std::vector<pending_hullplane_t>& list)
{
    ResolvePendingHullPlanes(list);
    AddPendingHullFaces(list);
}

// Relinks the faces without copying them. The order matters because MakeHullFaces clips in list
// order: a normal (0, 0, 1) has two zeros and comes before (0.6, 0.8, 0) with one.
void SortSides(brushhull_t* h)
{
    // stable: faces with more zero normal components first, each group in
    // its previous order
    std::vector<bface_t*> groups[4];
    for (bface_t* f = h->faces; f; f = f->next) {
        int zeros = 0;
        for (int i = 0; i < 3; i++)
            if (std::fabs(f->plane->normal[i]) < 0.00001)
                zeros++;
        groups[zeros].push_back(f);
    }
    // The old next links are overwritten on the way, and the null at the end cuts the last face
    // off from its former successor.
    bface_t** link = &h->faces;
    for (int g = 3; g >= 0; g--)
        for (bface_t* f : groups[g]) {
            *link = f;
            link = &f->next;
        }
    *link = nullptr;
}

// Points of the larger part of w when the polygon code splits it by the
// plane: the points on that side or on the plane, plus one for every edge
// that crosses from one side to the other.
static uint32_t ChopPointCount(const Winding* w, const vec_t* normal, vec_t dist, vec_t epsilon)
{
    uint32_t n = w->m_NumPoints;
    // n + 1 is then within the caller's limit, so the exact count is needed just for windings that
    // are already full.
    if (n <= MAX_POINTS_ON_WINDING - 1)
        return n + 1;  // never more than one point more
    std::vector<int> sides(n);
    bool front = false, back = false;
    for (uint32_t i = 0; i < n; i++) {
        vec_t d = DotProduct(w->m_Points[i], normal) - dist;
        sides[i] = d > epsilon ? SIDE_FRONT : d < -epsilon ? SIDE_BACK : SIDE_ON;
        front |= sides[i] == SIDE_FRONT;
        back |= sides[i] == SIDE_BACK;
    }
    if (!front)
        return 0;
    if (!back)
        return n;
    // For example, with one point in front and three behind, two edges cross: nfront is 1 + 2 = 3,
    // nback is 3 + 2 = 5, and the result is 5.
    uint32_t nfront = 0, nback = 0;
    for (uint32_t i = 0; i < n; i++) {
        int s = sides[i], next = sides[(i + 1) % n];
        if (s != SIDE_BACK)
            nfront++;
        if (s != SIDE_FRONT)
            nback++;
        if (s != SIDE_ON && next != SIDE_ON && s != next) {
            nfront++;
            nback++;
        }
    }
    return nfront > nback ? nfront : nback;
}

// Starts each face as a large polygon on its plane and clips it by the other planes of the hull.
// Faces left with almost no area are removed from the hull, so the list can be shorter afterwards.
void MakeHullFaces(brush_t* b, brushhull_t* h)
{
    SortSides(h);

restart:
    h->bounds.reset();
    // A restart comes back here with windings from the previous pass, which are rebuilt from
    // nothing.
    for (bface_t* f = h->faces; f; f = f->next) {
        delete f->w;
        f->w = nullptr;
    }
    for (bface_t* f = h->faces; f; f = f->next) {
        Winding* w = new Winding(f->plane->normal, f->plane->dist);
        for (bface_t* f2 = h->faces; f2; f2 = f2->next) {
            if (f2 == f)
                continue;
            // Plane numbers come in pairs of opposite planes, so ^ 1 turns 6 into 7 and 7 into 6.
            // Clipping by the flipped plane keeps the part behind f2, which is the inside of the
            // hull.
            const plane_t* p = &g_mapplanes[f2->planenum ^ 1];
            // a polygon of more points than windings hold would end the run
            // inside the polygon code, without naming the brush
            if (ChopPointCount(w, p->normal, p->dist, 0.00001) > MAX_POINTS_ON_WINDING) {
                // w is not attached to its face yet and has to be freed here. This face and those
                // after it are left with null windings.
                delete w;
                ItemError("Entity %i, Brush %i: a face has more than %d points", b->originalentitynum,
                          b->originalbrushnum, MAX_POINTS_ON_WINDING);
                return;
            }
            if (!w->Chop(p->normal, p->dist, 0.00001))
                break;
        }
        w->RemoveColinearPoints(0.04);
        // This also catches a polygon that was clipped away completely in the loop above.
        if (w->getArea() < 0.1) {
            delete w;
            // take the face out of the list and start over
            for (bface_t** link = &h->faces; *link; link = &(*link)->next) {
                if (*link == f) {
                    *link = f->next;
                    break;
                }
            }
            delete f->w;
            delete f;
            // The removed plane has already clipped the windings built so far, so they are made
            // again without it. One face fewer per restart means that this ends.
            goto restart;
        }
        f->w = w;
        f->contents = CONTENTS_EMPTY;
        w->getBounds(f->bounds);
        for (uint32_t i = 0; i < w->m_NumPoints; i++)
            h->bounds.add(w->m_Points[i]);
    }

    for (int i = 0; i < 3; i++) {
        if (h->bounds.mins[i] < -BOGUS_WORLD_LIMIT || h->bounds.maxs[i] > BOGUS_WORLD_LIMIT) {
            ItemFatal(assume_BRUSH_OUTSIDE_WORLD,
                      "Entity %i, Brush %i: outside world(+/-%d): (%.0f,%.0f,%.0f)-(%.0f,%.0f,%.0f)",
                      b->originalentitynum, b->originalbrushnum, BOGUS_WORLD_LIMIT,
                      h->bounds.mins[0], h->bounds.mins[1], h->bounds.mins[2],
                      h->bounds.maxs[0], h->bounds.maxs[1], h->bounds.maxs[2]);
        }
    }
}

// Moves o by the hull box for a plane of normal n.
static void OffsetSimple(const vec_t* n, const vec3_t hmins, const vec3_t hmaxs, vec3_t o)
{
    // A zero component takes hmins, which does not alter the plane's distance. For n = (0.6, 0,
    // 0.8) and the default hull 1 box the origin moves by (16, -16, 36), pushing the plane out by
    // 0.6 * 16 + 0.8 * 36 = 38.4.
    for (int i = 0; i < 3; i++)
        o[i] += n[i] > 0 ? hmaxs[i] : hmins[i];
}

// Scales the box by the normal, so slopes grow less than in OffsetSimple: n = (0.6, 0, 0.8) with
// the default hull 1 box moves the origin by (9.6, 0, 28.8), which is 28.8 along n instead of
// 38.4.
static void OffsetNormalized(const vec_t* n, const vec3_t hmins, const vec3_t hmaxs, vec3_t o)
{
    for (int i = 0; i < 3; i++) {
        if (n[i] == 0)
            continue;
        o[i] += n[i] > 0 ? n[i] * hmaxs[i] : n[i] * (-hmins[i]);
    }
}

// Planes facing up steeply enough to have a z component above 0.7 are raised by the box height
// alone; others, including those facing down, get the full box corner.
static void OffsetPrecise(const vec_t* n, const vec3_t hmins, const vec3_t hmaxs, vec3_t o)
{
    if (n[2] > 0.7)
        o[2] += hmaxs[2];
    else
        OffsetSimple(n, hmins, hmaxs, o);
}

static void OffsetForClipType(cliptype type, const vec_t* n, const vec3_t hmins, const vec3_t hmaxs, vec3_t o)
{
    switch (type) {
    case clip_precise:
        OffsetPrecise(n, hmins, hmaxs, o);
        break;
    // Legacy shares this offset but gets no edge bevels in ExpandBrushWithShape; smallest differs
    // from simple in the same way.
    case clip_normalized:
    case clip_legacy:
        OffsetNormalized(n, hmins, hmaxs, o);
        break;
    case clip_smallest:
    case clip_simple:
    default:
        OffsetSimple(n, hmins, hmaxs, o);
        break;
    }
}

static bool WindingHasPoint(const Winding* w, const vec_t* p)
{
    for (uint32_t i = 0; i < w->m_NumPoints; i++)
        if (VectorCompare(w->m_Points[i], p, 0.004))
            return true;
    return false;
}

static void CheckShapeUsable(const hullshape_t* shape);

// A brush without a shape name uses the default shape of the hull. Among shapes of equal name the
// first one counts and each further one gives a warning.
const hullshape_t* FindHullShapeForBrush(const brush_t* b, int hullnum)
{
    const char* name = b->hullshapes[hullnum];
    if (!name) {
        CheckShapeUsable(&g_defaulthulls[hullnum]);
        return &g_defaulthulls[hullnum];
    }
    const hullshape_t* found = nullptr;
    for (int i = 0; i < g_numhullshapes; i++) {
        const hullshape_t* s = &g_hullshapes[i];
        if (!s->name || strcmp(s->name, name) != 0)
            continue;
        if (!found)
            found = s;
        else
            Warning("Entity %i, Brush %i: Found several info_hullshape entities with the same name '%s'.",
                    b->originalentitynum, b->originalbrushnum, name);
    }
    if (!found)
        Error("Entity %i, Brush %i: Couldn't find info_hullshape entity '%s'.",
              b->originalentitynum, b->originalbrushnum, name);
    CheckShapeUsable(found);
    return found;
}

// The growth by a shape needs faces with points and vertexes; checked here,
// on the main thread, before the pool uses the shape.
static void CheckShapeUsable(const hullshape_t* shape)
{
    // A disabled shape leads to growth by the box and one without brushes adds no planes, so
    // neither has its faces read.
    if (shape->disabled || shape->numbrushes <= 0)
        return;
    const hullbrush_t* hb = shape->brushes[0];
    bool usable = hb->numfaces > 0 && hb->numvertexes > 0;
    for (int i = 0; i < hb->numfaces && usable; i++)
        if (hb->faces[i].numvertexes <= 0)
            usable = false;
    kzassume(usable, assume_first);
}

void ExpandBrush(brush_t* b, int hullnum)
{
    ExpandBrushWithShape(b, hullnum, FindHullShapeForBrush(b, hullnum));
}

// Takes a shape that has already been looked up. The planes of a box growth are added as slanted
// faces, edge bevels and six box planes, in that order.
void ExpandBrushWithShape(brush_t* b, int hullnum, const hullshape_t* shape)
{
    brushhull_t* hull0 = &b->hulls[0];
    brushhull_t* hull = &b->hulls[hullnum];

    // An enabled shape without brushes leaves the hull without planes.
    if (!shape->disabled) {
        if (shape->numbrushes > 0)
            ExpandBrushWithHullBrush(b, hull0, shape->brushes[0], hull);
        return;
    }

    const vec_t* hmins = g_hull_size[hullnum][0];
    const vec_t* hmaxs = g_hull_size[hullnum][1];
    // Indexed by axis, then 0 for the negative and 1 for the positive side.
    bool axialbevel[3][2] = {{false, false}, {false, false}, {false, false}};

    // face planes
    for (bface_t* f = hull0->faces; f; f = f->next) {
        const plane_t* p = f->plane;
        // Axial faces add no plane here, because the box planes at the end cover those directions.
        // A bevel side is just noted, so that its box plane stays unmoved.
        if (p->type <= PLANE_Z) {
            if (f->bevel)
                axialbevel[p->type][p->normal[p->type] > 0 ? 1 : 0] = true;
            continue;
        }
        vec3_t origin;
        VectorCopy(p->origin, origin);
        if (!f->bevel)
            OffsetForClipType(g_cliptype, p->normal, hmins, hmaxs, origin);
        AddHullPlane(hull, p->normal, origin, false);
    }

    // edge bevels
    if (g_cliptype == clip_normalized || g_cliptype == clip_simple || g_cliptype == clip_precise) {
        bool warned = false;
        for (bface_t* f = hull0->faces; f; f = f->next) {
            const Winding* w = f->w;
            if (!w)
                continue;
            for (uint32_t i = 0; i < w->m_NumPoints; i++) {
                const vec_t* v1 = w->m_Points[i];
                const vec_t* v2 = w->m_Points[(i + 1) % w->m_NumPoints];
                const bface_t* other = nullptr;
                for (const bface_t* g = hull0->faces; g; g = g->next) {
                    if (g == f || !g->w || g->w->m_NumPoints == 0)
                        continue;
                    // The direction of the edge does not matter here, and the first face holding
                    // both points is taken.
                    if (WindingHasPoint(g->w, v1) && WindingHasPoint(g->w, v2)) {
                        other = g;
                        break;
                    }
                }
                if (!other) {
                    // Limited to hull 1 so that one brush is not reported again for the other
                    // hulls.
                    if (hullnum == 1 && !warned) {
                        ItemWarning("Illegal Brush (edge without opposite face): Entity %i, Brush %i\n",
                                    b->originalentitynum, b->originalbrushnum);
                        warned = true;
                    }
                    continue;
                }
                vec3_t edge;
                VectorSubtract(v2, v1, edge);
                // A cleared edge gives no usable normal below, so it fails the component test and
                // adds no bevel.
                if (VectorLength(edge) < 0.00001)
                    VectorClear(edge);
                const vec_t* fn = f->plane->normal;
                const vec_t* gn = other->plane->normal;
                for (int k = 0; k < 3; k++) {
                    // Opposite signs mean that the edge lies on the outline of the brush as seen
                    // along axis k, which is where a bevel parallel to that axis belongs.
                    if (!(fn[k] * gn[k] < -0.00001))
                        continue;
                    vec3_t axis = {0, 0, 0};
                    // The sign follows the side f faces, so that the cross product points out of
                    // the brush.
                    axis[k] = fn[k] > 0 ? -1 : 1;
                    vec3_t normal;
                    CrossProduct(edge, axis, normal);
                    VectorNormalize(normal);
                    int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
                    // normal[k] is zero by construction; if another component is zero too, the
                    // plane is axial and the box planes already serve it.
                    if (!(std::fabs(normal[k1]) > 0.00001 && std::fabs(normal[k2]) > 0.00001))
                        continue;
                    vec3_t origin;
                    VectorCopy(v1, origin);
                    OffsetForClipType(g_cliptype, normal, hmins, hmaxs, origin);
                    // The edge turns up again from the other face, with edge and axis both
                    // reversed and so the same normal; the check drops that repeat.
                    AddHullPlane(hull, normal, origin, true);
                }
            }
        }
    }

    // box planes
    for (int k = 0; k < 3; k++) {
        vec3_t normal = {0, 0, 0};
        normal[k] = -1;
        vec3_t origin;
        // A brush starting at x = 64 gets its default hull 1 plane at 64 - 16 = 48, or stays at 64
        // if that side is a bevel.
        if (axialbevel[k][0])
            VectorCopy(hull0->bounds.mins, origin);
        else
            VectorAdd(hull0->bounds.mins, hmins, origin);
        AddHullPlane(hull, normal, origin, false);
    }
    for (int k = 0; k < 3; k++) {
        vec3_t normal = {0, 0, 0};
        normal[k] = 1;
        vec3_t origin;
        if (axialbevel[k][1])
            VectorCopy(hull0->bounds.maxs, origin);
        else
            VectorAdd(hull0->bounds.maxs, hmaxs, origin);
        AddHullPlane(hull, normal, origin, false);
    }
}
