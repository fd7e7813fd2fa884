// Base portal visibility (a coarse might-see set per portal by flooding)
// and the recursive portal flow that clips the view through chains of
// portals to find each portal's final leaf set.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "assume.h"
#include "flowgeom.h"
#include "messages.h"
#include "threads.h"
#include "vis.h"

bool g_fastvis = false;
bool g_fullvis = false;
unsigned int g_maxdistance = 0;

static inline float PlaneDist(const vec3_t point, const visplane_t& plane)
{
    return DotProduct(point, plane.normal) - plane.dist;
}

static uint8_t* AllocSet()
{
    uint8_t* set = static_cast<uint8_t*>(calloc(g_bitbytes > 0 ? g_bitbytes : 8, 1));
    kzassume(set != nullptr, assume_NoMemory);
    return set;
}

// ---------------------------------------------------------------------------
// Base visibility

// The portals leading out of each leaf as (portal number, target leaf)
// pairs in one contiguous table, in the leaf's list order: the flood below
// reads them without touching the portal records.
struct leafexit_t {
    int32_t portal;
    uint32_t leaf;
};
static std::vector<leafexit_t>& s_exits = *new std::vector<leafexit_t>;
static std::vector<uint32_t>& s_firstexit = *new std::vector<uint32_t>;  // per leaf, and the end

// Floods from leaf through the portals marked in portalsee. Iterative, so a
// long chain of leaves cannot exhaust a worker's stack; the set reached and
// its count are those of the recursive flood.
static void SimpleFlood(uint8_t* mightsee, unsigned int leafnum, const uint64_t* portalsee, uint32_t& count,
                        std::vector<unsigned int>& pending)
{
    pending.clear();
    pending.push_back(leafnum);
    const leafexit_t* exits = s_exits.data();
    const uint32_t* first = s_firstexit.data();
    while (!pending.empty()) {
        unsigned int leaf = pending.back();
        pending.pop_back();
        if (TestBit(mightsee, leaf))
            continue;
        SetBit(mightsee, leaf);
        count++;
        for (uint32_t k = first[leaf + 1]; k-- > first[leaf];) {
            const leafexit_t& e = exits[k];
            if (((portalsee[(uint32_t)e.portal >> 6] >> (e.portal & 63)) & 1) && !TestBit(mightsee, e.leaf))
                pending.push_back(e.leaf);
        }
    }
}

// True when some point of w lies more than the epsilon in front of (side
// 1) or behind (side -1) the plane.
static bool AnyPointBeyond(const winding_t* w, const visplane_t& plane, int side)
{
    for (int i = 0; i < w->numpoints; i++) {
        double d = PlaneDist(w->points[i], plane);
        if (side > 0 ? d > VIS_EPSILON : d < -VIS_EPSILON)
            return true;
    }
    return false;
}

// Per portal, in contiguous arrays (one per field, so a pass over all
// portals reads only what it uses): the box around the polygon and the
// plane. The distance of every point of a polygon to a plane lies within the
// box's reach of the distance of the box's centre, so most pairs of portals
// of the base pass are settled from these arrays alone, in single
// precision, without reading the points of either polygon; boxes fit the
// axial portals of most levels exactly. The reaches are widened by what the
// roundings can lose: a point distance (three products and two sums in
// single precision) loses less than 1.2e-6 of the largest coordinate per
// unit of the normal's length plus 3e-7 of the plane's dist, and the box
// test itself about as much again, so 6e-6 and 2e-6 (plus 1e-6 and 2e-6 for
// values near zero) leave a wide margin.
struct portalbounds_t {
    std::vector<float> cx, cy, cz;  // box centre
    std::vector<float> hx, hy, hz;  // half the box's size (widened by the centre's rounding)
    std::vector<float> nx, ny, nz;  // plane
    std::vector<float> dist;
    std::vector<float> pointerror;    // rounding of a point distance per unit of normal length
    std::vector<float> normallength;  // |normal| (the zero vector for a degenerate polygon)
    std::vector<float> margin;        // rounding owed to the plane's dist
};
static portalbounds_t& s_bounds = *new portalbounds_t;

// A float at least v.
static float FloatAbove(double v)
{
    float f = (float)v;
    if ((double)f < v)
        f = std::nextafter(f, HUGE_VALF);
    return f;
}

