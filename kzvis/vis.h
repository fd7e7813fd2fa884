// kzvis: visibility between the portal leaves of a level, from the portal
// file that kzbsp writes beside the level file.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "mathlib.h"

#define MAX_POINTS_ON_WINDING 128        // points of a portal polygon
#define MAX_POINTS_ON_FIXED_WINDING 32   // points of a clipped polygon
#define MAX_PORTALS_ON_LEAF 256
#define MAX_PORTALS 131072               // portals of a portal file (two portal_t each)
#define MAX_SEPARATORS (2 * MAX_POINTS_ON_WINDING)  // one per edge of source and pass
#define MAX_OVERVIEW 8192
#define VIS_EPSILON 0.04
#define VIS_PLANE_MATCH 0.004
#define MAX_ROW_BYTES 8192               // widened row: one bit per visible leaf

// Flow state of a portal.
enum vstatus_t { stat_none = 0, stat_working = 1, stat_done = 2 };

struct visplane_t {
    vec3_t normal;
    float dist;
};

// The tool's own portal polygon.
struct winding_t {
    uint8_t original;    // 1 for a polygon read from the portal file
    int32_t numpoints;
    vec3_t* points;      // numpoints entries
};

struct portal_t {
    visplane_t plane;
    uint32_t leaf;                  // portal leaf the portal leads into
    winding_t* winding;
    std::atomic<int32_t> status;    // vstatus_t
    uint8_t* visbits;               // final leaf set (g_bitbytes)
    uint8_t* mightsee;              // might-see leaf set (g_bitbytes)
    uint32_t nummightsee;
    uint32_t numcansee;
};

struct portalleaf_t {
    std::vector<portal_t*> portals;  // at most MAX_PORTALS_ON_LEAF, leading out of the leaf
};

struct overview_t {
    vec3_t origin;
    int32_t visleafnum;  // level-file leaf number minus 1; -1 for the solid leaf
    int32_t reverse;
};

// Options and settings.
extern bool g_fastvis;
extern bool g_fullvis;
extern unsigned int g_maxdistance;

// Portal and leaf tables, filled by the portal file reader.
extern unsigned int g_portalleafs;
extern int g_numportals;
extern portal_t* g_portals;       // 2 * g_numportals
extern portalleaf_t* g_leafs;     // g_portalleafs
extern int* g_leafcounts;
extern int* g_leafstarts;
extern uint8_t (*g_leafinfos)[2];
extern int g_leafcount_all;
extern int g_bitbytes;
extern int g_bitlongs;
extern long long originalvismapsize;
extern uint8_t* vismap_p;
extern uint8_t* vismap_end;
extern long long totalvis;

extern overview_t g_overview[MAX_OVERVIEW];
extern int g_overview_count;

// Portal file reader. LoadPortals reads "%s.prt" by name; LoadPortalText
// reads the file's text (size bytes, a NUL after them); filename names it
// in messages.
void LoadPortals(const char* filename);
void LoadPortalText(char* text, int size, const char* filename = "portal text");
// Frees the portal and leaf tables (tests and fuzz targets).
void FreePortals();

winding_t* NewWinding(int points);
void FreeWinding(winding_t* w);

// Base visibility: every portal's might-see set, on the pool. The portal
// reader builds the bounds it settles most pairs with.
void RunBasePortalVis(bool showpacifier);
void BuildPortalBounds();
void FreePortalBounds();
// Fast mode: every portal's final set is its might-see set.
void FastVisFinish();

// Recursive flow (thread function over 2 * g_numportals items).
void LeafThread(int threadnum);
// Sets up the flow's pick order; call once before running LeafThread.
void PrepareFlow();
// Sets up the pick order and runs LeafThread over the pool.
void RunLeafFlow(bool showpacifier);

// Rows and overview points.
int VisLeafnumForPoint(const vec3_t point);
void GatherOverviewPoints();
void MarkOverviewLeafs();
void BuildAllRows();
void SaveVisData(const char* filename);
void ResetRows();

// Maximum visibility distance (thread function over g_portalleafs items).
void MaxDistVis(int threadnum);
float WindingDist(const winding_t* w[2]);
bool BestNormalFromWinding(const vec3_t* points, int numpoints, vec3_t normal);

// Bit helpers over leaf sets.
inline bool TestBit(const uint8_t* set, unsigned int bit)
{
    return set[bit >> 3] & (1 << (bit & 7));
}
inline void SetBit(uint8_t* set, unsigned int bit)
{
    set[bit >> 3] |= (uint8_t)(1 << (bit & 7));
}

// The driver (main.cpp calls it).
int KzvisMain(int argc, char** argv);
// Applies the shared and kzvis's info_compile_parameters keys; the driver
// registers it as the entity parser's compile-parameters hook.
void GetParamsFromEnt(entity_t* ent);
