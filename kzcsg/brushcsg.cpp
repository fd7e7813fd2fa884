// Brush CSG: the faces of each brush are cut against the other brushes of
// its entity, per hull, and only the pieces that separate different contents
// are written to the face files "%s.p0".."%s.p3". Solid detail brushes also
// go whole to the detail-brush files "%s.b0".."%s.b3". The records are
// written in brush order by csgoutput.cpp; the brushes a brush is cut
// against come from the spatial index of csgindex.cpp.
#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "bspfile.h"
#include "csg.h"
#include "winding.h"

#define CSG_CLIP_EPSILON 0.04
#define CSG_SPLIT_REACH 0.16

namespace {

bool IsSkipOrHint(const char* name)
{
    return HasPrefixNoCase(name, "SKIP") || HasPrefixNoCase(name, "HINT") || HasPrefixNoCase(name, "SOLIDHINT");
}

bool BoundsOverlap(const BoundingBox& a, const BoundingBox& b)
{
    for (int i = 0; i < 3; i++)
        if (a.mins[i] > b.maxs[i] + CSG_BOUNDS_SLACK || b.mins[i] - CSG_BOUNDS_SLACK > a.maxs[i])
            return false;
    return true;
}

bool BoundsApart(const BoundingBox& f, const BoundingBox& b)
{
    for (int i = 0; i < 3; i++)
        if (f.maxs[i] + CSG_BOUNDS_SLACK < b.mins[i] || b.maxs[i] < f.mins[i] - CSG_BOUNDS_SLACK)
            return true;
    return false;
}

int LevelInHull(const brush_t* b, int hull)
{
    return hull == 0 ? b->detaillevel : b->clipnodedetaillevel;
}

}  // namespace

// The in-place Clip keeps the front of the opposite plane: the same point
// sides mirrored and the same split points. Windings large enough to meet
// the point limit of the three-way Clip still go through it.
bool ClipWindingToBack(Winding& w, int planenum)
{
    if (w.m_NumPoints + 4 <= MAX_POINTS_ON_WINDING)
        return w.Clip(g_mapplanes[planenum ^ 1], true, CSG_CLIP_EPSILON);
    const plane_t& plane = g_mapplanes[planenum];
    Winding *front = nullptr, *back = nullptr;
    w.Clip(plane.normal, plane.dist, &front, &back, CSG_CLIP_EPSILON);
    delete front;
    if (!back)
        return false;
    w = std::move(*back);
    delete back;
    return true;
}