void BuildPortalBounds()
{
    s_firstexit.assign((size_t)g_portalleafs + 1, 0);
    s_exits.clear();
    for (unsigned int l = 0; l < g_portalleafs; l++) {
        s_firstexit[l] = (uint32_t)s_exits.size();
        for (const portal_t* p : g_leafs[l].portals)
            s_exits.push_back({(int32_t)(p - g_portals), p->leaf});
    }
    s_firstexit[g_portalleafs] = (uint32_t)s_exits.size();

    const size_t total = (size_t)(g_numportals > 0 ? 2 * g_numportals : 0);
    portalbounds_t& b = s_bounds;
    for (std::vector<float>* v : {&b.cx, &b.cy, &b.cz, &b.hx, &b.hy, &b.hz, &b.nx, &b.ny, &b.nz, &b.dist,
                                  &b.pointerror, &b.normallength, &b.margin})
        v->assign(total, 0.0f);
    for (size_t i = 0; i < total; i++) {
        const portal_t& p = g_portals[i];
        const winding_t* w = p.winding;
        double mins[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, maxs[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        double largest = 0;
        for (int k = 0; k < w->numpoints; k++)
            for (int j = 0; j < 3; j++) {
                const double v = w->points[k][j];
                mins[j] = std::min(mins[j], v);
                maxs[j] = std::max(maxs[j], v);
                largest = std::max(largest, std::fabs(v));
            }
        float centre[3], half[3];
        for (int j = 0; j < 3; j++) {
            const double c = 0.5 * (mins[j] + maxs[j]);
            centre[j] = (float)c;
            half[j] = FloatAbove(0.5 * (maxs[j] - mins[j]) + std::fabs(c - (double)centre[j]));
            // No points: no box (every test then reads the polygon).
            if (w->numpoints <= 0)
                half[j] = NAN;
        }
        b.cx[i] = centre[0], b.cy[i] = centre[1], b.cz[i] = centre[2];
        b.hx[i] = half[0], b.hy[i] = half[1], b.hz[i] = half[2];
        b.nx[i] = p.plane.normal[0], b.ny[i] = p.plane.normal[1], b.nz[i] = p.plane.normal[2];
        b.dist[i] = p.plane.dist;
        b.pointerror[i] = FloatAbove(6e-6 * largest + 1e-6);
        const double n0 = p.plane.normal[0], n1 = p.plane.normal[1], n2 = p.plane.normal[2];
        b.normallength[i] = FloatAbove(std::sqrt(n0 * n0 + n1 * n1 + n2 * n2));
        b.margin[i] = FloatAbove(2e-6 * std::fabs((double)p.plane.dist) + 2e-6);
    }
}

void FreePortalBounds()
{
    s_bounds = portalbounds_t();
    std::vector<leafexit_t>().swap(s_exits);
    std::vector<uint32_t>().swap(s_firstexit);
}

// What the arrays say of portal t seen from portal p.
enum basetest_e : uint8_t {
    base_unseen = 0,   // t surely not seen through (a test surely fails)
    base_undecided = 1,
    base_front = 2,    // with undecided: every point of t surely in front of p's plane
    base_behind = 4,   // with undecided: every point of p surely behind t's plane
};

// Classifies portals [first, first + count) seen from p into codes.
static void ClassifyBlock(int p, int first, int count, uint8_t* codes)
{
    const portalbounds_t& b = s_bounds;
    const float pnx = b.nx[(size_t)p], pny = b.ny[(size_t)p], pnz = b.nz[(size_t)p], pd = b.dist[(size_t)p];
    const float ax = std::fabs(pnx), ay = std::fabs(pny), az = std::fabs(pnz);
    const float plen = b.normallength[(size_t)p], pmargin = b.margin[(size_t)p];
    const float pcx = b.cx[(size_t)p], pcy = b.cy[(size_t)p], pcz = b.cz[(size_t)p];
    const float phx = b.hx[(size_t)p], phy = b.hy[(size_t)p], phz = b.hz[(size_t)p];
    const float perr = b.pointerror[(size_t)p];
    const float* cx = b.cx.data() + first;
    const float* cy = b.cy.data() + first;
    const float* cz = b.cz.data() + first;
    const float* hx = b.hx.data() + first;
    const float* hy = b.hy.data() + first;
    const float* hz = b.hz.data() + first;
    const float* nx = b.nx.data() + first;
    const float* ny = b.ny.data() + first;
    const float* nz = b.nz.data() + first;
    const float* dist = b.dist.data() + first;
    const float* pointerror = b.pointerror.data() + first;
    const float* normallength = b.normallength.data() + first;
    const float* margin = b.margin.data() + first;
    const float eps = (float)VIS_EPSILON;
    for (int j = 0; j < count; j++) {
        // t's points against p's plane: some more than the epsilon in front?
        const float e1 = pnx * cx[j] + pny * cy[j] + pnz * cz[j] - pd;
        const float r1 = (ax * hx[j] + ay * hy[j] + az * hz[j] + plen * pointerror[j] + pmargin) * 1.000001f;
        // p's points against t's plane: some more than the epsilon behind?
        const float e2 = nx[j] * pcx + ny[j] * pcy + nz[j] * pcz - dist[j];
        const float r2 = (std::fabs(nx[j]) * phx + std::fabs(ny[j]) * phy + std::fabs(nz[j]) * phz +
                          normallength[j] * perr + margin[j]) *
                         1.000001f;
        // Without branches, so that the loop runs on vectors; written so
        // that a value that is not a number leaves the pair undecided.
        const int seen = !((e1 + r1 <= eps) | (e2 - r2 >= -eps));
        const int front = e1 - r1 > eps;
        const int behind = e2 + r2 < -eps;
        codes[j] = (uint8_t)(seen * (base_undecided | (front << 1) | (behind << 2)));
    }
}

// The base pass works on groups of source portals: each block of target
// portals is classified against every source of the group while the
// block's arrays are still in the nearest caches, so the arrays are read
// from memory once per group rather than once per portal.
#define BASE_BLOCK 256
#define BASE_GROUP 8

namespace {

// The might-see sets of the portals of one group.
void BaseGroup(int group, std::vector<uint64_t>& seen, std::vector<unsigned int>& pending)
{
    const int total = 2 * g_numportals;
    const int firstportal = group * BASE_GROUP;
    const int sources = std::min(BASE_GROUP, total - firstportal);
    const size_t words = ((size_t)total + 63) / 64;
    // One bit per target portal for each source of the group.
    seen.assign(words * BASE_GROUP, 0);
    alignas(8) uint8_t codes[BASE_BLOCK];
    for (int first = 0; first < total; first += BASE_BLOCK) {
        const int count = std::min(BASE_BLOCK, total - first);
        for (int g = 0; g < sources; g++) {
            const int i = firstportal + g;
            const portal_t* p = &g_portals[i];
            uint64_t* portalsee = seen.data() + (size_t)g * words;
            ClassifyBlock(i, first, count, codes);
            std::fill(codes + count, codes + ((count + 7) & ~7), 0);
            for (int k0 = 0; k0 < count; k0 += 8) {
                uint64_t eight;
                memcpy(&eight, codes + k0, sizeof eight);
                // Only the bytes that are not surely unseen (mostly none).
                while (eight) {
                    const int b = __builtin_ctzll(eight) >> 3;
                    eight &= ~((uint64_t)0xff << (8 * b));
                    const int k = k0 + b;
                    const uint8_t code = codes[k];
                    const int j = first + k;
                    if (j == i)
                        continue;
                    // Undecided (or not a number): the points decide, as
                    // without the boxes.
                    const portal_t* t = &g_portals[j];
                    if (!(code & base_front) && !AnyPointBeyond(t->winding, p->plane, 1))
                        continue;
                    if (!(code & base_behind) && !AnyPointBeyond(p->winding, t->plane, -1))
                        continue;
                    portalsee[(size_t)j >> 6] |= (uint64_t)1 << (j & 63);
                }
            }
        }
    }
    for (int g = 0; g < sources; g++) {
        const int i = firstportal + g;
        portal_t* p = &g_portals[i];
        p->mightsee = AllocSet();
        SimpleFlood(p->mightsee, p->leaf, seen.data() + (size_t)g * words, p->nummightsee, pending);
    }
}

// The verbose portal lines of the base pass come out in portal order: a
// group that ends prints its lines, and those of the groups after it that
// are done already, once every group before it has printed.
std::mutex s_basemutex;
std::vector<uint8_t> s_basedone;  // per group
size_t s_baseprinted = 0;         // groups printed

void PrintBaseGroupsDone(int group)
{
    std::lock_guard<std::mutex> lock(s_basemutex);
    s_basedone[(size_t)group] = 1;
    const int total = 2 * g_numportals;
    for (; s_baseprinted < s_basedone.size() && s_basedone[s_baseprinted]; s_baseprinted++) {
        const int first = (int)s_baseprinted * BASE_GROUP;
        for (int i = first; i < std::min(first + BASE_GROUP, total); i++)
            Verbose("portal:%4i  nummightsee:%4i \n", i, (int)g_portals[i].nummightsee);
    }
}

void BasePortalVis(int /*threadnum*/)
{
    std::vector<uint64_t> seen;
    std::vector<unsigned int> pending;
    for (int group; (group = GetThreadWork()) != -1;) {
        BaseGroup(group, seen, pending);
        if (g_verbose)
            PrintBaseGroupsDone(group);
    }
}

}  // namespace

void RunBasePortalVis(bool showpacifier)
{
    const int total = 2 * g_numportals;
    const int groups = (total + BASE_GROUP - 1) / BASE_GROUP;
    s_basedone.assign((size_t)std::max(groups, 0), 0);
    s_baseprinted = 0;
    RunThreadsOn(groups, showpacifier, BasePortalVis);
}


void FastVisFinish()
{
    for (int i = 0; i < 2 * g_numportals; i++) {
        g_portals[i].visbits = g_portals[i].mightsee;
        g_portals[i].status.store(stat_done, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------
// Recursive flow

namespace {

// One level of the recursion. Levels live in a per-thread list that grows
// on first need and is reused, so the recursion itself allocates nothing.
struct alignas(64) pstack_t {
    uint64_t* mightsee;  // g_bitlongs words
    size_t lo, hi;       // every word of mightsee outside lo .. hi - 1 is zero
    pstack_t* head;
    pstack_t* prev;      // the level this one was entered from
    size_t next, end;    // the leaf's portals still to try: next .. end - 1
    int leaf;
    portal_t* portal;
    flowpoly_t* source;
    flowpoly_t* pass;
    flowpoly_t windings[3];
    alignas(16) float windingpoints[3][3][MAX_POINTS_ON_FIXED_WINDING];  // x, y, z of each
    bool freewindings[3];
    const visplane_t* portalplane;
    // The separators, made one at a time as the portals of the level need
    // them (in the order of the whole list): numseparators so far (-1 before
    // the first), and the next edge to try (of the source, then the pass).
    int numseparators;
    int sepflip, sepedge;
    visplane_t separators[MAX_SEPARATORS];
    alignas(16) double sepvalues[4][MAX_SEPARATORS];  // dist, normal: for the duplicate test
};

// A cache line of a leaf set: sets written by one thread are allocated in
// whole lines of their own, so no other thread's data shares their lines.
struct alignas(64) setline_t {
    uint64_t words[8];
};

size_t SetLines()
{
    return ((size_t)(g_bitlongs > 0 ? g_bitlongs : 1) + 7) / 8;
}

struct threaddata_t {
    uint64_t* leafvis;  // final set of the portal being flowed (shared by its pieces)
    portal_t* base;
    size_t startdepth;  // depth of the first level of the flow or task
    std::vector<std::unique_ptr<pstack_t>> levels;
    std::vector<std::vector<setline_t>> levelsets;
    pstack_t* Level(size_t depth)
    {
        while (levels.size() <= depth) {
            levels.emplace_back(new pstack_t());
            levelsets.emplace_back(SetLines());
            pstack_t* s = levels.back().get();
            s->mightsee = levelsets.back().data()->words;
            s->lo = s->hi = 0;
            for (int i = 0; i < 3; i++) {
                s->windings[i].x = s->windingpoints[i][0];
                s->windings[i].y = s->windingpoints[i][1];
                s->windings[i].z = s->windingpoints[i][2];
            }
        }
        return levels[depth].get();
    }
};

flowpoly_t* AllocStackWinding(pstack_t* stack)
{
    for (int i = 0; i < 3; i++) {
        if (stack->freewindings[i]) {
            stack->freewindings[i] = false;
            stack->windings[i].numpoints = 0;
            return &stack->windings[i];
        }
    }
    Error("AllocStackWinding: failed");
}

void FreeStackWinding(const flowpoly_t* w, pstack_t* stack)
{
    long i = w - stack->windings;
    if (i < 0 || i > 2)
        return;  // a portal polygon or one of another level
    if (stack->freewindings[i])
        Error("FreeStackWinding: allready free");
    stack->freewindings[i] = true;
}

// Keeps the part of in that lies in front of the plane; the result lives in
// the level's stack polygons. Null when nothing is left.
flowpoly_t* ChopWinding(flowpoly_t* in, pstack_t* stack, const visplane_t& split)
{
    if (in->numpoints > MAX_POINTS_ON_WINDING)
        Error("Winding with too many sides!");
    flowsides_t sides;
    switch (ClassifyFlowPoly(*in, split, sides)) {
    case flow_nothing_behind: return in;
    case flow_nothing_in_front: FreeStackWinding(in, stack); return nullptr;
    case flow_split: break;
    }
    flowpoly_t* neww = AllocStackWinding(stack);
    switch (SplitFlowPoly(*in, split, sides, *neww)) {
    case flow_split_done: break;
    case flow_split_rejected1:
        Warning("ChopWinding : rejected(1) due to too many points\n");
        FreeStackWinding(neww, stack);
        return in;
    case flow_split_rejected2:
        Warning("ChopWinding : rejected(2) due to too many points\n");
        FreeStackWinding(neww, stack);
        return in;
    }
    FreeStackWinding(in, stack);
    return neww;
}

// Appends the plane unless it equals a separator of the level (distance and
// every normal component within the match). True when it is appended.
bool AddSeparator(pstack_t* stack, const visplane_t& plane)
{
    const __m128d match = _mm_set1_pd(VIS_PLANE_MATCH), sign = _mm_set1_pd(-0.0);
    const __m128d d = _mm_set1_pd(plane.dist), n0 = _mm_set1_pd(plane.normal[0]),
                  n1 = _mm_set1_pd(plane.normal[1]), n2 = _mm_set1_pd(plane.normal[2]);
    const int count = stack->numseparators;
    // |a - b| < match, two separators at a time.
    auto near = [&](const double* values, __m128d b) {
        return _mm_cmplt_pd(_mm_andnot_pd(sign, _mm_sub_pd(_mm_load_pd(values), b)), match);
    };
    for (int k = 0; k < count; k += 2) {
        const __m128d same = _mm_and_pd(_mm_and_pd(near(stack->sepvalues[0] + k, d), near(stack->sepvalues[1] + k, n0)),
                                        _mm_and_pd(near(stack->sepvalues[2] + k, n1), near(stack->sepvalues[3] + k, n2)));
        if (_mm_movemask_pd(same) & (count - k > 1 ? 3 : 1))
            return false;
    }
    if (count >= MAX_SEPARATORS)
        return false;
    stack->separators[count] = plane;
    stack->sepvalues[0][count] = plane.dist;
    stack->sepvalues[1][count] = plane.normal[0];
    stack->sepvalues[2][count] = plane.normal[1];
    stack->sepvalues[3][count] = plane.normal[2];
    stack->numseparators = count + 1;
    return true;
}

// The separating planes of a level: every one has the previous source behind
// it and the previous pass in front of it. First the edges of the source
// with the points of the pass, then the edges of the pass with the points of
// the source. Appends the next one; false when none is left.
bool NextSeparator(const flowpoly_t* source, const flowpoly_t* pass, pstack_t* stack)
{
    if (stack->numseparators < 0) {
        stack->numseparators = 0;
        stack->sepflip = stack->sepedge = 0;
    }
    for (; stack->sepflip < 2; stack->sepflip++, stack->sepedge = 0) {
        const int flip = stack->sepflip;
        const flowpoly_t* edges = flip ? pass : source;
        const flowpoly_t* points = flip ? source : pass;
        while (stack->sepedge < edges->numpoints) {
            visplane_t plane;
            if (FlowSeparatingPlane(*edges, stack->sepedge++, *points, flip, plane) && AddSeparator(stack, plane))
                return true;
        }
    }
    return false;
}

// Full mode: clips the source by the planes through the edges of the new
// pass and the points of the previous pass, and the reverse.
flowpoly_t* ClipSourceFull(flowpoly_t* source, const flowpoly_t* newpass, const flowpoly_t* prevpass, pstack_t* stack)
{
    for (int flip = 0; flip < 2; flip++) {
        const flowpoly_t* edges = flip ? prevpass : newpass;
        const flowpoly_t* points = flip ? newpass : prevpass;
        for (int i = 0; i < edges->numpoints; i++) {
            visplane_t plane;
            if (!FlowSeparatingPlane(*edges, i, *points, flip, plane))
                continue;
            source = ChopWinding(source, stack, plane);
            if (!source)
                return nullptr;
        }
    }
    return source;
}

// The flow's pick order: portals by increasing might-see count, ties by
// number, cut into rounds of FLOW_ROUND portals. A flow uses the final set
// of a portal at least FLOW_LAG + 1 rounds earlier than its own and the
// might-see set of any other, and a round starts only when every portal of
// those rounds is done: so a flow never waits for another portal, and the
// result never depends on how many threads run or how fast they are. With
// a lag of one round, the next round's portals keep threads busy while the
// last flows of a round end.
//
// A portal's final set is every leaf that the recursion reaches; which
// branches it skips because they could add nothing new does not change it.
// So a flow can hand part of its recursion to an idle thread as a task of
// its own: threads that run out of portals help with the expensive flows
// still running instead of waiting for them. The part handed over is the
// rest of the shallowest level that still has portals to try (the largest
// piece at hand), with a copy of the level it was entered from. All pieces
// of a flow mark the leaves they reach in the portal's final set itself
// (atomic word operations), so each piece skips what any other has seen.
#define FLOW_ROUND 64
#define FLOW_LAG 1

struct flowtask_t {
    portal_t* base;
    int leaf;           // leaf of the level handed over
    size_t depth;       // depth of that level
    size_t first, end;  // its portals to try
    std::vector<uint64_t> mightsee;  // the level before it: might-see set,
    std::vector<float> source;       // source and pass polygons (three
    std::vector<float> pass;         // arrays of coordinates),
    int sourcepoints = 0, passpoints = 0;
    bool haspass;
    const visplane_t* portalplane;   // and the plane of its portal
};

// Every portal's polygon in the flow's layout (three arrays of coordinates
// each), made before the flow.
std::vector<float> s_portalcoords;
std::vector<flowpoly_t> s_portalpolys;

inline flowpoly_t* PortalPoly(const portal_t* p)
{
    return &s_portalpolys[(size_t)(p - g_portals)];
}

void BuildPortalPolys()
{
    const size_t total = (size_t)(g_numportals > 0 ? 2 * g_numportals : 0);
    size_t size = 0;
    for (size_t i = 0; i < total; i++)
        size += 3 * (size_t)FlowPolyRoom(std::max(g_portals[i].winding->numpoints, 0));
    s_portalcoords.assign(size, 0.0f);
    s_portalpolys.resize(total);
    size_t at = 0;
    for (size_t i = 0; i < total; i++) {
        const winding_t* w = g_portals[i].winding;
        const int n = std::max(w->numpoints, 0);
        const size_t room = (size_t)FlowPolyRoom(n);
        flowpoly_t& poly = s_portalpolys[i];
        poly.numpoints = n;
        poly.x = s_portalcoords.data() + at;
        poly.y = poly.x + room;
        poly.z = poly.y + room;
        // The lanes past the points repeat the first point.
        for (size_t k = 0; k < room; k++) {
            const float* point = w->points[k < (size_t)n ? k : 0];
            poly.x[k] = point[0], poly.y[k] = point[1], poly.z[k] = point[2];
        }
        at += 3 * room;
    }
}

std::vector<int> s_order;
std::vector<int> s_rank;  // place of each portal in the order
// Under s_flowmutex: the next place to hand out, the end of the rounds
// started, the portals of each round not yet done and the first round with
// any, the tasks waiting (oldest first), and the flows and tasks still
// running per portal.
std::mutex s_flowmutex;
std::condition_variable s_workready;
int s_nextpick = 0;
int s_roundend = 0;
std::vector<int> s_roundleft;
int s_firstopen = 0;
std::deque<flowtask_t*> s_tasks;
std::vector<int> s_pending;
size_t s_printed = 0;  // places of the order whose verbose line is printed
// Threads waiting for work, and tasks queued for them; read without the
// lock by flows deciding whether to split.
std::atomic<int> s_idle{0};
std::atomic<int> s_queued{0};

inline int RoundOf(const portal_t* p)
{
    return s_rank[(size_t)(p - g_portals)] / FLOW_ROUND;
}

// The set a flow tests portal p's leaves against. A portal of a round the
// flow may use is done (its round ended before the flow's round started);
// its final set is read only after an acquire of its state, so neither
// the compiler nor the processor reads the pointer before the flow that
// writes it has published it (loading both pointers at once, before the
// choice, would read a final set while its portal is still being flowed).
const uint64_t* TestSet(const portal_t* p, const threaddata_t* thread)
{
    if (RoundOf(p) + FLOW_LAG < RoundOf(thread->base) && p->status.load(std::memory_order_acquire) == stat_done)
        return reinterpret_cast<const uint64_t*>(p->visbits);
    return reinterpret_cast<const uint64_t*>(p->mightsee);
}

// The next piece of work: a queued task, or the next portal of the rounds
// started (starting the next round when the rounds it uses are done). False
// when every portal is done.
bool NextWork(portal_t*& portal, flowtask_t*& task)
{
    std::unique_lock<std::mutex> lock(s_flowmutex);
    for (;;) {
        if (ThreadRunStopped())
            return false;  // another thread failed
        if (!s_tasks.empty()) {
            task = s_tasks.front();
            s_tasks.pop_front();
            s_queued.fetch_sub(1, std::memory_order_relaxed);
            portal = nullptr;
            return true;
        }
        if (s_nextpick < s_roundend) {
            portal = &g_portals[s_order[(size_t)s_nextpick++]];
            task = nullptr;
            if (portal->status.load(std::memory_order_relaxed) == stat_none)
                portal->status.store(stat_working, std::memory_order_relaxed);
            s_pending[(size_t)(portal - g_portals)] = 1;
            return true;
        }
        if (s_roundend >= (int)s_order.size()) {
            if (s_firstopen >= (int)s_roundleft.size())
                return false;
        } else if (s_roundend / FLOW_ROUND - s_firstopen <= FLOW_LAG) {
            s_roundend = std::min(s_roundend + FLOW_ROUND, (int)s_order.size());
            if (s_roundend - s_nextpick > 1)
                s_workready.notify_all();
            continue;
        }
        s_idle.fetch_add(1, std::memory_order_relaxed);
        s_workready.wait(lock);
        s_idle.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Ends one flow or task of p; the last one to end makes p done (the lock
// orders every piece's marks before the count).
void FinishPiece(portal_t* p)
{
    std::lock_guard<std::mutex> lock(s_flowmutex);
    const uint64_t* visbits = reinterpret_cast<const uint64_t*>(p->visbits);
    if (--s_pending[(size_t)(p - g_portals)] > 0)
        return;
    uint32_t count = 0;
    for (int j = 0; j < g_bitlongs; j++)
        count += (uint32_t)__builtin_popcountll(visbits[j]);
    p->numcansee = count;
    p->status.store(stat_done, std::memory_order_release);
    // The verbose lines follow the pick order, as one thread prints them.
    while (s_printed < s_order.size() && g_portals[s_order[s_printed]].status.load(std::memory_order_relaxed) ==
                                             stat_done) {
        const portal_t* q = &g_portals[s_order[s_printed++]];
        Verbose("portal:%4i  mightsee:%4i  cansee:%4i\n", (int)(q - g_portals), (int)q->nummightsee,
                (int)q->numcansee);
    }
    if (--s_roundleft[(size_t)RoundOf(p)] == 0) {
        while (s_firstopen < (int)s_roundleft.size() && s_roundleft[(size_t)s_firstopen] == 0)
            s_firstopen++;
        s_workready.notify_all();
    }
}

// True when a thread is waiting for work and no task is queued for it.
inline bool WantsTask()
{
    return s_idle.load(std::memory_order_relaxed) > s_queued.load(std::memory_order_relaxed);
}

// A copy of w's points in arrays of their own, and the polygon over it.
void CopyWinding(const flowpoly_t* w, std::vector<float>& points)
{
    const size_t room = (size_t)FlowPolyRoom(w->numpoints);
    points.assign(3 * room, 0.0f);
    std::copy(w->x, w->x + w->numpoints, points.begin());
    std::copy(w->y, w->y + w->numpoints, points.begin() + (std::ptrdiff_t)room);
    std::copy(w->z, w->z + w->numpoints, points.begin() + 2 * (std::ptrdiff_t)room);
}

flowpoly_t WindingOf(std::vector<float>& points, int numpoints)
{
    const size_t room = (size_t)FlowPolyRoom(numpoints);
    return flowpoly_t{numpoints, points.data(), points.data() + room, points.data() + 2 * room};
}

// Hands the portals still to try at the shallowest level of the running
// flow or task that has any to an idle thread; that level then stops before
// them. Nothing is handed over when no level has any left, or when there is
// no memory for the task.
void SplitTask(threaddata_t* thread, size_t depth)
{
    pstack_t* level = nullptr;
    size_t d = thread->startdepth;
    for (; d <= depth; d++) {
        level = thread->Level(d);
        if (level->next < level->end)
            break;
    }
    if (d > depth)
        return;
    const pstack_t* from = level->prev;
    flowtask_t* task = nullptr;
    try {
        task = new flowtask_t();
        task->base = thread->base;
        task->leaf = level->leaf;
        task->depth = d;
        task->first = level->next;
        task->end = level->end;
        task->mightsee.assign(from->mightsee, from->mightsee + g_bitlongs);
        CopyWinding(from->source, task->source);
        task->sourcepoints = from->source->numpoints;
        task->haspass = from->pass != nullptr;
        if (task->haspass) {
            CopyWinding(from->pass, task->pass);
            task->passpoints = from->pass->numpoints;
        }
        task->portalplane = from->portalplane;
        std::lock_guard<std::mutex> lock(s_flowmutex);
        s_tasks.push_back(task);
        s_pending[(size_t)(task->base - g_portals)]++;
        s_queued.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        delete task;
        return;
    }
    level->end = level->next;
    s_workready.notify_one();
}

// Deepest level of the recursion. A sight line enters each convex leaf at
// most once, so real flows stay far below this; a chain that goes deeper
// (broken geometry) stops here and counts every leaf it might still reach
// as seen, so nothing visible is lost.
#define MAX_FLOW_DEPTH 2048

inline bool TestBit64(const uint64_t* set, unsigned int bit)
{
    return (set[bit >> 6] >> (bit & 63)) & 1;
}

// The words lo .. hi - 1 of a set that hold all its leaves.
void SetRange(const uint64_t* set, size_t& lo, size_t& hi)
{
    lo = 0;
    hi = (size_t)(g_bitlongs > 0 ? g_bitlongs : 0);
    while (lo < hi && !set[lo])
        lo++;
    while (hi > lo && !set[hi - 1])
        hi--;
}

void RecursiveLeafFlow(int leafnum, threaddata_t* thread, pstack_t* prevstack, size_t depth, size_t first = 0,
                       size_t end = MAX_PORTALS_ON_LEAF);

// Recurses into the next leaf (or hands that to an idle thread), or at the
// depth limit marks every leaf of the level's might-see set as seen.
void FlowInto(int leafnum, threaddata_t* thread, pstack_t* stack, size_t depth)
{
    if (depth < MAX_FLOW_DEPTH) {
        if (WantsTask())
            SplitTask(thread, depth);
        RecursiveLeafFlow(leafnum, thread, stack, depth + 1);
        return;
    }
    for (int j = 0; j < g_bitlongs; j++)
        if (stack->mightsee[j])
            __atomic_fetch_or(&thread->leafvis[j], stack->mightsee[j], __ATOMIC_RELAXED);
}

// One level: tries the leaf's portals first .. end - 1 (all by default).
void RecursiveLeafFlow(int leafnum, threaddata_t* thread, pstack_t* prevstack, size_t depth, size_t first,
                       size_t end)
{
    pstack_t* stack = thread->Level(depth);
    stack->head = prevstack->head;
    stack->prev = prevstack;
    stack->leaf = leafnum;
    stack->portal = nullptr;
    stack->source = stack->pass = nullptr;
    stack->portalplane = nullptr;
    stack->numseparators = -1;

    uint64_t* mark = &thread->leafvis[leafnum >> 6];
    const uint64_t bit = (uint64_t)1 << (leafnum & 63);
    if (!(__atomic_load_n(mark, __ATOMIC_RELAXED) & bit))
        __atomic_fetch_or(mark, bit, __ATOMIC_RELAXED);

    const uint64_t* prevmight = prevstack->mightsee;
    const size_t plo = prevstack->lo, phi = prevstack->hi;
    const uint64_t* headmight = stack->head->mightsee;
    uint64_t* might = stack->mightsee;
    const uint64_t* vis = thread->leafvis;

    const std::vector<portal_t*>& portals = g_leafs[leafnum].portals;
    // The end can move down while the level runs, when the rest is handed
    // to another thread.
    stack->end = std::min(end, portals.size());
    for (stack->next = first; stack->next < stack->end;) {
        portal_t* p = portals[stack->next++];
        if (!TestBit64(headmight, p->leaf) || !TestBit64(prevmight, p->leaf))
            continue;

        // Only the words of the previous level's range can hold leaves;
        // the words of this level's set outside that range are cleared
        // first, so that the whole set stays valid for the levels after it
        // and for a part handed over.
        const uint64_t* test = TestSet(p, thread);
        for (size_t j = stack->lo; j < stack->hi && j < plo; j++)
            might[j] = 0;
        for (size_t j = std::max(stack->lo, phi); j < stack->hi; j++)
            might[j] = 0;
        uint64_t more = 0;
        for (size_t j = plo; j < phi; j++) {
            might[j] = prevmight[j] & test[j];
            more |= might[j] & ~__atomic_load_n(&vis[j], __ATOMIC_RELAXED);
        }
        stack->lo = plo;
        stack->hi = phi;
        if (!more)
            continue;
        while (!might[stack->lo])
            stack->lo++;
        while (!might[stack->hi - 1])
            stack->hi--;

        visplane_t backplane;
        VectorNegate(p->plane.normal, backplane.normal);
        backplane.dist = -p->plane.dist;
        if (VectorCompare(prevstack->portalplane->normal, backplane.normal, VIS_PLANE_MATCH))
            continue;

        stack->portal = p;
        stack->portalplane = &p->plane;
        stack->freewindings[0] = stack->freewindings[1] = stack->freewindings[2] = true;

        stack->pass = ChopWinding(PortalPoly(p), stack, thread->base->plane);
        if (!stack->pass)
            continue;
        stack->source = ChopWinding(prevstack->source, stack, backplane);
        if (!stack->source)
            continue;
        if (!prevstack->pass) {
            FlowInto((int)p->leaf, thread, stack, depth);
            continue;
        }
        stack->pass = ChopWinding(stack->pass, stack, *prevstack->portalplane);
        if (!stack->pass)
            continue;
        // The separators, made as far as this portal needs them.
        for (int s = 0; stack->pass; s++) {
            if (s == stack->numseparators || stack->numseparators < 0)
                if (!NextSeparator(prevstack->source, prevstack->pass, stack))
                    break;
            stack->pass = ChopWinding(stack->pass, stack, stack->separators[s]);
        }
        if (!stack->pass)
            continue;
        if (g_fullvis) {
            stack->source = ClipSourceFull(stack->source, stack->pass, prevstack->pass, stack);
            if (!stack->source)
                continue;
        }
        FlowInto((int)p->leaf, thread, stack, depth);
    }
}

// Flows portal p from its own polygon; tasks split off on the way add to
// its final set.
void PortalFlow(portal_t* p, threaddata_t& thread)
{
    if (p->status.load(std::memory_order_relaxed) != stat_working)
        Error("PortalFlow: reflowed");
    // The final set is allocated by the thread that starts the flow, before
    // any part of it can be handed over, in whole cache lines of its own
    // (the pieces of the flow write it from several threads).
    const size_t bytes = SetLines() * sizeof(setline_t);
    p->visbits = static_cast<uint8_t*>(aligned_alloc(sizeof(setline_t), bytes));
    kzassume(p->visbits != nullptr, assume_NoMemory);
    memset(p->visbits, 0, bytes);
    thread.base = p;
    thread.startdepth = 1;
    thread.leafvis = reinterpret_cast<uint64_t*>(p->visbits);
    pstack_t* head = thread.Level(0);
    memcpy(head->mightsee, p->mightsee, (size_t)g_bitlongs * sizeof(uint64_t));
    SetRange(head->mightsee, head->lo, head->hi);
    head->head = head;
    head->leaf = -1;
    head->portal = p;
    head->source = PortalPoly(p);
    head->pass = nullptr;
    head->portalplane = &p->plane;
    head->numseparators = -1;
    head->freewindings[0] = head->freewindings[1] = head->freewindings[2] = true;

    RecursiveLeafFlow((int)p->leaf, &thread, head, 1);
    FinishPiece(p);
}

// Runs a split-off subtree from the copy of the level it starts from.
void RunTask(flowtask_t* task, threaddata_t& thread)
{
    portal_t* p = task->base;
    thread.base = p;
    thread.startdepth = task->depth;
    thread.leafvis = reinterpret_cast<uint64_t*>(p->visbits);

    // Only these fields of the two levels before the subtree are read.
    pstack_t head;
    head.mightsee = reinterpret_cast<uint64_t*>(p->mightsee);
    head.head = &head;
    pstack_t prev;
    prev.mightsee = task->mightsee.data();
    SetRange(prev.mightsee, prev.lo, prev.hi);
    prev.head = &head;
    prev.leaf = -1;
    flowpoly_t source = WindingOf(task->source, task->sourcepoints);
    flowpoly_t pass = WindingOf(task->pass, task->passpoints);
    prev.source = &source;
    prev.pass = task->haspass ? &pass : nullptr;
    prev.portalplane = task->portalplane;
    prev.numseparators = -1;

    RecursiveLeafFlow(task->leaf, &thread, &prev, task->depth, task->first, task->end);
    FinishPiece(p);
    delete task;
}

// Wakes every waiting thread once a failure has stopped the run.
void WakeFlowWaiters()
{
    { std::lock_guard<std::mutex> lock(s_flowmutex); }
    s_workready.notify_all();
}

// Frees the tasks a stopped run leaves behind.
void FreeTasks()
{
    for (flowtask_t* task : s_tasks)
        delete task;
    s_tasks.clear();
}

}  // namespace

void PrepareFlow()
{
    const int total = 2 * g_numportals;
    BuildPortalPolys();
    s_order.resize((size_t)total);
    for (int i = 0; i < total; i++)
        s_order[(size_t)i] = i;
    std::stable_sort(s_order.begin(), s_order.end(),
                     [](int a, int b) { return g_portals[a].nummightsee < g_portals[b].nummightsee; });
    s_rank.assign((size_t)total, 0);
    for (int i = 0; i < total; i++)
        s_rank[(size_t)s_order[(size_t)i]] = i;
    s_pending.assign((size_t)total, 0);
    FreeTasks();
    s_queued.store(0);
    s_idle.store(0);
    s_nextpick = 0;
    s_roundend = std::min(FLOW_ROUND, total);
    s_roundleft.assign((size_t)((total + FLOW_ROUND - 1) / FLOW_ROUND), FLOW_ROUND);
    if (total % FLOW_ROUND)
        s_roundleft.back() = total % FLOW_ROUND;
    s_firstopen = 0;
    s_printed = 0;
}

void LeafThread(int /*threadnum*/)
{
    threaddata_t thread;
    portal_t* portal;
    flowtask_t* task;
    while (NextWork(portal, task)) {
        if (task) {
            RunTask(task, thread);
            continue;
        }
        // One item of the run per flowed portal keeps the progress display
        // in step with the flows.
        GetThreadWork();
        PortalFlow(portal, thread);
    }
    // Every item is taken by now: this reports the end of the work like
    // every other pool run.
    GetThreadWork();
}

void RunLeafFlow(bool showpacifier)
{
    PrepareFlow();
    struct TaskCleanup {
        ~TaskCleanup() { FreeTasks(); }
    } cleanup;
    ThreadRunOptions options;
    options.onstop = WakeFlowWaiters;
    RunThreadsOn(2 * g_numportals, showpacifier, LeafThread, options);
}
