// kzbsp: records, globals and the functions shared between its source files.
//
// All geometry of kzbsp is double precision; values become float only where
// level-file records are stored.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bspfile.h"
#include "entities.h"
#include "levelvocab.h"
#include "mathlib.h"
#include "winding.h"

// ---------------------------------------------------------------------------
// Limits and constants
// ---------------------------------------------------------------------------

#define MAXEDGES 48            // most points a face record holds
#define MAXPOINTS 28           // most points of a face read from a face file, and of a face written
#define MAX_MODELS 4096        // models of one level (level-file capacity)

#define ON_EPSILON 0.04        // points closer to a plane count as on it
#define EQUAL_EPSILON 0.001

#define DEFAULT_SUBDIVIDE_SIZE 528
#define MIN_SUBDIVIDE_SIZE 64
#define MAX_SUBDIVIDE_SIZE 528
#define DEFAULT_MAXNODE_SIZE 1024
#define MIN_MAXNODE_SIZE 64
#define MAX_MAXNODE_SIZE 65536

// ---------------------------------------------------------------------------
// Planes: the map plane table, kept whole in double precision (plane_t, the
// record of the plane file, and the contents values are in levelvocab.h).
// ---------------------------------------------------------------------------

// g_mapplanes holds the map's planes; the count is the level file's plane
// count g_numplanes (the plane file mirrors the plane lump one to one).
extern plane_t g_mapplanes[MAX_INTERNAL_MAP_PLANES];

// ---------------------------------------------------------------------------
// Faces, surfaces, brushes
// ---------------------------------------------------------------------------

enum facestyle_e {
    face_normal = 0,
    face_hint = 1,
    face_skip = 2,
    face_null = 3,          // also env_sky faces
    face_discardable = 4,   // SOLIDHINT
};

struct node_s;
struct portal_s;

// One polygon. Zero-filled on creation, then planenum -1. Its points are
// held in a block sized for the points it is made with (most faces have a
// few), inline after the record; a face that grows past that (t-junction
// fixing) gets a block of its own (ReserveFacePoints).
struct face_s {
    face_s* next;
    int32_t planenum;       // either plane of the pair; odd = facing the odd plane
    int32_t texinfo_index;  // g_texinfo index, -1 for none
    int32_t contents;       // contents_t, always negative
    int32_t detaillevel;    // 0 for structural faces
    int32_t* output_edges;  // one signed edge per point; owned until written
    // On a face kept in a surface below the node where its plane was used:
    // the node's copy it descends from. On a node's face copy: the chain of
    // pieces cut off by t-junction fixing. Null otherwise.
    face_s* linked_face;
    int32_t output_index;   // number in the level file, -1 when not written
    int32_t numpoints;      // -1 marks a face merged away
    int32_t face_kind;      // facestyle_e
    int32_t referenced;     // written leaves that show the face
    int32_t capacity;       // points pts holds (at most MAXEDGES)
    double (*pts)[3];       // the points
};
typedef face_s face_t;

// All faces of one model that lie on one plane pair.
struct surface_s {
    surface_s* next;
    int32_t planenum;       // the even plane of the pair
    double mins[3], maxs[3];
    node_s* split_node;     // node that split on this plane; null while a candidate
    face_s* faces;
    int32_t detaillevel;    // smallest detail level of its faces, -1 while none
};
typedef surface_s surface_t;

// One model of one hull as read from a face file.
struct surfchain_t {
    double mins[3], maxs[3];  // 99999 / -99999 when empty
    surface_s* surfaces;
};

// One side of a convex brush; the plane's front is the inside of the brush.
struct side_s {
    side_s* next;
    plane_t plane;
    Winding* winding;       // owned
};
typedef side_s side_t;

struct brush_s {
    brush_s* next;
    side_s* sides;
};
typedef brush_s brush_t;

// ---------------------------------------------------------------------------
// Tree nodes and leaves, portals
// ---------------------------------------------------------------------------

