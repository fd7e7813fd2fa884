// Merging coplanar faces into larger convex polygons, and cutting faces that
// are too large in texture space for one lightmap.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "bsp.h"
#include "bsptree.h"
#include "itemmessages.h"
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

    face_t* nf = NewFaceFromFace(f, fn + gn);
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

// A face being merged with its bounds: faces whose bounds lie more than the
// merge tolerance apart cannot share an edge, so TryMerge is skipped for them
// (the outcome is the same, only faster on surfaces with many faces).
struct mergeface_t {
    face_t* face;
    double mins[3], maxs[3];
};

static void MergeBounds(mergeface_t& m)
{
    VectorFill(m.mins, 9.9e307);
    VectorFill(m.maxs, -9.9e307);
    AddFaceToBounds(m.face, m.mins, m.maxs);
}

static bool BoundsTouch(const mergeface_t& a, const mergeface_t& b)
{
    for (int k = 0; k < 3; k++)
        if (a.mins[k] > b.maxs[k] + 2 * MERGE_EPSILON || b.mins[k] > a.maxs[k] + 2 * MERGE_EPSILON)
            return false;
    return true;
}

// Accepted faces of one surface indexed by the unit cells of their points.
// Two faces can only merge when they share an edge, that is two points
// within the merge tolerance, so a face is only tried against the faces
// that have a point near one of its own. Candidates are visited in the order
// a scan of all accepted faces would visit them (most recently accepted
// first), so the result does not depend on the index.
class MergeIndex {
public:
    void Add(int index, const face_t* f)
    {
        for (int i = 0; i < f->numpoints; i++) {
            const uint64_t key = Key(Cell(f->pts[i][0]), Cell(f->pts[i][1]), Cell(f->pts[i][2]));
            int& head = Slot(key);
            if (head >= 0 && m_entries[(size_t)head].index == index)
                continue;  // the face is listed in this cell already
            m_entries.push_back({key, index, head});
            const bool added = head < 0;
            head = (int)m_entries.size() - 1;
            if (added && ++m_used * 2 > m_slots.size())
                Grow();
        }
    }
    // Accepted faces with a point within the tolerance of a point of f,
    // highest index first.
    void Candidates(const face_t* f, std::vector<int>& out) const
    {
        out.clear();
        for (int i = 0; i < f->numpoints; i++) {
            long long lo[3], hi[3];
            for (int k = 0; k < 3; k++) {
                lo[k] = Cell(f->pts[i][k] - MERGE_EPSILON);
                hi[k] = Cell(f->pts[i][k] + MERGE_EPSILON);
            }
            for (long long x = lo[0]; x <= hi[0]; x++)
                for (long long y = lo[1]; y <= hi[1]; y++)
                    for (long long z = lo[2]; z <= hi[2]; z++)
                        for (int e = Find(Key(x, y, z)); e >= 0; e = m_entries[(size_t)e].next)
                            out.push_back(m_entries[(size_t)e].index);
        }
        std::sort(out.begin(), out.end(), std::greater<int>());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

private:
    // Unit cells; coordinates are clamped so the conversion stays defined
    // (the readers only pass finite values).
    static long long Cell(double v)
    {
        if (v > 1e15)
            v = 1e15;
        if (v < -1e15)
            v = -1e15;
        return (long long)std::floor(v);
    }
    static uint64_t Key(long long x, long long y, long long z)
    {
        return ((uint64_t)x * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)y * 0xC2B2AE3D27D4EB4Full) ^
               ((uint64_t)z * 0x165667B19E3779F9ull);
    }
    static size_t Hash(uint64_t key) { return (size_t)(key ^ (key >> 31)); }