namespace {

void ReverseWinding(Winding* w)
{
    uint32_t n = w->m_NumPoints;
    for (uint32_t i = 0; i < n / 2; i++) {
        vec3_t t;
        VectorCopy(w->m_Points[i], t);
        VectorCopy(w->m_Points[n - 1 - i], w->m_Points[i]);
        VectorCopy(t, w->m_Points[n - 1 - i]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CSG of one brush
// ---------------------------------------------------------------------------

namespace {

// Faces and windings of the CSG's working lists, kept per thread for reuse:
// cutting a brush makes and drops many short-lived pieces, and taking them
// from the thread's own spares keeps that traffic out of the allocator and
// the pieces warm in the thread's cache. Every piece is taken and dropped
// by the same thread within one brush; the spares are freed with the thread.
class CSGFacePool {
public:
    CSGFacePool() = default;
    CSGFacePool(const CSGFacePool&) = delete;
    CSGFacePool& operator=(const CSGFacePool&) = delete;
    ~CSGFacePool()
    {
        for (bface_t* f : m_faces)
            delete f;
        for (Winding* w : m_windings)
            delete w;
    }

    Winding* TakeWinding()
    {
        if (m_windings.empty())
            return new Winding;
        Winding* w = m_windings.back();
        m_windings.pop_back();
        return w;
    }

    void DropWinding(Winding* w)
    {
        if (w)
            m_windings.push_back(w);
    }

    // A face like NewFaceFromFace(in): no winding, empty bounds.
    bface_t* TakeFace(const bface_t* in)
    {
        bface_t* f;
        if (m_faces.empty()) {
            f = new bface_t;
        } else {
            f = m_faces.back();
            m_faces.pop_back();
        }
        InitFaceFromFace(f, in);
        return f;
    }

    // A face like CopyFace(in).
    bface_t* CopyFace(const bface_t* in)
    {
        bface_t* f = TakeFace(in);
        f->used = in->used;
        if (in->w) {
            f->w = TakeWinding();
            *f->w = *in->w;
            f->w->getBounds(f->bounds);
        }
        return f;
    }

    void DropFace(bface_t* f)
    {
        DropWinding(f->w);
        f->w = nullptr;
        m_faces.push_back(f);
    }

private:
    std::vector<bface_t*> m_faces;
    std::vector<Winding*> m_windings;
};

thread_local CSGFacePool t_facepool;

}  // namespace

// Texture-alignment checks of a visible face about to be written.
static void CheckTextureAlignment(const brush_t* b, const bface_t* f, const char* texname)
{
    const bsptexinfo_t& tx = g_texinfo[f->texinfo];
    vec3_t s = {tx.vecs[0][0], tx.vecs[0][1], tx.vecs[0][2]};
    vec3_t t = {tx.vecs[1][0], tx.vecs[1][1], tx.vecs[1][2]};
    vec3_t texnormal;
    CrossProduct(t, s, texnormal);
    if (VectorNormalize(texnormal) < 0.00001)
        VectorClear(texnormal);
    if (std::fabs(DotProduct(texnormal, f->plane->normal)) <= 0.00001)
        ItemWarning("Entity %i, Brush %i: Malformed texture alignment (texture %s): Texture axis perpendicular to "
                    "face.",
                    b->originalentitynum, b->originalbrushnum, texname);
    bool bad = false;
    for (uint32_t i = 0; i < f->w->m_NumPoints && !bad; i++) {
        for (int a = 0; a < 2 && !bad; a++) {
            double val = tx.vecs[a][3] + DotProduct(tx.vecs[a], f->w->m_Points[i]);
            if (val < -99999 || val > 999999)
                bad = true;
        }
    }
    if (bad)
        ItemWarning("Entity %i, Brush %i: Malformed texture alignment (texture %s): Bad surface extents.",
                    b->originalentitynum, b->originalbrushnum, texname);
}

namespace {

// The brush being cut in one hull.
struct CSGCut {
    int brushnum;
    int hull;
    brush_t* b1;
    brushhull_t* bh1;
    int level1;  // its detail level in this hull
    CSGFacePool& pool;
};

// A brush that cuts it: its compact record, its planes and how the two
// brushes rank.
struct CSGCutter {
    const csghullbrush_t& b2;
    const int* planes;
    const int* planesend;
    bool overwrite;      // b2 wins where the faces of both lie on one plane
    bool more_detailed;  // b2 is more detailed than b1
    bool less_detailed;  // b1 is more detailed than b2
};

// A face list built by pushing to the front.
void PushFace(bface_t*& list, bface_t* f)
{
    f->next = list;
    list = f;
}

// A detail brush: a solid one goes whole to the detail-brush file; a
// non-solid kind other than the invisible ones is refused (false, after
// the item's error).
bool WriteDetailOfBrush(const CSGCut& cut)
{
    const brush_t* b1 = cut.b1;
    if (!cut.bh1->faces || !cut.level1)
        return true;
    switch (b1->contents) {
    case CONTENTS_TOEMPTY:
    case CONTENTS_BOUNDINGBOX:
    case CONTENTS_HINT:
    case CONTENTS_ORIGIN:
        return true;
    case CONTENTS_SOLID:
        WriteDetailBrush(cut.hull, cut.bh1->faces);
        return true;
    default:
        ItemError("Entity %i, Brush %i: %s brushes not allowed in detail\n", b1->originalentitynum,
                  b1->originalbrushnum, ContentsToString(b1->contents));
        return false;
    }
}

// The working list: copies of the brush's faces, each pushed to the front.
bface_t* CopyBrushFaces(const CSGCut& cut)
{
    bface_t* outside = nullptr;
    for (const bface_t* f = cut.bh1->faces; f; f = f->next) {
        bface_t* c = cut.pool.CopyFace(f);
        if (cut.b1->contents == CONTENTS_TOEMPTY)
            c->contents = c->backcontents = CONTENTS_TOEMPTY;
        PushFace(outside, c);
    }
    return outside;
}

// Whether brush b2 (number bn) cuts the brush at all: a brush that makes
// faces empty does not, nor one whose detail reach stays below the brush's
// level.
bool CutterReaches(const CSGCut& cut, const csghullbrush_t& b2)
{
    if (b2.contents == CONTENTS_TOEMPTY)
        return false;
    if (cut.hull == 0)
        return cut.b1->detaillevel + cut.b1->chopup >= b2.reach;
    return cut.b1->clipnodedetaillevel >= b2.reach;
}

// Of two faces on one plane, b2's overwrites b1's when b2 comes later; among
// brushes of the same contents the less detailed one wins, and in hull 0
// then the higher coplanar priority.
bool CutterOverwrites(const CSGCut& cut, int bn, const csghullbrush_t& b2)
{
    const brush_t* b1 = cut.b1;
    bool overwrite = cut.brushnum < bn;
    if (b1->contents == b2.contents) {
        if (cut.level1 != b2.level)
            overwrite = b2.level < cut.level1;
        else if (cut.hull == 0 && b1->coplanarpriority != b2.coplanarpriority)
            overwrite = b1->coplanarpriority < b2.coplanarpriority;
    }
    return overwrite;
}

// Is any part of f inside b2? The copy w of f's winding is cut by b2's
// faces and only the part behind each plane stays. The part behind a plane
// is the part in front of its opposite plane (plane number ^ 1: the same
// distances negated, the same split points), so the copy is clipped in
// place on the stack. A face of b2 on f's own plane that may not overwrite
// f keeps f whole wherever it stands in b2's list (every other way out of
// the cutting keeps f too), so it is looked for first. True when f lies
// wholly outside b2; otherwise w holds the part inside.
bool FaceOutsideCutter(const bface_t* f, const CSGCutter& c, Winding& w)
{
    bool outside_b2 = (f->w == nullptr);
    if (!c.overwrite)
        for (const int* g = c.planes; g != c.planesend && !outside_b2; g++)
            outside_b2 = *g == f->planenum;
    if (!outside_b2)
        w = *f->w;
    for (const int* g = c.planes; g != c.planesend && !outside_b2; g++) {
        if (*g == f->planenum) {
            if (!c.overwrite)
                outside_b2 = true;
            continue;
        }
        if (*g == (f->planenum ^ 1))
            continue;
        if (!ClipWindingToBack(w, *g))
            outside_b2 = true;
    }
    return outside_b2 || w.m_NumPoints == 0;
}

// Splits off the parts of f outside b2 (along the planes of b2 that the
// part inside, w, reaches with two points or more) and keeps them in
// `fragments`. Returns the part of f inside b2, or null when nothing of f
// is left behind the planes.
bface_t* SplitOffOutside(const CSGCut& cut, const CSGCutter& c, bface_t* f, const Winding& w, bface_t*& fragments)
{
    CSGFacePool& pool = cut.pool;
    for (const int* g = c.planes; g != c.planesend && w.m_NumPoints; g++) {
        if (*g == f->planenum || *g == (f->planenum ^ 1))
            continue;
        const plane_t* gplane = &g_mapplanes[*g];
        int near = 0;
        for (uint32_t i = 0; i < w.m_NumPoints; i++)
            if (DotProduct(w.m_Points[i], gplane->normal) - gplane->dist >= -CSG_SPLIT_REACH)
                near++;
        if (near <= 1)
            continue;
        Winding* front = pool.TakeWinding();
        Winding* back = pool.TakeWinding();
        const int parts = f->w->ClipInto(gplane->normal, gplane->dist, *front, *back, CSG_CLIP_EPSILON);
        if (parts & WINDING_HAS_FRONT) {
            bface_t* nf = pool.TakeFace(f);
            nf->w = front;
            front->getBounds(nf->bounds);
            PushFace(fragments, nf);
        } else {
            pool.DropWinding(front);
        }
        if (parts & WINDING_HAS_BACK) {
            pool.DropWinding(f->w);
            f->w = back;
            back->getBounds(f->bounds);
        } else {
            pool.DropWinding(back);
            pool.DropFace(f);
            return nullptr;
        }
    }
    return f;
}

// The part f of a face that lies inside b2: dropped when tiny, hidden by a
// more detailed b2, dropped inside a less detailed solid one; an empty-making
// brush takes b2's contents on the sides that b2 has no face on; otherwise
// the lower contents win and same contents drop it (but for SOLIDHINT).
void SettleFaceInside(const CSGCut& cut, const CSGCutter& c, bface_t* f, const char* texname, bface_t*& fragments)
{
    const brush_t* b1 = cut.b1;
    const csghullbrush_t& b2 = c.b2;
    CSGFacePool& pool = cut.pool;
    if (f->w->getArea() < g_tiny_threshold) {
        ItemVerbose("Entity %i, Brush %i: tiny penetration\n", b1->originalentitynum, b1->originalbrushnum);
        CountTinyClip();
        pool.DropFace(f);
        return;
    }
    if (c.more_detailed) {
        f->texinfo = -1;
        PushFace(fragments, f);
        return;
    }
    if (c.less_detailed && b2.contents == CONTENTS_SOLID) {
        pool.DropFace(f);
        return;
    }
    if (b1->contents == CONTENTS_TOEMPTY) {
        bool onfront = true, onback = true;
        for (const int* g = c.planes; g != c.planesend; g++) {
            if (*g == f->planenum)
                onfront = false;
            if (*g == (f->planenum ^ 1))
                onback = false;
        }
        if (onfront && f->contents < b2.contents)
            f->contents = b2.contents;
        if (onback && f->backcontents < b2.contents)
            f->backcontents = b2.contents;
        if (f->contents == CONTENTS_SOLID && f->backcontents == CONTENTS_SOLID &&
            !HasPrefixNoCase(texname, "SOLIDHINT"))
            pool.DropFace(f);
        else
            PushFace(fragments, f);
        return;
    }
    if (b2.contents < b1->contents) {
        f->contents = b2.contents;
        PushFace(fragments, f);
    } else if (b2.contents == b1->contents && HasPrefixNoCase(texname, "SOLIDHINT")) {
        f->contents = b2.contents;
        PushFace(fragments, f);
    } else {
        pool.DropFace(f);
    }
}

// Cuts every face of the working list by b2; returns the new list (in the
// reverse order of the pieces' settling, as every step pushes to the front).
bface_t* CutFacesByBrush(const CSGCut& cut, const CSGCutter& c, bface_t* outside)
{
    bface_t* fragments = nullptr;
    bface_t* next;
    for (bface_t* f = outside; f; f = next) {
        next = f->next;
        if (BoundsApart(f->bounds, c.b2.bounds)) {
            PushFace(fragments, f);
            continue;
        }
        const char* texname = GetTextureByNumber_CSG(f->texinfo);
        if (c.more_detailed && (f->texinfo == -1 || IsSkipOrHint(texname))) {
            PushFace(fragments, f);
            continue;
        }
        Winding w;
        if (FaceOutsideCutter(f, c, w)) {
            PushFace(fragments, f);
            continue;
        }
        f = SplitOffOutside(cut, c, f, w, fragments);
        if (f)
            SettleFaceInside(cut, c, f, texname, fragments);
    }
    return fragments;
}

// Writes a face left after the cutting: once facing out with its front
// contents, once reversed with the brush's own contents behind it. A tiny
// fragment is dropped instead. In hull 0 the brush face it came from is
// marked used and its texture alignment checked.
void WriteFragment(const CSGCut& cut, bface_t* f)
{
    const brush_t* b1 = cut.b1;
    const char* texname = GetTextureByNumber_CSG(f->texinfo);
    int front, back, backtexinfo;
    if (b1->contents == CONTENTS_TOEMPTY) {
        front = f->contents == CONTENTS_TOEMPTY ? CONTENTS_EMPTY : f->contents;
        back = f->backcontents == CONTENTS_TOEMPTY ? CONTENTS_EMPTY : f->backcontents;
        backtexinfo = IsSkipOrHint(texname) ? f->texinfo : -1;
    } else {
        front = f->contents == CONTENTS_TOEMPTY ? CONTENTS_EMPTY : f->contents;
        back = b1->contents;
        backtexinfo = f->texinfo;
    }
    if (HasPrefixNoCase(texname, "SOLIDHINT") && front != back) {
        f->texinfo = -1;
        backtexinfo = -1;
    } else if (b1->entitynum != 0 && texname[0] == '!') {
        backtexinfo = -1;
    }

    if (f->w->getArea() < g_tiny_threshold) {
        ItemVerbose("Entity %i, Brush %i: tiny fragment\n", b1->originalentitynum, b1->originalbrushnum);
        CountTinyFragment();
        cut.pool.DropFace(f);
        return;
    }

    if (cut.hull == 0) {
        for (bface_t* own = cut.bh1->faces; own; own = own->next) {
            if (own->planenum == f->planenum) {
                if (!own->used) {
                    own->used = true;
                    CountUsedFace();
                }
                break;
            }
        }
        if (f->texinfo >= 0 && !(g_texinfo[f->texinfo].flags & TEX_SPECIAL) && !IsSkipOrHint(texname))
            CheckTextureAlignment(b1, f, texname);
    }

    f->contents = front;
    WriteFace(cut.hull, f, cut.level1);

    f->contents = back;
    f->planenum ^= 1;
    f->plane = &g_mapplanes[f->planenum];
    f->texinfo = backtexinfo;
    ReverseWinding(f->w);
    WriteFace(cut.hull, f, cut.level1);
    cut.pool.DropFace(f);
}

}  // namespace

// The CSG of one brush in one hull: its detail record, then its faces cut
// by every brush of its entity that may reach it, in brush order, then the
// pieces left written.
static void CSGBrushHull(int brushnum, int hull)
{
    brush_t* b1 = &g_mapbrushes[brushnum];
    const CSGCut cut{brushnum, hull, b1, &b1->hulls[hull], LevelInHull(b1, hull), t_facepool};
    if (!WriteDetailOfBrush(cut))
        return;

    bface_t* outside = CopyBrushFaces(cut);

    const entity_t* e = &g_entities[b1->entitynum];
    thread_local std::vector<int> candidates;
    CandidateBrushes(brushnum, hull, e->firstbrush, e->numbrushes, candidates);
    const int* hullplanes = CSGHullPlanes(hull);
    for (int bn : candidates) {
        if (bn == brushnum)
            continue;
        // b2: read through its compact record, not the brush and its faces.
        const csghullbrush_t& b2 = CSGHullBrush(bn, hull);
        if (!CutterReaches(cut, b2))
            continue;
        const bool overwrite = CutterOverwrites(cut, bn, b2);
        if (!b2.numplanes || !BoundsOverlap(cut.bh1->bounds, b2.bounds) || !outside)
            continue;
        const int* planes2 = hullplanes + b2.firstplane;
        const CSGCutter cutter{b2, planes2, planes2 + b2.numplanes, overwrite, b2.level > cut.level1,
                               cut.level1 > b2.level};
        outside = CutFacesByBrush(cut, cutter, outside);
    }

    bface_t* next;
    for (bface_t* f = outside; f; f = next) {
        next = f->next;
        WriteFragment(cut, f);
    }
}

void CSGBrush(int brushnum)
{
    for (int hull = 0; hull < NUM_HULLS; hull++) {
        CSGBrushHull(brushnum, hull);
        if (CSGBrushFailed())
            return;
    }
}

// ---------------------------------------------------------------------------
// Per entity
// ---------------------------------------------------------------------------

void SortBrushesOfEntity(int entitynum)
{
    entity_t* e = &g_entities[entitynum];
    if (e->numbrushes <= 1)
        return;
    std::stable_sort(g_mapbrushes + e->firstbrush, g_mapbrushes + e->firstbrush + e->numbrushes,
                     [](const brush_t& a, const brush_t& b) { return a.contents < b.contents; });
}

void CSGEntity(int entitynum)
{
    entity_t* e = &g_entities[entitynum];
    if (e->numbrushes <= 0)
        return;
    SortBrushesOfEntity(entitynum);

    BuildHullIndexes(e->firstbrush, e->numbrushes);
    if (entitynum == 0)
        Log("%s\n", Localize("CSGBrush:"));
    std::string error;
    const bool ok = CSGBrushesInOrder(e->firstbrush, e->numbrushes, entitynum == 0, error);
    ClearHullIndexes();
    if (!ok)
        Error("%s", error.c_str());
    if (entitynum == 0)
        CheckFatal();

    WriteEntityEnd();
}

void WriteHullSizeFile(const char* path)
{
    FILE* f = fopen(path, "w");
    if (!f)
        Error("Couldn't open %s", path);
    NoteCreatedFile(path);  // this run's file from here on
    for (int h = 0; h < NUM_HULLS; h++) {
        fprintf(f, "%g %g %g %g %g %g\n", (double)(float)g_hull_size[h][0][0], (double)(float)g_hull_size[h][0][1],
                (double)(float)g_hull_size[h][0][2], (double)(float)g_hull_size[h][1][0],
                (double)(float)g_hull_size[h][1][1], (double)(float)g_hull_size[h][1][2]);
    }
    if (fclose(f) != 0)
        Error("File write failure");
}
