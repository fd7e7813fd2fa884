// kzbsp: tree building, portals, outside and inside filling, leak files and
// brink smoothing of the clip hulls. Included at the end of bsp.h, so every
// record of bsp.h is known here.
#pragma once
#include <functional>
#include <vector>

#include "bsp.h"

// ---------------------------------------------------------------------------
// Working state of the hull being built
// ---------------------------------------------------------------------------

// One step of a leak trace: from the centre of one portal to the centre of
// the next, starting at the entity's end.
struct leakstep_t {
    double from[3], to[3];
};

// What the tree builder, the portals, the filling and the face reader keep
// while one hull of one model is built. Several hulls are built at once, so
// each has its own; a thread works on the hull whose state is current for it
// (HullStateScope), and the threads it starts (RunOnLargeStack) work on the
// same one. Threads outside any scope share one default state.
struct hullstate_t {
    int hullnum = 0;              // 0 to 3, read by the tree builder's messages
    int modelnum = -1;            // model being built; -1: the last model record
    int helperthreads = 1;        // threads (this one included) that may share its face merging
    node_t outside_node{};        // everything outside the model's bounds (SOLID)

    // Progress of the current tree (SolidBSP).
    bool reportProgress = false;
    int numProcessed = 0;
    int numReported = 0;

    // Flood through the portals (outside filling).
    int valid = 0;                // pass number
    int outleafs = 0;
    int hit_occupied = 0;         // entity found by the leak test
    int backdraw = 0;             // remaining trace steps
    const portal_t* prevleaknode = nullptr;
    std::vector<leakstep_t> leaktrail;  // the trace of the last leak test
    int c_free_faces = 0, c_keep_faces = 0, c_falsenodes = 0;

    // Faces of the model being read, gathered by plane number, and the
    // lowest and highest plane that holds one.
    std::vector<face_t*> validfaces;
    int minplane = -1, maxplane = -1;
};

hullstate_t& CurrentHull();

// While it lives, CurrentHull() of this thread is *state.
class HullStateScope {
public:
    explicit HullStateScope(hullstate_t* state);
    ~HullStateScope();
    HullStateScope(const HullStateScope&) = delete;
    HullStateScope& operator=(const HullStateScope&) = delete;

private:
    hullstate_t* m_previous;
};

// ---------------------------------------------------------------------------
// Deep recursion
// ---------------------------------------------------------------------------

// Runs fn on a thread with a large stack (hundreds of MB reserved, committed
// on use), so the tree walks below may recurse as deep as a tree can grow.
// Runs fn directly when already on such a thread. The new thread works on
// the caller's hull state and records the caller's item messages. An
// exception thrown by fn (KzExitError in tests) is passed on to the caller.
void RunOnLargeStack(const std::function<void()>& fn);

// Runs fn(i) for every i in [0, count) on up to `threads` threads, this one
// among them; the indices are handed out in increasing order. The helper
// threads work on the caller's hull state; fn must print nothing. When
// items fail, the failure of the lowest failed index is reported here once
// all have ended (the indices after a failure are no longer handed out).
void RunOnHelperThreads(int count, int threads, const std::function<void(int)>& fn);

// ---------------------------------------------------------------------------
// solidbsp.cpp: BSP tree building
// ---------------------------------------------------------------------------

int RankForContents(int contents);
int ContentsForRank(int rank);

// Builds the tree of one model of one hull; progress output when progress.
node_t* SolidBSP(const surfchain_t* surfhead, brush_t* detailbrushes, bool report_progress);
void BuildBspTree_r(node_t* node);

// 0 front, 1 back (also on the plane), 2 both; near (may be null) counts
// faces that lie close to the plane.
int FaceSide(const face_t* in, const plane_t* split, int* epsilonsplit);
// Test support: the least faces times candidates of a node whose plane
// choice is shared between the hull's helper threads.
extern long long g_shared_choice_work;
void CalcSurfaceInfo(surface_t* surf);
int CalcSplitDetaillevel(const node_t* node);
void FixDetaillevelForDiscardable(node_t* node, int detaillevel);
void MakeLeaf(node_t* leafnode);

// Box tree over the faces of a node's candidate surfaces: counts whole boxes
// of faces on one side of a plane and lists the faces that need a test.
struct surfacetreenode_t;
struct surfacetree_t {
    bool dontbuild;         // fewer than 20 faces: no tree, every test lists all faces
    double epsilon;
    surfacetreenode_t* headnode;
    int32_t middle_front_count;  // faces found wholly in front by their box
    int32_t middle_back_count;   // faces found wholly behind by their box
    std::vector<face_t*>* result;  // faces that need a test of their own
    std::vector<face_t*>* allfaces;  // every face (used when dontbuild)
};
surfacetree_t* BuildSurfaceTree(surface_t* surfaces, double epsilon);
void TestSurfaceTree(surfacetree_t* tree, const plane_t* plane);
void DeleteSurfaceTree(surfacetree_t* tree);

