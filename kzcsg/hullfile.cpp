// Hull definitions: the hull definition file, info_hullshape shapes, and the
// growth of a brush by a convex shape (Minkowski sum with the mirrored shape).
#include <algorithm>
#include <array>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "csg.h"
#include "filelib.h"

// Sets the sizes and shapes a hull can have, then grows brushes by those shapes. LoadHullfile
// replaces the box sizes in g_hull_size, while CreateHullShape turns an entity's brush into a
// hullbrush_t of faces, edges and vertexes relative to the entity's origin. Shapes are kept in a
// global table, with separate copies for the hulls they serve as default. ExpandBrushWithHullBrush
// only reads a finished shape, and relies on the edge direction and outward normals that
// CreateHullBrush stored. InitDefaultHulls has to fill the default slots before shapes claim them,
// and ResetHullShapes releases everything and brings that state back.
hullshape_t g_hullshapes[MAX_HULLSHAPES];
// Slots below this count are filled and own their name and brushes; ResetHullShapes frees exactly
// that range.
int g_numhullshapes = 0;
// One slot per hull, each owning deep copies rather than pointers into g_hullshapes, because both
// tables are freed separately.
hullshape_t g_defaulthulls[NUM_HULLS];

// CreateHullBrush enforces these three limits: a shape may have exactly 256 of each, and one more
// makes it an invalid brush.
#define MAX_HULLBRUSH_FACES 256
#define MAX_HULLBRUSH_EDGES 256
#define MAX_HULLBRUSH_VERTEXES 256

// ---------------------------------------------------------------------------
// Hull definition file
// ---------------------------------------------------------------------------
// Reads up to count numbers, each in single precision as the hull sizes are
// stored; a value that is not finite as a float counts as unread.
static int ReadNumbers(FILE* f, double* values, int count)
{
    // The return value is the number of values stored before the first failure, so callers can
    // both test for a full set and report how far the line got.
    for (int i = 0; i < count; i++) {
        float v;
        if (fscanf(f, "%f", &v) != 1 || !std::isfinite(v))
            return i;
        values[i] = v;
    }
    return count;
}

static bool Expect(FILE* f, char c)
{
    // The blank in the format skips white space and line ends before the character. A character
    // that does not match is consumed too, so callers treat a mismatch as a parse failure.
    char got;
    return fscanf(f, " %c", &got) == 1 && got == c;
}

// Skips blanks and the character c when it comes next; anything else is
// left for the next read.
static void SkipOptional(FILE* f, char c)
{
    int got;
    do
        got = fgetc(f);
    while (got != EOF && isspace(got));
    if (got != EOF && got != c)
        ungetc(got, f);
}

void LoadHullfile(const char* filename)
{
    if (!filename)
        return;
    if (!q_exists(filename))
        Error("Could not find hull definition file '%s'\n", filename);
    Log("Loading hull definitions from '%s'\n", filename);
    FILE* f = OpenReadFile(filename, "r");
    if (!f)
        Error("Could not find hull definition file '%s'\n", filename);

    // The very first character picks the format: '(' means two parenthesised triples per hull,
    // anything else plain sizes. It is put back so that the chosen parser reads the file from its
    // start.
    int first = fgetc(f);
    if (first != EOF)
        ungetc(first, f);

    // Parsing works on a copy, and g_hull_size is replaced only after every hull has been read, so
    // a file that fails half way leaves the global sizes untouched.
    vec3_t sizes[NUM_HULLS][2];
    memcpy(sizes, g_hull_size, sizeof(sizes));
    if (first == '(') {
        for (int i = 0; i < NUM_HULLS; i++) {
            double v[6];
            int count = 0;
            if (Expect(f, '(')) {
                // count runs across both triples. For "(-16 -16 -36) (16 16" the first gives 3 and
                // the second adds 2, so the error reports 5; a missing second '(' leaves it at 3.
                count = ReadNumbers(f, v, 3);
                if (count == 3 && Expect(f, ')') && Expect(f, '('))
                    count += ReadNumbers(f, v + 3, 3);
                // A line holds its hull once it yields the six numbers;
                // the closing parenthesis after them may be missing.
                if (count == 6)
                    SkipOptional(f, ')');
            }
            if (count != 6) {
                fclose(f);
                Error("Could not parse old hull definition file '%s' (%d, %d)\n", filename, i, count);
            }
            for (int k = 0; k < 3; k++) {
                sizes[i][0][k] = v[k];
                sizes[i][1][k] = v[3 + k];
            }
        }
    } else {
        // This format starts at hull 1, so hull 0 keeps the sizes copied from g_hull_size.
        for (int i = 1; i < NUM_HULLS; i++) {
            double v[3];
            int count = ReadNumbers(f, v, 3);
            if (count != 3) {
                fclose(f);
                Error("Could not parse new hull definition file '%s' (%d, %d)\n", filename, i, count);
            }
            for (int k = 0; k < 3; k++) {
                // Full extents become a box centred on the origin: "32 32 72" gives mins -16 -16
                // -36 and maxs 16 16 36.
                float half = (float)v[k] / 2.0f;
                sizes[i][0][k] = -half;
                sizes[i][1][k] = half;
            }
        }
    }
    fclose(f);
    memcpy(g_hull_size, sizes, sizeof(sizes));
}

