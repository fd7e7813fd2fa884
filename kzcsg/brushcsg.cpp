// Brush CSG: the faces of each brush are cut against the other brushes of
// its entity, per hull, and only the pieces that separate different contents
// are written to the face files "%s.p0".."%s.p3". Solid detail brushes also
// go whole to the detail-brush files "%s.b0".."%s.b3".
//
// The world's brushes are cut on the thread pool. Each brush's records (and
// messages) are collected in a buffer of its own and written in brush order
// as soon as every earlier brush is done, so the files and the log are the
// same whatever the thread count.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>
#include <unordered_map>

#include "bspfile.h"
#include "csg.h"
#include "threads.h"
#include "winding.h"

int c_csgfaces = 0;
int c_outfaces = 0;
int c_tiny = 0;
int c_tiny_clip = 0;

#define CSG_BOUNDS_SLACK 0.04
#define CSG_CLIP_EPSILON 0.04
#define CSG_SPLIT_REACH 0.16

// ---------------------------------------------------------------------------
// Per-brush output buffers
// ---------------------------------------------------------------------------
// Points are written with "%5.8f", by far the most frequent conversion of
// the tool. The double is taken apart into its integer mantissa m and
// exponent, so v * 1e8 = m * 1e8 / 2^s exactly; the 80-bit product is formed
// in two 64-bit words and rounded to the nearest integer by looking at the
// bits shifted out. That is the text printf gives; exact halves (where the
// rounding rule of printf decides), non-finite values and values of 2^23 and
// more go through snprintf. So the text is always exactly printf's.
namespace {

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// round(|v| * 1e8) into *scaled; false when snprintf has to decide.
bool ScaledByE8(double v, uint64_t* scaled)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    const int biased = (int)((bits >> 52) & 0x7ff);
    uint64_t mant = bits & ((UINT64_C(1) << 52) - 1);
    if (biased == 0x7ff)
        return false;  // infinity or not a number
    int s;             // |v| = mant / 2^s
    if (biased == 0) {
        if (mant == 0) {
            *scaled = 0;
            return true;
        }
        s = 1074;
    } else {
        mant |= UINT64_C(1) << 52;
        s = 1075 - biased;
    }
    if (s <= 29)
        return false;  // |v| >= 2^23
    // product p = mant * 1e8 < 2^80 as (hi, lo)
    const uint64_t e8 = 100000000;
    const uint64_t x = (mant >> 32) * e8;           // < 2^48
    const uint64_t y = (mant & 0xffffffffu) * e8;   // < 2^59
    uint64_t lo = (x << 32) + y;
    uint64_t hi = (x >> 32) + (lo < y ? 1 : 0);
    uint64_t q;
    int cmp;  // remainder against half a unit: -1 below, 0 equal, 1 above
    if (s >= 128) {
        q = 0;
        cmp = -1;
    } else if (s > 64) {
        const int t = s - 64;  // 1..63
        q = hi >> t;
        const uint64_t remhi = hi & ((UINT64_C(1) << t) - 1);
        const uint64_t halfhi = UINT64_C(1) << (t - 1);
        cmp = remhi > halfhi ? 1 : remhi < halfhi ? -1 : (lo ? 1 : 0);
    } else if (s == 64) {
        q = hi;
        const uint64_t half = UINT64_C(1) << 63;
        cmp = lo > half ? 1 : lo < half ? -1 : 0;
    } else {
        // 30 <= s < 64; hi < 2^16, so hi << (64 - s) keeps every bit
        q = (lo >> s) | (hi << (64 - s));
        const uint64_t rem = lo & ((UINT64_C(1) << s) - 1);
        const uint64_t half = UINT64_C(1) << (s - 1);
        cmp = rem > half ? 1 : rem < half ? -1 : 0;
    }
    if (cmp == 0)
        return false;
    *scaled = q + (cmp > 0 ? 1 : 0);
    return true;
}

}  // namespace