// One node or leaf of a tree under construction. Zero-filled on creation.
struct node_s {
    surface_s* surfaces;      // surfaces still to be placed in this subtree
    brush_s* detail_brushes;  // detail brushes clipped to this node
    brush_s* bounds_brush;    // convex brush covering the node's region
    double box_mins[3], box_maxs[3];  // bounds of bounds_brush (144000 / -144000 without one)
    bool below_detail;        // lies below a detail split
    bool portal_leaf;         // leaf of the portal tree
    bool in_detail_brush;     // a leaf inside a detail brush
    double mins[3], maxs[3];  // bounds of the node's portals (zero on detail nodes)
    int32_t planenum;         // splitting plane (even), -1 for a leaf
    node_s* children[2];      // front, back
    face_s* faces;            // copies of the splitting surface's faces written for this node
    int32_t contents;         // contents_t of a portal leaf; 0 on other nodes
    face_s** bounding_faces;  // leaf: null-terminated list of node faces that bound it
    portal_s* portals;        // portals touching the node
    int32_t portal_leaf_number;  // number in the portal file
    int32_t fill_pass, occupied, mark;  // outside / inside filling marks
};
typedef node_s node_t;

// A convex polygon through which a node's region touches a neighbour.
struct portal_s {
    plane_t plane;            // copy; nodes[0] lies on the side the normal faces
    node_s* split_node;       // node whose split made the portal
    node_s* nodes[2];         // front, back
    portal_s* next[2];        // next portal in the list of nodes[0] / nodes[1]
    Winding* winding;         // owned
};
typedef portal_s portal_t;

// ---------------------------------------------------------------------------
// Run settings (kzbsp.cpp)
// ---------------------------------------------------------------------------

extern bool g_notjunc;
extern bool g_nobrink;
extern bool g_noclip;
extern bool g_nofill;
extern bool g_noinsidefill;
extern bool g_bLeakOnly;
extern bool g_bUseNullTex;
extern bool g_nohull2;
extern bool g_noopt;
extern bool g_noclipnodemerge;
extern bool g_viewportal;
extern int g_subdivide_size;
extern int g_maxnode_size;

// Hull boxes, hulls 0 to 3: [hull][0] mins, [hull][1] maxs.
extern double g_hull_size[NUM_HULLS][2][3];

extern char g_portfilename[4096];
extern char g_pointfilename[4096];
extern char g_linefilename[4096];
extern char g_extentfilename[4096];
extern char g_bspfilename[4096];

extern bool g_bLeaked;  // set by the first leak (the hull being built: CurrentHull().hullnum)

// Resets every run setting to its default (tests and repeated runs in one process).
void ResetBSPSettings();
// Parses the (merged) argument list into the run settings; returns the map
// path. Unknown options, a missing value or no map path print the usage text
// and end the run.
const char* ParseBSPOptions(int argc, char** argv);
// The driver: whole run of the tool; returns the exit code.
int KzbspMain(int argc, char** argv);
// Applies the shared and kzbsp's info_compile_parameters keys; the driver
// registers it as the entity parser's compile-parameters hook.
void GetParamsFromEnt(entity_t* ent);

// ---------------------------------------------------------------------------
// readers.cpp: face, detail-brush, hull-size and plane files
// ---------------------------------------------------------------------------

extern FILE* polyfiles[NUM_HULLS];
extern FILE* brushfiles[NUM_HULLS];
extern char g_polyfilenames[NUM_HULLS][4096];
extern char g_brushfilenames[NUM_HULLS][4096];

// Next model of a face file, or null when it holds no further model.
surfchain_t* ReadSurfs(FILE* file);
// Next model's detail brushes from a detail-brush file (possibly none).
brush_s* ReadBrushes(FILE* file);
// Reads "%s.hsz" into g_hull_size; false when it cannot be opened.
bool ReadHullSizeFile(const char* filename);
// Reads "%s.pln" into g_mapplanes; false when it cannot be opened.
bool ReadPlaneFile(const char* filename);
// Fills g_mapplanes from the level file's plane lump.
void PlanesFromLevelFile();
// Built-in hull sizes into g_hull_size.
void DefaultHullSizes();
// Forgets the line counters and the per-plane face lists of the readers.
void ResetReaders();
void FreeSurfChain(surfchain_t* chain);  // frees surfaces and faces

// Test support: the block, piece and least rest of a file (bytes) of the
// reading of a large model on the helper threads, and the blocks it has
// read so far.
extern size_t g_threaded_read_block;
extern size_t g_threaded_read_piece;
extern long g_threaded_read_rest;
extern std::atomic<int> g_threaded_read_blocks;

bool CheckFaceForHint(const face_t* f);
bool CheckFaceForSkip(const face_t* f);
bool CheckFaceForNull(const face_t* f);
bool CheckFaceForDiscardable(const face_t* f);
bool CheckFaceForEnv_Sky(const face_t* f);
// Any of the five: the face is never drawn (no edges, not written).
bool FaceIsNeverDrawn(const face_t* f);