// ---------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------
static char* CopyString(const char* s)
{
    // The copy comes from new[] and belongs to the shape that stores it; FreeShape releases it
    // with delete[].
    size_t n = strlen(s) + 1;
    char* c = new char[n];
    memcpy(c, s, n);
    return c;
}

// Releases what a shape owns and leaves it empty with null pointers, so the slot can be refilled
// or passed here again. The disabled flag is not touched.
static void FreeShape(hullshape_t* s)
{
    for (int i = 0; i < s->numbrushes; i++)
        DeleteHullBrush(s->brushes[i]);
    delete[] s->brushes;
    delete[] s->name;
    s->brushes = nullptr;
    s->name = nullptr;
    s->numbrushes = 0;
}

// Gives each hull an empty, disabled default. The pointers are overwritten without being freed, so
// anything the slots own must be released first, as ResetHullShapes does.
void InitDefaultHulls()
{
    for (int h = 0; h < NUM_HULLS; h++) {
        hullshape_t* s = &g_defaulthulls[h];
        s->name = CopyString("");
        s->disabled = true;
        s->numbrushes = 0;
        s->brushes = nullptr;
    }
}

void ResetHullShapes()
{
    // The count must still be intact here, since it tells which slots own memory; it is zeroed
    // only after the loop.
    for (int i = 0; i < g_numhullshapes; i++)
        FreeShape(&g_hullshapes[i]);
    g_numhullshapes = 0;
    for (int h = 0; h < NUM_HULLS; h++)
        FreeShape(&g_defaulthulls[h]);
    InitDefaultHulls();
}

// Frees the vertex array of each face before the face array that holds the pointers to them. Null
// is accepted, and every array must come from new[].
void DeleteHullBrush(hullbrush_t* hb)
{
    if (!hb)
        return;
    for (int i = 0; i < hb->numfaces; i++)
        delete[] hb->faces[i].vertexes;
    delete[] hb->faces;
    delete[] hb->edges;
    delete[] hb->vertexes;
    delete hb;
}

// Makes a deep copy, so that original and copy can each go to DeleteHullBrush. Empty arrays become
// null pointers.
hullbrush_t* CopyHullBrush(const hullbrush_t* hb)
{
    hullbrush_t* c = new hullbrush_t();
    c->numfaces = hb->numfaces;
    c->faces = hb->numfaces ? new hullface_t[hb->numfaces] : nullptr;
    for (int i = 0; i < hb->numfaces; i++) {
        // The assignment also copies the vertexes pointer, which is replaced at once by an array
        // of the copy's own; sharing it would free the same array twice.
        c->faces[i] = hb->faces[i];
        int nv = hb->faces[i].numvertexes;
        c->faces[i].vertexes = nv ? new vec3_t[nv] : nullptr;
        if (nv)
            memcpy(c->faces[i].vertexes, hb->faces[i].vertexes, sizeof(vec3_t) * (size_t)nv);
    }
    c->numedges = hb->numedges;
    c->edges = hb->numedges ? new hulledge_t[hb->numedges] : nullptr;
    if (hb->numedges)
        memcpy(c->edges, hb->edges, sizeof(hulledge_t) * (size_t)hb->numedges);
    c->numvertexes = hb->numvertexes;
    c->vertexes = hb->numvertexes ? new vec3_t[hb->numvertexes] : nullptr;
    if (hb->numvertexes)
        memcpy(c->vertexes, hb->vertexes, sizeof(vec3_t) * (size_t)hb->numvertexes);
    return c;
}

