// Merging coplanar faces into larger convex polygons, and cutting faces that
// are too large in texture space for one lightmap.
#include <cmath>

#include "bsp.h"
#include "messages.h"

#define MERGE_EPSILON 0.04          // shared points and straight runs
#define MERGE_NORMAL_EPSILON 1e-5   // shortest edge direction that is normalised
#define SUBDIVIDE_MARGIN 16         // texels the back piece stays below the subdivide size

static bool SamePoint(const double a[3], const double b[3])
{
    for (int k = 0; k < 3; k++)
        if (std::fabs(a[k] - b[k]) > MERGE_EPSILON)
            return false;
    return true;
}

// Unit vector of normal x delta, zero when shorter than 1e-5.
static void EdgeOutward(const double normal[3], const double delta[3], double out[3])
{
    CrossProduct(normal, delta, out);
    double len = std::sqrt(DotProduct(out, out));
    if (len < MERGE_NORMAL_EPSILON) {
        VectorClear(out);
        return;
    }
    VectorScale(out, 1.0 / len, out);
}

// The merged polygon of f and g, or null when they may not merge.
static face_t* TryMerge(face_t* f, face_t* g)
{
    if (f->numpoints == -1 || g->numpoints == -1)
        return nullptr;
    if (f->texinfo_index != g->texinfo_index || f->contents != g->contents || f->planenum != g->planenum ||
        f->face_kind != g->face_kind || f->detaillevel != g->detaillevel)
        return nullptr;
    const int fn = f->numpoints, gn = g->numpoints;
    if (fn <= 0 || gn <= 0)
        return nullptr;

    int j = 0, i = 0;
    bool found = false;
    for (j = 0; j < fn && !found; j++) {
        const double* p1 = f->pts[j];
        const double* p2 = f->pts[(j + 1) % fn];
        for (i = 0; i < gn; i++) {
            if (SamePoint(p1, g->pts[(i + 1) % gn]) && SamePoint(p2, g->pts[i])) {
                found = true;
                break;
            }
        }
        if (found)
            break;
    }
    if (!found)
        return nullptr;

    const double* normal = g_mapplanes[f->planenum].normal;
    const double* p1 = f->pts[j];
    const double* p2 = f->pts[(j + 1) % fn];
    double delta[3], outward[3];

    // Convexity at the first shared point.
    VectorSubtract(p1, f->pts[(j + fn - 1) % fn], delta);
    EdgeOutward(normal, delta, outward);
    VectorSubtract(g->pts[(i + 2) % gn], p1, delta);
    double dot1 = DotProduct(delta, outward);
    if (dot1 > MERGE_EPSILON)
        return nullptr;

    // Convexity at the second shared point.
    VectorSubtract(f->pts[(j + 2) % fn], p2, delta);
    EdgeOutward(normal, delta, outward);
    VectorSubtract(g->pts[(i + gn - 1) % gn], p2, delta);
    double dot2 = DotProduct(delta, outward);
    if (dot2 > MERGE_EPSILON)
        return nullptr;

    if (fn + gn > MAXEDGES)
        return nullptr;
    const bool keep_p1 = dot1 < -MERGE_EPSILON;
    const bool keep_p2 = dot2 < -MERGE_EPSILON;

    face_t* nf = NewFaceFromFace(f);
    int n = 0;
    for (int k = (j + 1) % fn; k != j; k = (k + 1) % fn) {
        if (k == (j + 1) % fn && !keep_p2)
            continue;
        VectorCopy(f->pts[k], nf->pts[n]);
        n++;
    }
    for (int l = (i + 1) % gn; l != i; l = (l + 1) % gn) {
        if (l == (i + 1) % gn && !keep_p1)
            continue;
        VectorCopy(g->pts[l], nf->pts[n]);
        n++;
    }
    nf->numpoints = n;
    return nf;
}

void MergePlaneFaces(surface_t* plane)
{
    face_t* accepted = nullptr;  // most recently accepted first
    face_t* next;
    for (face_t* f = plane->faces; f; f = next) {
        next = f->next;
        face_t* g = accepted;
        while (g) {
            face_t* merged = TryMerge(f, g);
            if (!merged) {
                g = g->next;
                continue;
            }
            FreeFace(f);
            g->numpoints = -1;
            f = merged;
            g = accepted;  // try the grown face against everything again
        }
        f->next = accepted;
        accepted = f;
    }

    // Keep the live faces in the order of their acceptance.
    face_t* list = nullptr;
    for (face_t* f = accepted; f; f = next) {
        next = f->next;
        if (f->numpoints == -1) {
            FreeFace(f);
            continue;
        }
        f->next = list;
        list = f;
    }
    plane->faces = list;
}

void MergeAll(surface_t* surfhead)
{
    Verbose("---- MergeAll ----\n");
    int mergefaces = 0;
    for (surface_t* s = surfhead; s; s = s->next) {
        MergePlaneFaces(s);
        for (face_t* f = s->faces; f; f = f->next)
            mergefaces++;
    }
    Verbose("%i mergefaces\n", mergefaces);
}

void SubdivideFace(face_t* f, face_t** prevptr)
{
    if (f->texinfo_index == -1)
        return;
    if (f->texinfo_index < 0 || f->texinfo_index >= g_numtexinfo)
        return;
    const bsptexinfo_t* tex = &g_texinfo[f->texinfo_index];
    if (tex->flags & TEX_SPECIAL)
        return;
    if (f->face_kind == face_hint || f->face_kind == face_skip || f->face_kind == face_null ||
        f->face_kind == face_discardable)
        return;

    for (int axis = 0; axis < 2; axis++) {
        for (;;) {
            const double v[3] = {tex->vecs[axis][0], tex->vecs[axis][1], tex->vecs[axis][2]};
            if (f->numpoints <= 0)
                break;
            double mins = 9.9e307, maxs = -9.9e307;
            for (int i = 0; i < f->numpoints; i++) {
                double d = DotProduct(f->pts[i], v);
                if (d < mins)
                    mins = d;
                if (d > maxs)
                    maxs = d;
            }
            if (maxs - mins <= g_subdivide_size)
                break;

            const double len = std::sqrt(DotProduct(v, v));
            if (len < 1e-5)
                break;  // a projection this short cannot span the extent; nothing to cut along
            plane_t cut = {};
            VectorScale(v, 1.0 / len, cut.normal);
            cut.dist = (mins + g_subdivide_size - SUBDIVIDE_MARGIN) / len;

            face_t* const after = f->next;
            face_t* front = nullptr;
            face_t* back = nullptr;
            SplitFace(f, &cut, &front, &back);
            if (!front || !back) {
                Developer(DEVELOPER_LEVEL_SPAM, "SubdivideFace: didn't split the %d-sided polygon @(%.0f,%.0f,%.0f)",
                          f->numpoints, f->pts[0][0], f->pts[0][1], f->pts[0][2]);
                // The face stays as it is; a piece made beside it is dropped.
                if (front && front != f)
                    FreeFace(front);
                if (back && back != f)
                    FreeFace(back);
                break;  // cutting again on this axis would give the same result
            }
            *prevptr = back;
            back->next = front;
            front->next = after;
            f = back;
        }
    }
}