int FormatFixed8(char* buffer, double v)
{
    uint64_t scaled;
    if (!ScaledByE8(v, &scaled))
        return snprintf(buffer, 400, "%5.8f", v);
    char* p = buffer;
    if (std::signbit(v))
        *p++ = '-';
    uint32_t whole = (uint32_t)(scaled / 100000000u);  // below 2^23
    uint32_t frac = (uint32_t)(scaled % 100000000u);
    char digits[12];
    int len = 0;
    do {
        digits[len++] = (char)('0' + whole % 10);
        whole /= 10;
    } while (whole);
    while (len)
        *p++ = digits[--len];
    *p++ = '.';
    // eight fraction digits, two at a time from the right
    for (int i = 6; i >= 0; i -= 2) {
        const uint32_t pair = frac % 100;
        frac /= 100;
        p[i] = kDigitPairs[2 * pair];
        p[i + 1] = kDigitPairs[2 * pair + 1];
    }
    p += 8;
    *p = '\0';
    return (int)(p - buffer);
}

namespace {

struct CSGOutput {
    std::string faces[NUM_HULLS];
    std::string detail[NUM_HULLS];
    // The drawing of each face record, for -viewsurface.
    std::vector<std::string> views[NUM_HULLS];
    item_messages_t messages;
    int csgfaces = 0, outfaces = 0, tiny = 0, tiny_clip = 0;