namespace {

// Working form of one brush side: the plane is the set of points whose dot product with normal
// equals dist. w stays null until the winding is built, and CreateHullBrush deletes it on both its
// success and its failure path.
struct shapeface_t {
    vec3_t normal;
    vec_t dist;
    Winding* w;
};

bool SamePoint(const vec_t* a, const vec_t* b, double eps)
{
    return VectorCompare(a, b, eps);
}

bool OffGrid(double v)
{
    double r = std::floor(v + 0.5);
    double d = std::fabs(v - r);
    return d > 0 && d < 0.04;
}

}  // namespace

// Builds the shape in stages: planes, windings, edges, vertexes. Each stage runs only while valid
// holds, and a failure in any of them ends at the one cleanup block below. The caller owns the
// result; a brush without sides gives an empty hullbrush_t.
hullbrush_t* CreateHullBrush(const brush_t* b)
{
    vec3_t origin;
    GetVectorForKey(&g_entities[b->entitynum], "origin", origin);

    hullbrush_t* hb = new hullbrush_t();
    if (b->numsides <= 0)
        return hb;

    std::vector<shapeface_t> faces;
    bool valid = true;
    for (int i = 0; i < b->numsides && valid; i++) {
        const side_t* s = &g_brushsides[b->firstside + i];
        vec3_t p[3];
        for (int j = 0; j < 3; j++) {
            VectorSubtract(s->planepts[j], origin, p[j]);
            if (OffGrid(p[j][0]) || OffGrid(p[j][1]) || OffGrid(p[j][2]))
                Warning("Entity %i, Brush %i: vertex (%4.8f %4.8f %4.8f) of an info_hullshape entity is slightly off-grid.",
                        b->originalentitynum, b->originalbrushnum, p[j][0], p[j][1], p[j][2]);
        }
        vec3_t t1, t2, normal;
        VectorSubtract(p[0], p[1], t1);
        VectorSubtract(p[2], p[1], t2);
        CrossProduct(t1, t2, normal);
        // Three points on one line give a zero cross product and so no plane. The negated
        // comparison also catches a length that is not a number.
        if (!(VectorLength(normal) >= 0.00001)) {
            valid = false;
            break;
        }
        VectorNormalize(normal);
        // Removes rounding noise in two steps. Components under 0.00001 become zero, then a normal
        // almost along an axis is set exactly to it: (0.00005, 0, 0.99999) becomes (0, 0, 1). The
        // distance is computed afterwards, so the cleaned plane still passes through p[0].
        for (int k = 0; k < 3; k++)
            if (std::fabs(normal[k]) < 0.00001)
                normal[k] = 0;
        VectorNormalize(normal);
        for (int k = 0; k < 3; k++) {
            int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
            if (std::fabs(normal[k]) > 0.9999 && std::fabs(normal[k1]) < 0.0001 && std::fabs(normal[k2]) < 0.0001) {
                normal[k] = normal[k] > 0 ? 1 : -1;
                normal[k1] = normal[k2] = 0;
            }
        }
        if ((int)faces.size() >= MAX_HULLBRUSH_FACES) {
            valid = false;
            break;
        }
        shapeface_t f;
        VectorCopy(normal, f.normal);
        f.dist = DotProduct(normal, p[0]);
        f.w = nullptr;
        faces.push_back(f);
    }

    // windings
    for (size_t i = 0; i < faces.size() && valid; i++) {
        // Starts from a winding on the side's plane and cuts it by every other plane. Those are
        // passed reversed because the normals point out of the brush and its inside lies behind
        // them.
        Winding* w = new Winding(faces[i].normal, faces[i].dist);
        for (size_t j = 0; j < faces.size(); j++) {
            if (j == i)
                continue;
            vec3_t back;
            VectorNegate(faces[j].normal, back);
            if (!w->Chop(back, -faces[j].dist, 0.04))
                break;
        }
        // Stored before the test so that the cleanup block also deletes an empty winding. An empty
        // one means the side bounds no part of the brush, which makes the brush invalid.
        faces[i].w = w;
        if (w->m_NumPoints == 0)
            valid = false;
    }

    // edges, each kept once from the face with the lower index
    std::vector<hulledge_t> edges;
    for (size_t fi = 0; fi < faces.size() && valid; fi++) {
        const Winding* w = faces[fi].w;
        for (uint32_t i = 0; i < w->m_NumPoints && valid; i++) {
            const vec_t* a = w->m_Points[i];
            const vec_t* bpt = w->m_Points[(i + 1) % w->m_NumPoints];
            vec3_t delta;
            VectorSubtract(bpt, a, delta);
            // Edges shorter than 0.96 units are refused; written as a negation, the test refuses a
            // length that is not a number as well.
            if (!(VectorLength(delta) >= 0.96)) {
                valid = false;
                break;
            }
            int found = -1, count = 0;
            const vec_t* other[2] = {nullptr, nullptr};
            // On a closed brush the neighbouring face runs along the same edge in the opposite
            // direction, so the search is for bpt to a. Exactly one match is required: none means
            // a gap, more than one an ambiguous edge.
            for (size_t fj = 0; fj < faces.size(); fj++) {
                if (fj == fi)
                    continue;
                const Winding* w2 = faces[fj].w;
                for (uint32_t k = 0; k < w2->m_NumPoints; k++) {
                    const vec_t* c = w2->m_Points[k];
                    const vec_t* d = w2->m_Points[(k + 1) % w2->m_NumPoints];
                    if (SamePoint(c, bpt, 0.004) && SamePoint(d, a, 0.004)) {
                        found = (int)fj;
                        other[0] = c;
                        other[1] = d;
                        count++;
                    }
                }
            }
            if (count != 1) {
                valid = false;
                break;
            }
            const shapeface_t& f1 = faces[fi];
            const shapeface_t& f2 = faces[(size_t)found];
            // Both versions of the end points must lie within 0.00001 of both planes, much tighter
            // than the 0.004 used to match them, because later planes are placed through these
            // points.
            const vec_t* pts[4] = {a, bpt, other[0], other[1]};
            for (const vec_t* pt : pts) {
                if (std::fabs(DotProduct(pt, f1.normal) - f1.dist) > 0.00001 ||
                    std::fabs(DotProduct(pt, f2.normal) - f2.dist) > 0.00001)
                    valid = false;
            }
            if (!valid)
                break;
            // The edge was already stored when the lower-numbered face was handled, but the checks
            // above have now run from this side too. A cube has 24 winding edges and keeps 12.
            if ((size_t)found < fi)
                continue;
            if ((int)edges.size() >= MAX_HULLBRUSH_EDGES) {
                valid = false;
                break;
            }
            // The direction is tied to the order of the normals: normals[0] belongs to the face
            // that runs from a to bpt, and delta points back from bpt to a. Swapping only one of
            // the two would break the sign tests in ExpandBrushWithHullBrush.
            hulledge_t e;
            VectorCopy(f1.normal, e.normals[0]);
            VectorCopy(f2.normal, e.normals[1]);
            VectorCopy(bpt, e.point);
            VectorCopy(bpt, e.vertexes[0]);
            VectorCopy(a, e.vertexes[1]);
            VectorSubtract(a, bpt, e.delta);
            edges.push_back(e);
        }
    }

    // vertexes
    std::vector<std::array<vec_t, 3>> vertexes;
    for (size_t fi = 0; fi < faces.size() && valid; fi++) {
        const Winding* w = faces[fi].w;
        for (uint32_t i = 0; i < w->m_NumPoints && valid; i++) {
            bool seen = false;
            // Corners shared by several faces are merged within 0.004, so the 24 winding points of
            // a cube become 8 vertexes.
            for (const auto& v : vertexes)
                if (SamePoint(v.data(), w->m_Points[i], 0.004)) {
                    seen = true;
                    break;
                }
            if (seen)
                continue;
            if ((int)vertexes.size() >= MAX_HULLBRUSH_VERTEXES) {
                valid = false;
                break;
            }
            vertexes.push_back({w->m_Points[i][0], w->m_Points[i][1], w->m_Points[i][2]});
        }
    }
    for (const auto& v : vertexes) {
        if (!valid)
            break;
        // A vertex must be on a plane or clearly away from it. A distance of 0.01 makes the brush
        // invalid, while 0 or 16 passes.
        for (const shapeface_t& f : faces) {
            double d = std::fabs(DotProduct(v.data(), f.normal) - f.dist);
            if (d > 0.00001 && d < 0.04) {
                valid = false;
                break;
            }
        }
    }

    // Nothing has been attached to hb yet, so a plain delete is enough, and windings that were
    // never built are null, which delete ignores.
    if (!valid) {
        for (shapeface_t& f : faces)
            delete f.w;
        delete hb;
        Error("Entity %i, Brush %i: invalid brush. This brush cannot be used for info_hullshape.",
              b->originalentitynum, b->originalbrushnum);
    }

    // From here on the data moves into arrays that DeleteHullBrush frees. Each winding is deleted
    // once its points are copied; its first point also serves as the face's reference point.
    hb->numfaces = (int32_t)faces.size();
    hb->faces = new hullface_t[faces.size()];
    for (size_t i = 0; i < faces.size(); i++) {
        hullface_t* hf = &hb->faces[i];
        const Winding* w = faces[i].w;
        VectorCopy(faces[i].normal, hf->normal);
        VectorCopy(w->m_Points[0], hf->point);
        hf->numvertexes = (int32_t)w->m_NumPoints;
        hf->vertexes = new vec3_t[w->m_NumPoints];
        memcpy(hf->vertexes, w->m_Points, sizeof(vec3_t) * w->m_NumPoints);
        delete faces[i].w;
    }
    hb->numedges = (int32_t)edges.size();
    hb->edges = edges.empty() ? nullptr : new hulledge_t[edges.size()];
    if (!edges.empty())
        memcpy(hb->edges, edges.data(), sizeof(hulledge_t) * edges.size());
    hb->numvertexes = (int32_t)vertexes.size();
    hb->vertexes = vertexes.empty() ? nullptr : new vec3_t[vertexes.size()];
    for (size_t i = 0; i < vertexes.size(); i++)
        VectorCopy(vertexes[i], hb->vertexes[i]);

    Developer(DEVELOPER_LEVEL_MESSAGE, "info_hullshape @ (%.0f,%.0f,%.0f): %d faces, %d edges, %d vertexes.\n",
              origin[0], origin[1], origin[2], hb->numfaces, hb->numedges, hb->numvertexes);
    return hb;
}