// ---------------------------------------------------------------------------
// portals.cpp: node portals and the portal file
// ---------------------------------------------------------------------------

extern int num_visleafs;
extern int num_visportals;

void AddPortalToNodes(portal_t* p, node_t* front, node_t* back);
void RemovePortalFromNode(portal_t* portal, node_t* l);
void MakeHeadnodePortals(node_t* node, const double mins[3], const double maxs[3]);
// At a structural split of node (its planenum and children set): the new
// portal on the splitting plane, then the node's portals divided between
// the children.
void MakeNodePortal(node_t* node);
void SplitNodePortals(node_t* node);
void CalcNodeBounds(node_t* node);
void FreePortals(node_t* node);
void WritePortalfile(node_t* headnode);

// ---------------------------------------------------------------------------
// outside.cpp: leak test, outside and inside filling, allowable void lists
// ---------------------------------------------------------------------------

extern char** g_strAllowableOutsideList;
extern int g_nAllowableOutside;
extern int g_maxAllowableOutside;

void LoadAllowableOutsideList(const char* filename);
bool isClassnameAllowableOutside(const char* classname);
void FreeAllowableOutsideList();

node_t* PointInLeaf(node_t* node, const double point[3]);
// The whole outside filling of one hull: LeakTest, then the leak files when
// wanted (no leak found before), then FillFromOutside or ReportLeak.
node_t* FillOutside(node_t* node, bool leakfile, int hullnum);

// The parts of FillOutside, for hulls built at once whose leak files and
// leak messages must follow the hull order.
enum leaktest_e {
    leaktest_none,    // no filling for this hull (the warning is printed)
    leaktest_sealed,  // the flood from outside reached no entity
    leaktest_leaked,  // it reached one: the hull state's trace and hit_occupied tell
};
// Seeds the entity leaves and floods from outside without filling.
leaktest_e LeakTest(node_t* node, int hullnum);
// Writes the hull state's trace into the point and line files (an open
// failure ends the run); without a leak the files are removed again.
void WriteLeakFiles(bool leaked);
// After a sealed leak test: fills everything the flood reaches, frees the
// faces no inside leaf sees and collapses solid nodes; for hull 0 with
// portalfile, writes the portal file. Returns the resulting tree.
node_t* FillFromOutside(node_t* node, int hullnum, bool portalfile);
// After a leak: the leak warning, the explanation (once per run), the
// first leak's log line; ends the run with -leakonly; sets g_bLeaked.
void ReportLeak(int hullnum, int hit_occupied);
void FillInside(node_t* node);
void FillLeaf(node_t* l);

// ---------------------------------------------------------------------------
// brinkcells.cpp / brink.cpp: brink smoothing of clip hulls
// ---------------------------------------------------------------------------

struct bbrinkinfo_s;

// Expands the clip tree at headnode (a clipnode number, or a negative
// contents value for a tree that is one leaf) of the numclipnodes records
// and finds the partitions that smooth its brinks. The clipnodes' planes
// are planes[0 .. numplanes-1] (null: g_mapplanes and g_numplanes).
bbrinkinfo_s* CreateBrinkinfo(const dclipnode_t* clipnodes, int numclipnodes, int headnode,
                              const plane_t* planes = nullptr, int numplanes = 0);
// Writes the tree with the partitions of level <= level into
// clipnodes_out[currentsize ...]; false when an index would reach maxsize.
bool FixBrinks(const bbrinkinfo_s* brinkinfo, int level, int& headnode_out, dclipnode_t* clipnodes_out,
               int maxsize, int currentsize, int& currentsize_out);
void DeleteBrinkinfo(bbrinkinfo_s* brinkinfo);

// Test support: number of further allocations of the brink stage that may
// succeed before one fails (negative: no limit).
extern long long g_brink_alloc_budget;

// ---------------------------------------------------------------------------
// Phase timeline (largestack.cpp)
// ---------------------------------------------------------------------------

// With KZBSP_TIMELINE set in the environment, writes "seconds since start,
// thread, text" to stderr, for finding what a run waits on; otherwise does
// nothing. Never part of the log.
void TimelineMark(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;