// ---------------------------------------------------------------------------
// faces.cpp: faces, surfaces, nodes, portals, sides, brushes, splitting
// ---------------------------------------------------------------------------

// A face with room for capacity points (1 to MAXEDGES).
face_t* AllocFace(int capacity = MAXEDGES);
// A face with the attributes of in (no points), with room for capacity points.
face_t* NewFaceFromFace(const face_t* in, int capacity = MAXEDGES);
// A copy of f: every field, and its points in a block of their own size.
face_t* CopyFace(const face_t* f);
// Makes room for count points in f, keeping its points.
void ReserveFacePoints(face_t* f, int count);
void FreeFace(face_t* f);
// Splits by plane: front/back results (either may be null).
void SplitFace(face_t* in, const plane_t* split, face_t** front, face_t** back);
void AddFaceToBounds(const face_t* f, double mins[3], double maxs[3]);

surface_t* AllocSurface();
void FreeSurface(surface_t* s);

node_t* AllocNode();
void FreeNode(node_t* n);  // the record only (faces, portals and brushes stay)
portal_t* AllocPortal();
void FreePortal(portal_t* p);

side_t* AllocSide();
void FreeSide(side_t* s);
side_t* NewSideFromSide(const side_t* s);
brush_t* AllocBrush();
void FreeBrush(brush_t* b);
brush_t* NewBrushFromBrush(const brush_t* b);
// Keeps the part of *b in front of plane; *b becomes null when nothing is left.
side_t* ClipBrush(brush_t** b, const plane_t* split, double epsilon);
void SplitBrush(brush_t* in, const plane_t* split, brush_t** front, brush_t** back);
brush_t* BrushFromBox(const double mins[3], const double maxs[3]);
void CalcBrushBounds(const brush_t* b, double mins[3], double maxs[3]);

// ---------------------------------------------------------------------------
// merge.cpp: coplanar face merging and subdivision
// ---------------------------------------------------------------------------

void MergePlaneFaces(surface_t* plane);
void MergeAll(surface_t* surfhead);
// Subdivides *link in place in its list.
void SubdivideFace(face_t* f, face_t** prevptr);

// ---------------------------------------------------------------------------
// edges.cpp: vertices and edges
// ---------------------------------------------------------------------------

// Buckets of the 64 x 64 hash over x and y (cells of 250 units from -8000)
// that a point may share with points within `border` units: its own cell
// and the neighbours across a nearby border. Returns the count (at most 4).
int HashVec(const double point[3], double border, int buckets[4], int& own);
void MakeFaceEdges();
int GetVertex(const double in[3], int planenum);
int GetEdge(const double p1[3], const double p2[3], face_t* f);
void OutputEdges_face(face_t* f);
int OutputEdges_r(node_t* node, int detaillevel);
// Frees the edge-sharing table (exit, tests).
void FreeEdgeTables();

// ---------------------------------------------------------------------------
// tjunc.cpp: t-junction fixing
// ---------------------------------------------------------------------------

void tjunc(node_t* headnode);

// ---------------------------------------------------------------------------
// writebsp.cpp: the tree lumps
// ---------------------------------------------------------------------------

extern int count_mergedclipnodes;

void BeginBSPFile();
// The written number of a plane (of its pair); safe to call from the hull
// writers running at once.
int WritePlane(int planenum);
// Numbers the planes of a filled hull-0 tree in the order WriteDrawNodes
// meets them, so clip hulls may write their clipnodes while hull 0 is still
// being finished and every plane keeps its number.
void NumberDrawPlanes(node_t* headnode);
void WriteDrawNodes(node_t* headnode);
void WriteClipNodes(node_t* headnode);
void FinishBSPFile();

// While it lives (a run on more than one thread that smooths brinks), the
// brinks of the world's clip hulls are found on threads of their own,
// started by StartWorldBrinks(hull) once a hull's clipnodes are written, and
// FinishBSPFile takes their results; the threads are joined when it ends.
class WorldBrinksScope {
public:
    WorldBrinksScope();
    ~WorldBrinksScope();
    WorldBrinksScope(const WorldBrinksScope&) = delete;
    WorldBrinksScope& operator=(const WorldBrinksScope&) = delete;
};
void StartWorldBrinks(int hull);

// ---- tree, portals, outside filling, brinks (bspB) ----
// Declarations of the tree builder, portals, filling and brink smoothing.
#include "bsptree.h"