// Registers the entity as the next shape and, for each bit set in defaulthulls, makes a copy the
// default of that hull: a value of 6 selects hulls 1 and 2.
void CreateHullShape(int entitynum, bool disabled, const char* name, int defaulthulls)
{
    entity_t* ent = &g_entities[entitynum];
    if (!*ValueForKey(ent, "origin"))
        Warning("info_hullshape with no ORIGIN brush.");
    if (g_numhullshapes >= MAX_HULLSHAPES)
        Error("Too many info_hullshape entities. Can not exceed %d.", MAX_HULLSHAPES);

    // The slot gets null brushes and a zero count before the table's count is raised, so a counted
    // slot can be handed to FreeShape even while it has no brush.
    hullshape_t* s = &g_hullshapes[g_numhullshapes];
    s->name = CopyString(name);
    s->disabled = disabled;
    s->numbrushes = 0;
    s->brushes = nullptr;
    g_numhullshapes++;

    // Origin brushes are not part of the shape. One remaining brush is converted, none leaves a
    // shape without brushes, and more than one is an error.
    int count = 0;
    for (int i = 0; i < ent->numbrushes; i++)
        if (g_mapbrushes[ent->firstbrush + i].contents != CONTENTS_ORIGIN)
            count++;
    if (count > 1) {
        const brush_t* first = &g_mapbrushes[ent->firstbrush];
        Error("Entity %i, Brush %i: Too many brushes in info_hullshape.", first->originalentitynum,
              first->originalbrushnum);
    }
    if (count == 1) {
        s->brushes = new hullbrush_t*[1];
        for (int i = 0; i < ent->numbrushes; i++) {
            const brush_t* b = &g_mapbrushes[ent->firstbrush + i];
            if (b->contents == CONTENTS_ORIGIN)
                continue;
            s->brushes[0] = CreateHullBrush(b);
            s->numbrushes = 1;
        }
    }

    for (int h = 0; h < NUM_HULLS; h++) {
        if (!(defaulthulls & (1 << h)))
            continue;
        hullshape_t* d = &g_defaulthulls[h];
        // Frees the previous default first, so when several shapes claim the same hull the last
        // one created stays.
        FreeShape(d);
        d->name = CopyString(s->name);
        d->disabled = s->disabled;
        d->numbrushes = s->numbrushes;
        d->brushes = s->numbrushes ? new hullbrush_t*[s->numbrushes] : nullptr;
        for (int i = 0; i < s->numbrushes; i++)
            d->brushes[i] = CopyHullBrush(s->brushes[i]);
    }
}