    // The cells: an open-addressed table of the newest entry of each key;
    // a cell's faces are the chain of its entries, newest (highest index)
    // first. Collisions of the key only add candidates, which the exact
    // tests reject.
    struct entry_t {
        uint64_t key;
        int index;  // accepted face
        int next;   // older entry of the same key, -1 at the end
    };
    int& Slot(uint64_t key)
    {
        for (size_t s = Hash(key) & (m_slots.size() - 1);; s = (s + 1) & (m_slots.size() - 1)) {
            int& head = m_slots[s];
            if (head < 0 || m_entries[(size_t)head].key == key)
                return head;
        }
    }
    int Find(uint64_t key) const
    {
        for (size_t s = Hash(key) & (m_slots.size() - 1);; s = (s + 1) & (m_slots.size() - 1)) {
            const int head = m_slots[s];
            if (head < 0 || m_entries[(size_t)head].key == key)
                return head;
        }
    }
    void Grow()
    {
        std::vector<int> old((m_slots.size() * 2), -1);
        old.swap(m_slots);
        for (int head : old)
            if (head >= 0)
                Slot(m_entries[(size_t)head].key) = head;
    }
    std::vector<entry_t> m_entries;
    std::vector<int> m_slots = std::vector<int>(64, -1);
    size_t m_used = 0;
};

void MergePlaneFaces(surface_t* plane)
{
    // Accepted faces in the order of their acceptance; they are tried most
    // recently accepted first.
    std::vector<mergeface_t> accepted;
    MergeIndex index;
    std::vector<int> candidates;
    face_t* next;
    for (face_t* f = plane->faces; f; f = next) {
        next = f->next;
        mergeface_t cur = {f, {}, {}};
        MergeBounds(cur);
        bool again = true;
        while (again) {
            again = false;
            index.Candidates(cur.face, candidates);
            for (int i : candidates) {
                mergeface_t& g = accepted[(size_t)i];
                if (g.face->numpoints == -1 || !BoundsTouch(cur, g))
                    continue;
                face_t* merged = TryMerge(cur.face, g.face);
                if (!merged)
                    continue;
                FreeFace(cur.face);
                g.face->numpoints = -1;
                cur.face = merged;
                MergeBounds(cur);
                again = true;  // try the grown face against everything again
                break;
            }
        }
        index.Add((int)accepted.size(), cur.face);
        accepted.push_back(cur);
    }

    face_t* list = nullptr;
    face_t** tail = &list;
    for (mergeface_t& m : accepted) {
        if (m.face->numpoints == -1) {
            FreeFace(m.face);
            continue;
        }
        *tail = m.face;
        tail = &m.face->next;
    }
    *tail = nullptr;
    plane->faces = list;
}

// Faces from which merging a model's surfaces is shared between threads.
#define MERGE_SHARED_FACES 4096

void MergeAll(surface_t* surfhead)
{
    ItemVerbose("---- MergeAll ----\n");
    // Each surface merges on its own, so the surfaces of a large model are
    // shared out between the hull's helper threads, largest first.
    const int threads = CurrentHull().helperthreads;
    int mergefaces = 0;
    if (threads > 1) {
        std::vector<std::pair<int, surface_t*>> sized;
        int faces = 0;
        for (surface_t* s = surfhead; s; s = s->next) {
            int n = 0;
            for (face_t* f = s->faces; f; f = f->next)
                n++;
            sized.emplace_back(n, s);
            faces += n;
        }
        if (faces >= MERGE_SHARED_FACES) {
            std::stable_sort(sized.begin(), sized.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            RunOnHelperThreads((int)sized.size(), threads,
                               [&sized](int i) { MergePlaneFaces(sized[(size_t)i].second); });
            for (surface_t* s = surfhead; s; s = s->next)
                for (face_t* f = s->faces; f; f = f->next)
                    mergefaces++;
            ItemVerbose("%i mergefaces\n", mergefaces);
            return;
        }
    }
    for (surface_t* s = surfhead; s; s = s->next) {
        MergePlaneFaces(s);
        for (face_t* f = s->faces; f; f = f->next)
            mergefaces++;
    }
    ItemVerbose("%i mergefaces\n", mergefaces);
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
                ItemDeveloper(DEVELOPER_LEVEL_SPAM, "SubdivideFace: didn't split the %d-sided polygon @(%.0f,%.0f,%.0f)",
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
