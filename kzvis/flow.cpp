// Base portal visibility (a coarse might-see set per portal by flooding)
// and the recursive portal flow that clips the view through chains of
// portals to find each portal's final leaf set.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "assume.h"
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

// Floods from leaf through the portals marked in portalsee. Iterative, so a
// long chain of leaves cannot exhaust a worker's stack; the set reached and
// its count are those of the recursive flood.
static void SimpleFlood(uint8_t* mightsee, unsigned int leafnum, const uint8_t* portalsee, uint32_t& count,
                        std::vector<unsigned int>& pending)
{
    pending.clear();
    pending.push_back(leafnum);
    while (!pending.empty()) {
        unsigned int leaf = pending.back();
        pending.pop_back();
        if (TestBit(mightsee, leaf))
            continue;
        SetBit(mightsee, leaf);
        count++;
        const std::vector<portal_t*>& portals = g_leafs[leaf].portals;
        for (size_t k = portals.size(); k-- > 0;) {
            if (portalsee[portals[k] - g_portals] && !TestBit(mightsee, portals[k]->leaf))
                pending.push_back(portals[k]->leaf);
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

void BasePortalVis(int /*threadnum*/)
{
    const int total = 2 * g_numportals;
    std::vector<uint8_t> portalsee((size_t)(total > 0 ? total : 1));
    std::vector<unsigned int> pending;
    int i;
    while ((i = GetThreadWork()) != -1) {
        portal_t* p = &g_portals[i];
        p->mightsee = AllocSet();
        std::fill(portalsee.begin(), portalsee.end(), 0);
        for (int j = 0; j < total; j++) {
            if (j == i)
                continue;
            const portal_t* t = &g_portals[j];
            if (!AnyPointBeyond(t->winding, p->plane, 1))
                continue;
            if (!AnyPointBeyond(p->winding, t->plane, -1))
                continue;
            portalsee[j] = 1;
        }
        SimpleFlood(p->mightsee, p->leaf, portalsee.data(), p->nummightsee, pending);
        Verbose("portal:%4i  nummightsee:%4i \n", i, (int)p->nummightsee);
    }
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
struct pstack_t {
    uint64_t* mightsee;  // g_bitlongs words
    pstack_t* head;
    int leaf;
    portal_t* portal;
    winding_t* source;
    winding_t* pass;
    winding_t windings[3];
    vec3_t windingpoints[3][MAX_POINTS_ON_FIXED_WINDING];
    bool freewindings[3];
    const visplane_t* portalplane;
    int numseparators;
    visplane_t separators[MAX_SEPARATORS];
};

struct threaddata_t {
    uint64_t* leafvis;  // the base portal's final set
    portal_t* base;
    std::vector<std::unique_ptr<pstack_t>> levels;
    std::vector<std::unique_ptr<uint64_t[]>> levelsets;
    pstack_t* Level(size_t depth)
    {
        while (levels.size() <= depth) {
            levels.emplace_back(new pstack_t());
            levelsets.emplace_back(new uint64_t[g_bitlongs > 0 ? g_bitlongs : 1]());
            pstack_t* s = levels.back().get();
            s->mightsee = levelsets.back().get();
            for (int i = 0; i < 3; i++)
                s->windings[i].points = s->windingpoints[i];
        }
        return levels[depth].get();
    }
};

winding_t* AllocStackWinding(pstack_t* stack)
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

void FreeStackWinding(const winding_t* w, pstack_t* stack)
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
winding_t* ChopWinding(winding_t* in, pstack_t* stack, const visplane_t& split)
{
    if (in->numpoints > MAX_POINTS_ON_WINDING)
        Error("Winding with too many sides!");
    float dists[MAX_POINTS_ON_WINDING + 1];
    int sides[MAX_POINTS_ON_WINDING + 1];
    int counts[3] = {0, 0, 0};
    enum { SIDE_FRONT = 0, SIDE_BACK = 1, SIDE_ON = 2 };
    for (int i = 0; i < in->numpoints; i++) {
        float d = PlaneDist(in->points[i], split);
        dists[i] = d;
        if ((double)d > VIS_EPSILON)
            sides[i] = SIDE_FRONT;
        else if ((double)d < -VIS_EPSILON)
            sides[i] = SIDE_BACK;
        else
            sides[i] = SIDE_ON;
        counts[sides[i]]++;
    }
    if (!counts[SIDE_BACK])
        return in;
    if (!counts[SIDE_FRONT]) {
        FreeStackWinding(in, stack);
        return nullptr;
    }
    sides[in->numpoints] = sides[0];
    dists[in->numpoints] = dists[0];

    winding_t* neww = AllocStackWinding(stack);
    for (int i = 0; i < in->numpoints; i++) {
        const float* p1 = in->points[i];
        if (neww->numpoints == MAX_POINTS_ON_FIXED_WINDING) {
            Warning("ChopWinding : rejected(1) due to too many points\n");
            FreeStackWinding(neww, stack);
            return in;
        }
        if (sides[i] == SIDE_ON) {
            VectorCopy(p1, neww->points[neww->numpoints]);
            neww->numpoints++;
            continue;
        }
        if (sides[i] == SIDE_FRONT) {
            VectorCopy(p1, neww->points[neww->numpoints]);
            neww->numpoints++;
        }
        if (sides[i + 1] == SIDE_ON || sides[i + 1] == sides[i])
            continue;
        if (neww->numpoints == MAX_POINTS_ON_FIXED_WINDING) {
            Warning("ChopWinding : rejected(2) due to too many points\n");
            FreeStackWinding(neww, stack);
            return in;
        }
        const float* p2 = in->points[(i + 1) % in->numpoints];
        float t = dists[i] / (dists[i] - dists[i + 1]);
        float* mid = neww->points[neww->numpoints];
        for (int j = 0; j < 3; j++) {
            if ((double)split.normal[j] >= 0.99999)
                mid[j] = split.dist;
            else if ((double)split.normal[j] <= -0.99999)
                mid[j] = -split.dist;
            else
                mid[j] = p1[j] + t * (p2[j] - p1[j]);
        }
        neww->numpoints++;
    }
    FreeStackWinding(in, stack);
    return neww;
}

// A plane through the edge a-b and the point c, normalised; false when the
// three points give no usable plane.
bool EdgePlane(const float* a, const float* b, const float* c, visplane_t& plane)
{
    vec3_t v1, v2, normal;
    VectorSubtract(b, a, v1);
    VectorSubtract(c, a, v2);
    CrossProduct(v1, v2, normal);
    double length = std::sqrt((double)normal[0] * normal[0] + (double)normal[1] * normal[1] +
                              (double)normal[2] * normal[2]);
    if (length < 1e-5 || (float)length < VIS_EPSILON)
        return false;
    for (int i = 0; i < 3; i++)
        plane.normal[i] = (float)(normal[i] / length);
    plane.dist = DotProduct(c, plane.normal);
    return true;
}

// Orients the plane through an edge (i, l) of w so that w lies behind it;
// false when every other point of w lies on the plane.
bool OrientBehind(const winding_t* w, int i, int l, visplane_t& plane)
{
    for (int k = 0; k < w->numpoints; k++) {
        if (k == i || k == l)
            continue;
        double d = PlaneDist(w->points[k], plane);
        if (d < -VIS_EPSILON)
            return true;
        if (d > VIS_EPSILON) {
            VectorNegate(plane.normal, plane.normal);
            plane.dist = -plane.dist;
            return true;
        }
    }
    return false;
}

// True when no point of w other than skip lies behind the plane and at
// least one lies in front.
bool LiesInFront(const winding_t* w, int skip, const visplane_t& plane)
{
    bool front = false;
    for (int k = 0; k < w->numpoints; k++) {
        if (k == skip)
            continue;
        double d = PlaneDist(w->points[k], plane);
        if (d < -VIS_EPSILON)
            return false;
        if (d > VIS_EPSILON)
            front = true;
    }
    return front;
}

void AddSeparator(pstack_t* stack, const visplane_t& plane)
{
    for (int k = 0; k < stack->numseparators; k++) {
        const visplane_t& s = stack->separators[k];
        if (std::fabs((double)s.dist - plane.dist) < VIS_PLANE_MATCH &&
            std::fabs((double)s.normal[0] - plane.normal[0]) < VIS_PLANE_MATCH &&
            std::fabs((double)s.normal[1] - plane.normal[1]) < VIS_PLANE_MATCH &&
            std::fabs((double)s.normal[2] - plane.normal[2]) < VIS_PLANE_MATCH)
            return;
    }
    if (stack->numseparators < MAX_SEPARATORS)
        stack->separators[stack->numseparators++] = plane;
}

// The first plane through edge i of `edges` and a point of `points` that has
// `edges` behind it and `points` in front of it, turned round when `flip`
// is set; false when there is none.
static bool SeparatingPlane(const winding_t* edges, int i, const winding_t* points, int flip, visplane_t& plane)
{
    const int l = (i + 1) % edges->numpoints;
    for (int j = 0; j < points->numpoints; j++) {
        if (!EdgePlane(edges->points[i], edges->points[l], points->points[j], plane))
            continue;
        if (!OrientBehind(edges, i, l, plane))
            continue;
        if (!LiesInFront(points, j, plane))
            continue;
        if (flip) {
            VectorNegate(plane.normal, plane.normal);
            plane.dist = -plane.dist;
        }
        return true;
    }
    return false;
}

// The separating planes of a level: every one has the previous source behind
// it and the previous pass in front of it.
void ComputeSeparators(const winding_t* source, const winding_t* pass, pstack_t* stack)
{
    stack->numseparators = 0;
    for (int flip = 0; flip < 2; flip++) {
        // First the edges of the source with the points of the pass, then
        // the edges of the pass with the points of the source.
        const winding_t* edges = flip ? pass : source;
        const winding_t* points = flip ? source : pass;
        for (int i = 0; i < edges->numpoints; i++) {
            visplane_t plane;
            if (SeparatingPlane(edges, i, points, flip, plane))
                AddSeparator(stack, plane);
        }
    }
}

// Full mode: clips the source by the planes through the edges of the new
// pass and the points of the previous pass, and the reverse.
winding_t* ClipSourceFull(winding_t* source, const winding_t* newpass, const winding_t* prevpass, pstack_t* stack)
{
    for (int flip = 0; flip < 2; flip++) {
        const winding_t* edges = flip ? prevpass : newpass;
        const winding_t* points = flip ? newpass : prevpass;
        for (int i = 0; i < edges->numpoints; i++) {
            visplane_t plane;
            if (!SeparatingPlane(edges, i, points, flip, plane))
                continue;
            source = ChopWinding(source, stack, plane);
            if (!source)
                return nullptr;
        }
    }
    return source;
}

// The flow's pick order: portals by increasing might-see count, ties by
// number. A flow uses the final set of a portal at least FLOW_WINDOW places
// earlier in this order, waiting for it when it is still being flowed, and
// the might-see set of any other portal. The result therefore never depends
// on how many threads run or how fast they are.
//
// So that waiting costs no processor time, flows run under tokens, one per
// counted pool thread: a flow that has to wait gives its token back, and
// one of the run's spare threads takes it and flows the next portal. A
// flow only ever waits for portals earlier in the order, and the earliest
// flow in progress never waits, so the run always moves on. When a flow
// fails, the waiting threads are woken and leave.
#define FLOW_WINDOW 64
#define SPARE_FLOW_THREADS_PER_THREAD 2
std::vector<int> s_order;
std::vector<int> s_rank;  // place of each portal in the order
int s_nextpick = 0;
// Tokens and flow ends, under one mutex with a condition for each.
std::mutex s_flowmutex;
std::condition_variable s_tokenfree;
std::condition_variable s_flowdone;
int s_freetokens = 0;

// Thrown by a flow that was waiting when the run stopped; the pool reports
// the failure that stopped it, not this.
struct FlowStopped {};

// False when the run was stopped by a failure instead.
bool AcquireToken()
{
    std::unique_lock<std::mutex> lock(s_flowmutex);
    s_tokenfree.wait(lock, [] { return s_freetokens > 0 || ThreadRunStopped(); });
    if (ThreadRunStopped())
        return false;
    s_freetokens--;
    return true;
}

// Wakes every waiting thread once the run has stopped.
void WakeFlowWaiters()
{
    { std::lock_guard<std::mutex> lock(s_flowmutex); }
    s_tokenfree.notify_all();
    s_flowdone.notify_all();
}

void ReleaseToken()
{
    {
        std::lock_guard<std::mutex> lock(s_flowmutex);
        s_freetokens++;
    }
    s_tokenfree.notify_one();
}

void PortalFlow(portal_t* p, threaddata_t& thread);

// Takes the next portal of the order that is not flowed yet; null when none
// is left. Called under ThreadLock.
portal_t* PickPortal()
{
    while (s_nextpick < (int)s_order.size()) {
        portal_t* candidate = &g_portals[s_order[(size_t)s_nextpick++]];
        if (candidate->status.load(std::memory_order_relaxed) == stat_none) {
            candidate->status.store(stat_working, std::memory_order_relaxed);
            return candidate;
        }
    }
    return nullptr;
}

const uint64_t* TestSet(const portal_t* p, const threaddata_t* thread)
{
    if (s_rank[(size_t)(p - g_portals)] + FLOW_WINDOW > s_rank[(size_t)(thread->base - g_portals)])
        return reinterpret_cast<const uint64_t*>(p->mightsee);
    if (p->status.load(std::memory_order_acquire) != stat_done) {
        ReleaseToken();
        {
            std::unique_lock<std::mutex> lock(s_flowmutex);
            s_flowdone.wait(lock, [p] {
                return p->status.load(std::memory_order_acquire) == stat_done || ThreadRunStopped();
            });
        }
        if (!AcquireToken())
            throw FlowStopped();
    }
    return reinterpret_cast<const uint64_t*>(p->visbits);
}

// Flows portals, one at a time under a token, until the run's items are
// all taken. One item per flowed portal keeps the progress display in step
// with the flows, and the thread that finds none left reports the end of
// the work like every other pool run.
void FlowPortals()
{
    threaddata_t thread;
    for (;;) {
        if (!AcquireToken())
            return;
        if (GetThreadWork() == -1) {
            ReleaseToken();
            break;
        }
        ThreadLock();
        portal_t* p = PickPortal();
        ThreadUnlock();
        if (!p) {
            ReleaseToken();
            continue;
        }
        PortalFlow(p, thread);
        ReleaseToken();
        Verbose("portal:%4i  mightsee:%4i  cansee:%4i\n", (int)(p - g_portals), (int)p->nummightsee,
                (int)p->numcansee);
    }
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

void RecursiveLeafFlow(int leafnum, threaddata_t* thread, pstack_t* prevstack, size_t depth);

// Recurses into the next leaf, or at the depth limit marks every leaf of
// the level's might-see set as seen.
void FlowInto(int leafnum, threaddata_t* thread, pstack_t* stack, size_t depth)
{
    if (depth < MAX_FLOW_DEPTH) {
        RecursiveLeafFlow(leafnum, thread, stack, depth + 1);
        return;
    }
    for (int j = 0; j < g_bitlongs; j++) {
        uint64_t added = stack->mightsee[j] & ~thread->leafvis[j];
        thread->leafvis[j] |= added;
        thread->base->numcansee += (uint32_t)__builtin_popcountll(added);
    }
}

void RecursiveLeafFlow(int leafnum, threaddata_t* thread, pstack_t* prevstack, size_t depth)
{
    pstack_t* stack = thread->Level(depth);
    stack->head = prevstack->head;
    stack->leaf = leafnum;
    stack->portal = nullptr;
    stack->source = stack->pass = nullptr;
    stack->portalplane = nullptr;
    stack->numseparators = -1;

    if (!TestBit64(thread->leafvis, (unsigned int)leafnum)) {
        thread->leafvis[leafnum >> 6] |= (uint64_t)1 << (leafnum & 63);
        thread->base->numcansee++;
    }

    const uint64_t* prevmight = prevstack->mightsee;
    const uint64_t* headmight = stack->head->mightsee;
    uint64_t* might = stack->mightsee;
    const uint64_t* vis = thread->leafvis;

    for (portal_t* p : g_leafs[leafnum].portals) {
        if (!TestBit64(headmight, p->leaf) || !TestBit64(prevmight, p->leaf))
            continue;

        const uint64_t* test = TestSet(p, thread);
        uint64_t more = 0;
        for (int j = 0; j < g_bitlongs; j++) {
            might[j] = prevmight[j] & test[j];
            more |= might[j] & ~vis[j];
        }
        if (!more)
            continue;

        visplane_t backplane;
        VectorNegate(p->plane.normal, backplane.normal);
        backplane.dist = -p->plane.dist;
        if (VectorCompare(prevstack->portalplane->normal, backplane.normal, VIS_PLANE_MATCH))
            continue;

        stack->portal = p;
        stack->portalplane = &p->plane;
        stack->freewindings[0] = stack->freewindings[1] = stack->freewindings[2] = true;

        stack->pass = ChopWinding(p->winding, stack, thread->base->plane);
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
        if (stack->numseparators < 0)
            ComputeSeparators(prevstack->source, prevstack->pass, stack);
        for (int s = 0; s < stack->numseparators && stack->pass; s++)
            stack->pass = ChopWinding(stack->pass, stack, stack->separators[s]);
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

void PortalFlow(portal_t* p, threaddata_t& thread)
{
    if (p->status.load(std::memory_order_relaxed) != stat_working)
        Error("PortalFlow: reflowed");
    p->visbits = static_cast<uint8_t*>(calloc((size_t)(g_bitlongs > 0 ? g_bitlongs : 1), sizeof(uint64_t)));
    kzassume(p->visbits != nullptr, assume_NoMemory);

    thread.base = p;
    thread.leafvis = reinterpret_cast<uint64_t*>(p->visbits);
    pstack_t* head = thread.Level(0);
    memcpy(head->mightsee, p->mightsee, (size_t)g_bitlongs * sizeof(uint64_t));
    head->head = head;
    head->leaf = -1;
    head->portal = p;
    head->source = p->winding;
    head->pass = nullptr;
    head->portalplane = &p->plane;
    head->numseparators = -1;
    head->freewindings[0] = head->freewindings[1] = head->freewindings[2] = true;

    RecursiveLeafFlow((int)p->leaf, &thread, head, 1);

    {
        std::lock_guard<std::mutex> lock(s_flowmutex);
        p->status.store(stat_done, std::memory_order_release);
    }
    s_flowdone.notify_all();
}

}  // namespace

void PrepareFlow()
{
    const int total = 2 * g_numportals;
    s_order.resize((size_t)total);
    for (int i = 0; i < total; i++)
        s_order[(size_t)i] = i;
    std::stable_sort(s_order.begin(), s_order.end(),
                     [](int a, int b) { return g_portals[a].nummightsee < g_portals[b].nummightsee; });
    s_rank.assign((size_t)total, 0);
    for (int i = 0; i < total; i++)
        s_rank[(size_t)s_order[(size_t)i]] = i;
    s_nextpick = 0;
    s_freetokens = 0;
}

void LeafThread(int threadnum)
{
    // Each counted pool thread brings one token; the spare threads of the
    // run only take tokens given back by waiting flows.
    if (threadnum < g_numthreads)
        ReleaseToken();
    FlowPortals();
}

void RunLeafFlow(bool showpacifier)
{
    PrepareFlow();
    ThreadRunOptions options;
    options.sparethreads = SPARE_FLOW_THREADS_PER_THREAD;
    options.onstop = WakeFlowWaiters;
    RunThreadsOn(2 * g_numportals, showpacifier, LeafThread, options);
}