    // Empties the buffer for another brush; the strings keep their room.
    void clear()
    {
        for (int h = 0; h < NUM_HULLS; h++) {
            faces[h].clear();
            detail[h].clear();
            views[h].clear();
        }
        messages.clear();
        csgfaces = outfaces = tiny = tiny_clip = 0;
    }
};

thread_local CSGOutput* t_out = nullptr;

// Toggle shared by every face write of the run: every second face is drawn.
bool s_viewtoggle = false;

// "%u" and "%i" of 32-bit values; returns the end of the text (no NUL).
char* FormatUnsigned(char* p, uint32_t u)
{
    char digits[12];
    int len = 0;
    do {
        digits[len++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (len)
        *p++ = digits[--len];
    return p;
}

char* FormatInt(char* p, int32_t v)
{
    if (v < 0) {
        *p++ = '-';
        return FormatUnsigned(p, 0u - (uint32_t)v);
    }
    return FormatUnsigned(p, (uint32_t)v);
}

// "%5.8f %5.8f %5.8f\n" of a point, through FormatFixed8.
void AppendPoint8(std::string& s, const vec_t* p)
{
    char line[3 * 400];
    int n = 0;
    for (int k = 0; k < 3; k++) {
        n += FormatFixed8(line + n, (double)p[k]);
        line[n++] = k < 2 ? ' ' : '\n';
    }
    s.append(line, (size_t)n);
}

void AppendPoint(std::string& s, const char* format, const vec_t* p)
{
    char line[256];
    snprintf(line, sizeof(line), format, (double)p[0], (double)p[1], (double)p[2]);
    s += line;
}

// The -viewsurface drawing of one face.
std::string DrawFace(const bface_t* f)
{
    std::string s;
    const Winding* w = f->w;
    vec3_t center, centerplus;
    w->getCenter(center);
    VectorAdd(center, f->plane->normal, centerplus);
    AppendPoint(s, "%5.2f %5.2f %5.2f\n", centerplus);
    for (uint32_t i = 0; i < w->m_NumPoints; i++) {
        AppendPoint(s, "%5.2f %5.2f %5.2f\n", center);
        AppendPoint(s, "%5.2f %5.2f %5.2f\n", w->m_Points[i]);
        AppendPoint(s, "%5.2f %5.2f %5.2f\n", w->m_Points[(i + 1) % w->m_NumPoints]);
    }
    AppendPoint(s, "%5.2f %5.2f %5.2f\n", center);
    AppendPoint(s, "%5.2f %5.2f %5.2f\n", centerplus);
    return s;
}

void WriteOrDie(FILE* f, const std::string& s)
{
    if (f && !s.empty() && fwrite(s.data(), 1, s.size(), f) != s.size())
        Error("File write failure");
}

void DrawToFile(int hull, const std::string& drawing)
{
    s_viewtoggle = !s_viewtoggle;
    if (s_viewtoggle)
        WriteOrDie(out_view[hull], drawing);
}

// Writes one brush's buffer to the files and prints its messages. Returns
// false when the brush stopped with an error (its message is kept for the
// caller, who ends the run once the pool is done).
bool FlushOutput(CSGOutput& o, std::string* error)
{
    if (!PrintItemMessages(o.messages, error))
        return false;
    for (int h = 0; h < NUM_HULLS; h++) {
        WriteOrDie(out[h], o.faces[h]);
        WriteOrDie(out_detailbrush[h], o.detail[h]);
        if (g_viewsurface)
            for (const std::string& v : o.views[h])
                DrawToFile(h, v);
    }
    c_csgfaces += o.csgfaces;
    c_outfaces += o.outfaces;
    c_tiny += o.tiny;
    c_tiny_clip += o.tiny_clip;
    return true;
}

// State of one entity's CSG run.
int s_firstbrush = 0;
int s_numbrushes = 0;
std::vector<std::unique_ptr<CSGOutput>> s_outputs;
std::vector<char> s_done;
int s_nextflush = 0;
bool s_stopped = false;
std::string s_error;

// Finished buffers are written by whichever thread gets the flush lock;
// the others go on cutting brushes. The pool lock is not held meanwhile, so
// handing out work never waits for file output.
std::mutex s_statelock;  // s_outputs, s_done, s_spare
// Written buffers, kept for the next brushes: a buffer is filled on one
// thread and written on another, and reusing its room saves the allocator
// that traffic between threads.
std::vector<CSGOutput*> s_spare;

CSGOutput* TakeSpareOutput()
{
    {
        std::lock_guard<std::mutex> state(s_statelock);
        if (!s_spare.empty()) {
            CSGOutput* o = s_spare.back();
            s_spare.pop_back();
            return o;
        }
    }
    return new CSGOutput;
}

void ReturnSpareOutput(CSGOutput* o)
{
    o->clear();
    std::lock_guard<std::mutex> state(s_statelock);
    s_spare.push_back(o);
}

void FreeSpareOutputs()
{
    for (CSGOutput* o : s_spare)
        delete o;
    s_spare.clear();
}
std::mutex s_flushlock;  // file output, s_nextflush, the counters

// Takes the next buffer when its brush is done (under the state lock; only
// the holder of the flush lock calls it, so buffers leave in brush order).
CSGOutput* TakeNextReady()
{
    std::lock_guard<std::mutex> state(s_statelock);
    if (s_nextflush < s_numbrushes && s_done[s_nextflush])
        return s_outputs[s_nextflush++].release();
    return nullptr;
}

bool NextIsReady()
{
    std::lock_guard<std::mutex> state(s_statelock);
    return s_nextflush < s_numbrushes && s_done[s_nextflush];
}

void FlushReady()
{
    while (true) {
        std::unique_lock<std::mutex> flush(s_flushlock, std::try_to_lock);
        if (!flush.owns_lock())
            return;  // the thread holding it sees this buffer when it checks again
        while (CSGOutput* o = TakeNextReady()) {
            if (!s_stopped && !FlushOutput(*o, &s_error))
                s_stopped = true;
            ReturnSpareOutput(o);
        }
        flush.unlock();
        if (!NextIsReady())
            return;
    }
}

void CSGBrushItem(int item)
{
    CSGOutput* o = TakeSpareOutput();
    t_out = o;
    {
        ItemMessageScope scope(&o->messages);
        CSGBrush(s_firstbrush + item);
    }
    t_out = nullptr;
    {
        std::lock_guard<std::mutex> state(s_statelock);
        s_outputs[item].reset(o);
        s_done[item] = 1;
    }
    FlushReady();
}

bool TexturePrefix(const char* name, const char* prefix)
{
    return !strncasecmp(name, prefix, strlen(prefix));
}

bool IsSkipOrHint(const char* name)
{
    return TexturePrefix(name, "SKIP") || TexturePrefix(name, "HINT") || TexturePrefix(name, "SOLIDHINT");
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


// Spatial index of one entity's brushes per hull: a grid of square cells in
// x and y. Only brushes whose hull bounds overlap are compared, so the CSG of
// a large world costs about the number of neighbouring pairs rather than the
// square of the brush count. Each cell entry carries the brush's hull bounds,
// so the overlap test runs over compact arrays; the brushes that pass are
// taken in brush order, exactly as a walk over all brushes would meet them.
int s_index_min_brushes = 32;  // entities with fewer brushes compare every pair
#define CSG_INDEX_CELL 256.0
#define CSG_INDEX_MAX_CELLS 256  // brushes covering more cells are "big"

struct IndexEntry {
    vec3_t mins, maxs;  // the hull bounds
    int brushnum;
};

struct HullIndex {
    bool valid = false;
    std::unordered_map<uint64_t, std::vector<IndexEntry>> cells;
    std::vector<IndexEntry> big;  // brushes checked against every brush
};
HullIndex s_index[NUM_HULLS];

int64_t CellOf(double v)
{
    return (int64_t)std::floor(v / CSG_INDEX_CELL);
}

uint64_t CellKey(int64_t cx, int64_t cy)
{
    return ((uint64_t)(uint32_t)(int32_t)cx << 32) | (uint64_t)(uint32_t)(int32_t)cy;
}

// Cell ranges of a box grown by `slack`; false when it covers too many.
bool CellRange(const BoundingBox& b, double slack, int64_t range[4])
{
    range[0] = CellOf(b.mins[0] - slack);
    range[1] = CellOf(b.maxs[0] + slack);
    range[2] = CellOf(b.mins[1] - slack);
    range[3] = CellOf(b.maxs[1] + slack);
    double n = (double)(range[1] - range[0] + 1) * (double)(range[3] - range[2] + 1);
    return n <= CSG_INDEX_MAX_CELLS;
}

void BuildHullIndexes(int first, int count)
{
    for (int h = 0; h < NUM_HULLS; h++) {
        HullIndex& index = s_index[h];
        index.cells.clear();
        index.big.clear();
        index.valid = count >= s_index_min_brushes;
        if (!index.valid)
            continue;
        for (int bn = first; bn < first + count; bn++) {
            const brushhull_t& hull = g_mapbrushes[bn].hulls[h];
            if (!hull.faces || hull.bounds.isEmpty())
                continue;
            IndexEntry entry;
            VectorCopy(hull.bounds.mins, entry.mins);
            VectorCopy(hull.bounds.maxs, entry.maxs);
            entry.brushnum = bn;
            int64_t r[4];
            if (!CellRange(hull.bounds, CSG_BOUNDS_SLACK, r)) {
                index.big.push_back(entry);
                continue;
            }
            for (int64_t x = r[0]; x <= r[1]; x++)
                for (int64_t y = r[2]; y <= r[3]; y++)
                    index.cells[CellKey(x, y)].push_back(entry);
        }
    }
}

void ClearHullIndexes()
{
    for (HullIndex& index : s_index) {
        index.cells.clear();
        index.big.clear();
        index.valid = false;
    }
}

// The same test as BoundsOverlap, on an index entry.
bool EntryOverlaps(const BoundingBox& a, const IndexEntry& e)
{
    for (int i = 0; i < 3; i++)
        if (a.mins[i] > e.maxs[i] + CSG_BOUNDS_SLACK || e.mins[i] - CSG_BOUNDS_SLACK > a.maxs[i])
            return false;
    return true;
}

// The brushes of the entity whose hull-h bounds overlap those of brush
// `brushnum` (BoundsOverlap), in brush order; without an index every brush
// of the entity, for the caller to test.
void CandidateBrushes(int brushnum, int hull, int first, int count, std::vector<int>& out)
{
    out.clear();
    const HullIndex& index = s_index[hull];
    const brushhull_t& bh = g_mapbrushes[brushnum].hulls[hull];
    int64_t r[4];
    if (!index.valid || bh.bounds.isEmpty() || !CellRange(bh.bounds, 0, r)) {
        for (int bn = first; bn < first + count; bn++)
            out.push_back(bn);
        return;
    }
    int lists = 0;  // sorted lists gathered; more than one needs a merge
    for (int64_t x = r[0]; x <= r[1]; x++)
        for (int64_t y = r[2]; y <= r[3]; y++) {
            auto it = index.cells.find(CellKey(x, y));
            if (it == index.cells.end())
                continue;
            size_t before = out.size();
            for (const IndexEntry& e : it->second)
                if (EntryOverlaps(bh.bounds, e))
                    out.push_back(e.brushnum);
            lists += out.size() > before;
        }
    size_t before = out.size();
    for (const IndexEntry& e : index.big)
        if (EntryOverlaps(bh.bounds, e))
            out.push_back(e.brushnum);
    lists += out.size() > before;
    if (lists > 1) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Faces
// ---------------------------------------------------------------------------

bface_t* NewFaceFromFace(const bface_t* in)
{
    bface_t* f = new bface_t;
    f->next = nullptr;
    f->planenum = in->planenum;
    f->plane = in->plane;
    f->w = nullptr;
    f->texinfo = in->texinfo;
    f->used = false;
    f->contents = in->contents;
    f->backcontents = in->backcontents;
    f->bevel = in->bevel;
    f->bounds.reset();
    return f;
}

bface_t* CopyFace(const bface_t* f)
{
    bface_t* n = NewFaceFromFace(f);
    n->used = f->used;
    if (f->w) {
        n->w = f->w->Copy();
        n->w->getBounds(n->bounds);
    }
    return n;
}

void FreeFace(bface_t* f)
{
    if (!f)
        return;
    delete f->w;
    delete f;
}

bface_t* CopyFaceList(const bface_t* f)
{
    bface_t* head = nullptr;
    bface_t** tail = &head;
    for (; f; f = f->next) {
        bface_t* n = CopyFace(f);
        *tail = n;
        tail = &n->next;
    }
    return head;
}

void FreeFaceList(bface_t* f)
{
    while (f) {
        bface_t* next = f->next;
        FreeFace(f);
        f = next;
    }
}

// ---------------------------------------------------------------------------
// Output records
// ---------------------------------------------------------------------------

// The face record: "%i %i %i %i %u\n", the points, then an empty line.
static void AppendFaceRecord(std::string& s, const bface_t* f, int detaillevel)
{
    const Winding* w = f->w;
    uint32_t n = w ? w->m_NumPoints : 0;
    char line[64];
    char* p = line;
    p = FormatInt(p, detaillevel);
    *p++ = ' ';
    p = FormatInt(p, f->planenum);
    *p++ = ' ';
    p = FormatInt(p, f->texinfo);
    *p++ = ' ';
    p = FormatInt(p, f->contents);
    *p++ = ' ';
    p = FormatUnsigned(p, n);
    *p++ = '\n';
    s.append(line, (size_t)(p - line));
    for (uint32_t i = 0; i < n; i++)
        AppendPoint8(s, w->m_Points[i]);
    s += '\n';
}

void WriteFace(int hull, const bface_t* f, int detaillevel)
{
    if (t_out) {
        if (hull == 0)
            t_out->csgfaces++;
        AppendFaceRecord(t_out->faces[hull], f, detaillevel);
        if (g_viewsurface && f->w)
            t_out->views[hull].push_back(DrawFace(f));
        return;
    }
    std::string record;
    AppendFaceRecord(record, f, detaillevel);
    ThreadLock();
    if (hull == 0)
        c_csgfaces++;
    WriteOrDie(out[hull], record);
    if (g_viewsurface && f->w)
        DrawToFile(hull, DrawFace(f));
    ThreadUnlock();
}

// The detail-brush record: "0\n", per face "%i %u\n" and its points, "-1 -1\n".
static void AppendDetailBrush(std::string& s, const bface_t* list)
{
    s += "0\n";
    for (const bface_t* f = list; f; f = f->next) {
        uint32_t n = f->w ? f->w->m_NumPoints : 0;
        char line[32];
        char* p = FormatInt(line, f->planenum);
        *p++ = ' ';
        p = FormatUnsigned(p, n);
        *p++ = '\n';
        s.append(line, (size_t)(p - line));
        for (uint32_t i = 0; i < n; i++)
            AppendPoint8(s, f->w->m_Points[i]);
    }
    s += "-1 -1\n";
}

void WriteDetailBrush(int hull, const bface_t* list)
{
    if (t_out) {
        AppendDetailBrush(t_out->detail[hull], list);
        return;
    }
    std::string s;
    AppendDetailBrush(s, list);
    ThreadLock();
    WriteOrDie(out_detailbrush[hull], s);
    ThreadUnlock();
}

// ---------------------------------------------------------------------------
// CSG of one brush
// ---------------------------------------------------------------------------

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

static void CSGBrushHull(int brushnum, int hull)
{
    brush_t* b1 = &g_mapbrushes[brushnum];
    const entity_t* e = &g_entities[b1->entitynum];
    brushhull_t* bh1 = &b1->hulls[hull];
    const int level1 = LevelInHull(b1, hull);

    if (bh1->faces && level1) {
        switch (b1->contents) {
        case CONTENTS_TOEMPTY:
        case CONTENTS_BOUNDINGBOX:
        case CONTENTS_HINT:
        case CONTENTS_ORIGIN:
            break;
        case CONTENTS_SOLID:
            WriteDetailBrush(hull, bh1->faces);
            break;
        default:
            ItemError("Entity %i, Brush %i: %s brushes not allowed in detail\n",
                      b1->originalentitynum, b1->originalbrushnum, ContentsToString(b1->contents));
            return;
        }
    }

    // Working list: copies of the brush's faces, each pushed to the front.
    bface_t* outside = nullptr;
    for (const bface_t* f = bh1->faces; f; f = f->next) {
        bface_t* c = CopyFace(f);
        if (b1->contents == CONTENTS_TOEMPTY)
            c->contents = c->backcontents = CONTENTS_TOEMPTY;
        c->next = outside;
        outside = c;
    }

    thread_local std::vector<int> candidates;
    CandidateBrushes(brushnum, hull, e->firstbrush, e->numbrushes, candidates);
    for (int bn : candidates) {
        if (bn == brushnum)
            continue;
        const brush_t* b2 = &g_mapbrushes[bn];
        if (b2->contents == CONTENTS_TOEMPTY)
            continue;
        const int level2 = LevelInHull(b2, hull);
        if (hull == 0) {
            if (b1->detaillevel + b1->chopup < b2->detaillevel - b2->chopdown)
                continue;
        } else if (b1->clipnodedetaillevel < b2->clipnodedetaillevel) {
            continue;
        }

        bool overwrite = brushnum < bn;
        if (b1->contents == b2->contents) {
            if (hull == 0) {
                if (b1->detaillevel != b2->detaillevel)
                    overwrite = b2->detaillevel < b1->detaillevel;
                else if (b1->coplanarpriority != b2->coplanarpriority)
                    overwrite = b1->coplanarpriority < b2->coplanarpriority;
            } else if (b1->clipnodedetaillevel != b2->clipnodedetaillevel) {
                overwrite = b2->clipnodedetaillevel < b1->clipnodedetaillevel;
            }
        }

        const brushhull_t* bh2 = &b2->hulls[hull];
        if (!bh2->faces || !BoundsOverlap(bh1->bounds, bh2->bounds) || !outside)
            continue;

        const bool b2_more_detailed = level2 > level1;
        const bool b1_more_detailed = level1 > level2;

        bface_t* fragments = nullptr;
        auto keep = [&fragments](bface_t* f) {
            f->next = fragments;
            fragments = f;
        };

        bface_t* next;
        for (bface_t* f = outside; f; f = next) {
            next = f->next;

            if (BoundsApart(f->bounds, bh2->bounds)) {
                keep(f);
                continue;
            }
            const char* texname = GetTextureByNumber_CSG(f->texinfo);
            if (b2_more_detailed && (f->texinfo == -1 || IsSkipOrHint(texname))) {
                keep(f);
                continue;
            }

            // Is any part of f inside b2? The copy w of f's winding is cut
            // by b2's faces and only the part behind each plane stays. The
            // part behind a plane is the part in front of its opposite plane
            // (plane number ^ 1: the same distances negated, the same split
            // points), so the copy is clipped in place on the stack.
            // A face of b2 on f's own plane that may not overwrite f keeps f
            // whole wherever it stands in b2's list (every other way out of
            // the cutting keeps f too), so it is looked for first.
            Winding w;
            bool outside_b2 = (f->w == nullptr);
            if (!overwrite)
                for (const bface_t* g = bh2->faces; g && !outside_b2; g = g->next)
                    outside_b2 = g->planenum == f->planenum;
            if (!outside_b2)
                w = *f->w;
            for (const bface_t* g = bh2->faces; g && !outside_b2; g = g->next) {
                if (g->planenum == f->planenum) {
                    if (!overwrite)
                        outside_b2 = true;
                    continue;
                }
                if (g->planenum == (f->planenum ^ 1))
                    continue;
                if (!ClipWindingToBack(w, g->planenum))
                    outside_b2 = true;
            }
            if (!outside_b2 && w.m_NumPoints == 0)
                outside_b2 = true;
            if (outside_b2) {
                keep(f);
                continue;
            }

            // Split off the parts of f outside b2.
            for (const bface_t* g = bh2->faces; g && w.m_NumPoints; g = g->next) {
                if (g->planenum == f->planenum || g->planenum == (f->planenum ^ 1))
                    continue;
                int near = 0;
                for (uint32_t i = 0; i < w.m_NumPoints; i++)
                    if (DotProduct(w.m_Points[i], g->plane->normal) - g->plane->dist >= -CSG_SPLIT_REACH)
                        near++;
                if (near <= 1)
                    continue;
                Winding *front = nullptr, *back = nullptr;
                f->w->Clip(g->plane->normal, g->plane->dist, &front, &back, CSG_CLIP_EPSILON);
                if (front) {
                    bface_t* nf = NewFaceFromFace(f);
                    nf->w = front;
                    front->getBounds(nf->bounds);
                    keep(nf);
                }
                if (back) {
                    delete f->w;
                    f->w = back;
                    back->getBounds(f->bounds);
                } else {
                    FreeFace(f);
                    f = nullptr;
                    break;
                }
            }
            if (!f)
                continue;

            // f lies inside b2.
            if (f->w->getArea() < g_tiny_threshold) {
                ItemVerbose("Entity %i, Brush %i: tiny penetration\n", b1->originalentitynum,
                            b1->originalbrushnum);
                if (t_out)
                    t_out->tiny_clip++;
                else
                    c_tiny_clip++;
                FreeFace(f);
                continue;
            }
            if (b2_more_detailed) {
                f->texinfo = -1;
                keep(f);
                continue;
            }
            if (b1_more_detailed && b2->contents == CONTENTS_SOLID) {
                FreeFace(f);
                continue;
            }
            if (b1->contents == CONTENTS_TOEMPTY) {
                bool onfront = true, onback = true;
                for (const bface_t* g = bh2->faces; g; g = g->next) {
                    if (g->planenum == f->planenum)
                        onfront = false;
                    if (g->planenum == (f->planenum ^ 1))
                        onback = false;
                }
                if (onfront && f->contents < b2->contents)
                    f->contents = b2->contents;
                if (onback && f->backcontents < b2->contents)
                    f->backcontents = b2->contents;
                if (f->contents == CONTENTS_SOLID && f->backcontents == CONTENTS_SOLID &&
                    !TexturePrefix(texname, "SOLIDHINT")) {
                    FreeFace(f);
                } else {
                    keep(f);
                }
                continue;
            }
            if (b2->contents < b1->contents) {
                f->contents = b2->contents;
                keep(f);
            } else if (b2->contents == b1->contents) {
                if (TexturePrefix(texname, "SOLIDHINT")) {
                    f->contents = b2->contents;
                    keep(f);
                } else {
                    FreeFace(f);
                }
            } else {
                FreeFace(f);
            }
        }
        outside = fragments;
    }

    // Output.
    bface_t* next;
    for (bface_t* f = outside; f; f = next) {
        next = f->next;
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
        if (TexturePrefix(texname, "SOLIDHINT") && front != back) {
            f->texinfo = -1;
            backtexinfo = -1;
        } else if (b1->entitynum != 0 && texname[0] == '!') {
            backtexinfo = -1;
        }

        if (f->w->getArea() < g_tiny_threshold) {
            ItemVerbose("Entity %i, Brush %i: tiny fragment\n", b1->originalentitynum,
                        b1->originalbrushnum);
            if (t_out)
                t_out->tiny++;
            else
                c_tiny++;
            FreeFace(f);
            continue;
        }

        if (hull == 0) {
            for (bface_t* own = bh1->faces; own; own = own->next) {
                if (own->planenum == f->planenum) {
                    if (!own->used) {
                        own->used = true;
                        if (t_out)
                            t_out->outfaces++;
                        else
                            c_outfaces++;
                    }
                    break;
                }
            }
            if (f->texinfo >= 0 && !(g_texinfo[f->texinfo].flags & TEX_SPECIAL) && !IsSkipOrHint(texname))
                CheckTextureAlignment(b1, f, texname);
        }

        f->contents = front;
        WriteFace(hull, f, level1);

        f->contents = back;
        f->planenum ^= 1;
        f->plane = &g_mapplanes[f->planenum];
        f->texinfo = backtexinfo;
        ReverseWinding(f->w);
        WriteFace(hull, f, level1);
        FreeFace(f);
    }
}

void CSGBrush(int brushnum)
{
    for (int hull = 0; hull < NUM_HULLS; hull++) {
        CSGBrushHull(brushnum, hull);
        if (t_out && ItemMessagesFailed(t_out->messages))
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

    s_firstbrush = e->firstbrush;
    s_numbrushes = e->numbrushes;
    s_outputs.clear();
    s_outputs.resize(s_numbrushes);
    s_done.assign(s_numbrushes, 0);
    s_nextflush = 0;
    s_stopped = false;
    s_error.clear();
    BuildHullIndexes(s_firstbrush, s_numbrushes);

    if (entitynum == 0) {
        Log("%s\n", Localize("CSGBrush:"));
        RunThreadsOnIndividual(s_numbrushes, g_estimate, CSGBrushItem);
        FlushReady();
    } else {
        for (int i = 0; i < s_numbrushes && !s_stopped; i++)
            CSGBrushItem(i);
    }
    s_outputs.clear();
    s_done.clear();
    FreeSpareOutputs();
    ClearHullIndexes();
    if (s_stopped)
        Error("%s", s_error.c_str());
    if (entitynum == 0)
        CheckFatal();

    for (int h = 0; h < NUM_HULLS; h++) {
        WriteOrDie(out[h], "-1 -1 -1 -1 -1\n");
        WriteOrDie(out_detailbrush[h], "-1\n");
    }
}

void WriteHullSizeFile(const char* path)
{
    FILE* f = fopen(path, "w");
    if (!f)
        Error("Couldn't open %s", path);
    for (int h = 0; h < NUM_HULLS; h++) {
        fprintf(f, "%g %g %g %g %g %g\n", (double)(float)g_hull_size[h][0][0], (double)(float)g_hull_size[h][0][1],
                (double)(float)g_hull_size[h][0][2], (double)(float)g_hull_size[h][1][0],
                (double)(float)g_hull_size[h][1][1], (double)(float)g_hull_size[h][1][2]);
    }
    if (fclose(f) != 0)
        Error("File write failure");
}

void LogCSGCounts()
{
    Verbose("%5i csg faces\n", c_csgfaces);
    Verbose("%5i used faces\n", c_outfaces);
    Verbose("%5i tiny faces\n", c_tiny);
    Verbose("%5i tiny clips\n", c_tiny_clip);
}

void SetCSGIndexMinBrushes(int count)
{
    s_index_min_brushes = count;
}

void ResetCSGState()
{
    c_csgfaces = c_outfaces = c_tiny = c_tiny_clip = 0;
    s_viewtoggle = false;
}