// ---------------------------------------------------------------------------
// Growth by a shape
// ---------------------------------------------------------------------------
static bool WindingHasEdge(const Winding* w, const vec_t* from, const vec_t* to)
{
    for (uint32_t k = 0; k < w->m_NumPoints; k++)
        if (SamePoint(w->m_Points[k], from, 0.004) && SamePoint(w->m_Points[(k + 1) % w->m_NumPoints], to, 0.004))
            return true;
    return false;
}

// Adds to hull the planes of hull0 grown by the shape, in three groups: brush faces, pairs of a
// brush edge and a shape edge, and shape faces. The first group leaves out planes that the last
// one supplies, so the two loops have to change together.
void ExpandBrushWithHullBrush(const brush_t* brush, const brushhull_t* hull0, const hullbrush_t* hb, brushhull_t* hull)
{
    // The loops below read vertexes[0] of the shape and of its faces without checking the counts,
    // so they depend on this condition.
    bool usable = hb->numfaces > 0 && hb->numvertexes > 0;
    for (int i = 0; i < hb->numfaces && usable; i++)
        if (hb->faces[i].numvertexes <= 0)
            usable = false;
    kzassume(usable, assume_first);

    std::vector<bool> marked((size_t)hb->numfaces, false);

    // brush faces
    for (const bface_t* f = hull0->faces; f; f = f->next) {
        const vec_t* n = f->plane->normal;
        // Looks for a shape face that points against the brush face and is flat along n to within
        // 0.004. The shape-face loop then adds that plane, so it is not added here.
        int parallel = -1;
        for (int i = 0; i < hb->numfaces; i++) {
            const hullface_t* hf = &hb->faces[i];
            if (DotProduct(n, hf->normal) > -0.96)
                continue;
            double lo = DotProduct(hf->vertexes[0], n), hi = lo;
            for (int k = 1; k < hf->numvertexes; k++) {
                double d = DotProduct(hf->vertexes[k], n);
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
            if (hi - lo <= 0.004) {
                parallel = i;
                break;
            }
        }
        if (parallel >= 0) {
            // A bevel plane must not be grown; the mark tells the shape-face loop to leave out the
            // offset.
            if (f->bevel)
                marked[(size_t)parallel] = true;
            continue;
        }
        // The shape vertex lying furthest against n decides how far the plane moves out. With n =
        // (0.6, 0, 0.8) and a box of 16 units each way, the lowest dot product is -22.4, so
        // subtracting that vertex moves the plane out by 22.4.
        const vec_t* best = hb->vertexes[0];
        double bestdot = DotProduct(best, n);
        for (int k = 1; k < hb->numvertexes; k++) {
            double d = DotProduct(hb->vertexes[k], n);
            if (d < bestdot - 0.00001) {
                best = hb->vertexes[k];
                bestdot = d;
            }
        }
        vec3_t origin;
        VectorCopy(f->plane->origin, origin);
        if (!f->bevel)
            VectorSubtract(origin, best, origin);
        AddHullPlane(hull, n, origin, true);
    }

    // edge pairs
    bool warned = false;
    for (const bface_t* f = hull0->faces; f; f = f->next) {
        const Winding* w = f->w;
        if (!w)
            continue;
        // Each brush edge is met twice, once from either face, with p and q swapped. Both visits
        // are needed: shape edges are stored in one direction only, and the sign tests accept that
        // direction from just one side.
        for (uint32_t i = 0; i < w->m_NumPoints; i++) {
            const vec_t* a = w->m_Points[i];
            const vec_t* b = w->m_Points[(i + 1) % w->m_NumPoints];
            const bface_t* other = nullptr;
            int count = 0;
            for (const bface_t* g = hull0->faces; g; g = g->next) {
                if (g == f || !g->w)
                    continue;
                if (WindingHasEdge(g->w, b, a)) {
                    other = g;
                    count++;
                }
            }
            // Without exactly one opposite face there is no second normal to work with, so this
            // edge adds no plane. The warning appears once per call, however many edges are
            // affected.
            if (count != 1) {
                if (!warned) {
                    ItemWarning("Illegal Brush (edge without opposite face): Entity %i, Brush %i\n",
                                brush->originalentitynum, brush->originalbrushnum);
                    warned = true;
                }
                continue;
            }
            const vec_t* p = f->plane->normal;
            const vec_t* q = other->plane->normal;
            vec3_t e, ab;
            CrossProduct(p, q, e);
            VectorNormalize(e);
            VectorSubtract(a, b, ab);
            double len = VectorLength(ab);
            // Scaling to the edge's length puts e on the same footing as the unnormalized delta,
            // so the 0.04 limits below act as distances. The unit copy en is kept for the cross
            // product.
            VectorScale(e, len, e);
            vec3_t en;
            VectorCopy(e, en);
            VectorNormalize(en);
            for (int k = 0; k < hb->numedges; k++) {
                const hulledge_t* E = &hb->edges[k];
                // The two edges form a face of the sum only if each one's direction separates the
                // other's two normals. With p = (1,0,0), q = (0,1,0) and delta along (1,-1,0), the
                // first half passes and the resulting normal is (0.707, 0.707, 0), between p and
                // q.
                if (!(DotProduct(p, E->delta) > 0.04 && DotProduct(q, E->delta) < -0.04 &&
                      DotProduct(E->normals[0], e) > 0.04 && DotProduct(E->normals[1], e) < -0.04))
                    continue;
                vec3_t dn, normal;
                VectorCopy(E->delta, dn);
                VectorNormalize(dn);
                CrossProduct(en, dn, normal);
                // Nearly parallel edges span no plane, and their cross product is too short to
                // give a usable direction.
                if (VectorNormalize(normal) < 0.00001)
                    continue;
                vec3_t origin;
                // The normal is perpendicular to both edges, so the difference of any point on one
                // and any point on the other gives the same plane.
                VectorSubtract(b, E->point, origin);
                AddHullPlane(hull, normal, origin, true);
            }
        }
    }

    // shape faces
    for (int i = 0; i < hb->numfaces; i++) {
        const hullface_t* hf = &hb->faces[i];
        // Finds the brush point lying furthest against the shape face's normal; best stays null
        // when no face has a winding, and then no plane is added.
        const vec_t* best = nullptr;
        double bestdot = 0;
        for (const bface_t* f = hull0->faces; f; f = f->next) {
            if (!f->w)
                continue;
            for (uint32_t k = 0; k < f->w->m_NumPoints; k++) {
                double d = DotProduct(f->w->m_Points[k], hf->normal);
                if (!best || d < bestdot - 0.00001) {
                    best = f->w->m_Points[k];
                    bestdot = d;
                }
            }
        }
        if (!best)
            continue;
        vec3_t normal, origin;
        VectorNegate(hf->normal, normal);
        VectorCopy(best, origin);
        // With a brush top at z = 64 and a shape face (0,0,-1) at z = -16, the new plane faces up
        // at 64 + 16 = 80. If the top is a bevel, the face is marked and the plane stays at 64.
        if (!marked[(size_t)i])
            VectorSubtract(origin, hf->point, origin);
        AddHullPlane(hull, normal, origin, true);
    }
}
