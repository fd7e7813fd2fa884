// kzcsg: records, globals and the cross-file functions of the brush CSG tool.
// Blocks are ordered by the source file that owns them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "boundingbox.h"
#include "entities.h"
#include "itemmessages.h"
#include "levelvocab.h"
#include "mathlib.h"
#include "messages.h"
#include "wadarchive.h"
#include "winding.h"

// ---------------------------------------------------------------------------
// Limits and shared constants
// ---------------------------------------------------------------------------
#define MAX_MAP_BRUSHES 65536
#define MAX_MAP_SIDES 393216
#define MAX_HULLSHAPES 128
#define MAX_TEXTURE_NAME 32            // side texture name buffer, NUL included
#define BOGUS_WORLD_LIMIT 131072       // brushes must stay within +/- this
#define ENTITY_ORIGIN_LIMIT 131072.04  // entity origins beyond this warn

// ---------------------------------------------------------------------------
// Map planes (planes.cpp): plane_t, the record of the plane file "%s.pln",
// and the contents values are in levelvocab.h.
// ---------------------------------------------------------------------------
extern plane_t g_mapplanes[MAX_INTERNAL_MAP_PLANES];
extern int g_nummapplanes;

// ---------------------------------------------------------------------------
// Sides and brushes (brush.cpp)
// ---------------------------------------------------------------------------
// The texture axes of a side in the format of map version 220: the U and V
// axes, with their shifts, rotation and scales.
struct uvaxes_t {
    vec3_t UAxis;
    vec3_t VAxis;
    vec_t shift[2];
    vec_t rotate;
    vec_t scale[2];
};

// The texture axes of a side with a "TX" comment: s and t axes with their
// offsets, as the texture projection holds them.
struct stvecs_t {
    float vects[2][4];
};

union vects_union {
    uvaxes_t uv;
    stvecs_t st;
};

struct brush_texture_t {
    char txcommand;  // 0, or '1' / '2' for a TX1 / TX2 comment
    vects_union vects;
    char name[MAX_TEXTURE_NAME];
};

struct side_t {
    brush_texture_t td;
    bool bevel;
    vec3_t planepts[3];
};
typedef side_t mapside_t;

struct bface_s {
    bface_s* next;
    int planenum;
    plane_t* plane;
    Winding* w;  // owned by the face
    int texinfo; // -1 for none
    bool used;
    int contents;      // front contents
    int backcontents;
    bool bevel;
    BoundingBox bounds;
};
typedef bface_s bface_t;

struct brushhull_t {
    BoundingBox bounds;
    bface_t* faces;
};

// clip-hull bits of brush_s::cliphull
#define CLIPHULL_FROM_CLIP 16   // the brush had CLIP textures
#define CLIPHULL_HULLS (2 | 4 | 8)

struct brush_s {
    int originalentitynum;  // entity ordinal in the map file ("Entity %i")
    int originalbrushnum;   // brush ordinal in that entity ("Brush %i")
    int entitynum;          // index into g_entities
    int brushnum;           // position among the entity's brushes
    int firstside;
    int numsides;
    int noclip;
    uint32_t cliphull;
    bool bevel;
    int detaillevel;
    int chopdown;
    int chopup;
    int clipnodedetaillevel;
    int coplanarpriority;
    char* hullshapes[NUM_HULLS];  // info_hullshape names, heap, or null
    contents_t contents;
    brushhull_t hulls[NUM_HULLS];
};
typedef brush_s brush_t;

// Room for MAX_MAP_BRUSHES records, built as they are first appended.
extern brush_t* const g_mapbrushes;
extern int g_nummapbrushes;
// Record `index` of the brush table, built (as an empty brush) together
// with any record before it that was never used; the appenders call it
// for the record they add.
brush_t* BrushRecord(int index);
extern side_t g_brushsides[MAX_MAP_SIDES];
extern int g_numbrushsides;

// ---------------------------------------------------------------------------
// Hull boxes and clip types (hullexpand.cpp)
// ---------------------------------------------------------------------------
enum cliptype {
    clip_smallest = 0,
    clip_normalized = 1,
    clip_simple = 2,
    clip_precise = 3,
    clip_legacy = 4
};

extern vec3_t g_hull_size[NUM_HULLS][2];  // [hull][0 mins, 1 maxs]
extern cliptype g_cliptype;
// Puts the default hull boxes back.
void ResetHullSizes();

// ---------------------------------------------------------------------------
// Hull shapes (hullfile.cpp)
// ---------------------------------------------------------------------------
struct hullface_t {
    vec3_t normal;
    vec3_t point;
    int32_t numvertexes;
    vec3_t* vertexes;
};

struct hulledge_t {
    vec3_t normals[2];
    vec3_t point;
    vec3_t vertexes[2];
    vec3_t delta;
};

struct hullbrush_t {
    int32_t numfaces;
    hullface_t* faces;
    int32_t numedges;
    hulledge_t* edges;
    int32_t numvertexes;
    vec3_t* vertexes;
};

struct hullshape_t {
    char* name;
    bool disabled;
    int32_t numbrushes;  // 0 or 1
    hullbrush_t** brushes;
};
typedef hullshape_t hullshapedef_t;

extern hullshape_t g_hullshapes[MAX_HULLSHAPES];
extern int g_numhullshapes;
extern hullshape_t g_defaulthulls[NUM_HULLS];

// ---------------------------------------------------------------------------
// kzcsg.cpp: driver, settings of the run, compile-parameter keys
// ---------------------------------------------------------------------------
#define DEFAULT_ONLYENTS false
#define DEFAULT_WADTEXTURES true
#define DEFAULT_NOCLIP false
#define DEFAULT_CLIPNAZI false
#define DEFAULT_CLIPTYPE clip_simple
#define DEFAULT_SKYCLIP true
#define DEFAULT_TINY_THRESHOLD 0.0
#define DEFAULT_BRUSH_UNION_THRESHOLD 0.0f
#define DEFAULT_WADAUTODETECT false
#define DEFAULT_NULLTEX true
#define DEFAULT_NULLIFYTRIGGER true
#define DEFAULT_LIGHTOPT true
#define DEFAULT_SCALESIZE -1.0

extern bool g_onlyents;
extern bool g_wadtextures;
extern bool g_noclip;
extern bool g_bClipNazi;
extern char* g_hullfile;     // heap, or null
extern bool g_skyclip;
extern double g_tiny_threshold;
extern float g_BrushUnionThreshold;
extern char* g_nullfile;     // heap, or null
extern char* g_wadcfgfile;   // heap, or null
extern char* g_wadcfgname;   // heap, or null
extern bool g_bWadAutoDetect;
extern bool g_bUseNullTex;
extern bool g_nullifytrigger;
extern bool g_nolightopt;
extern double g_scalesize;   // -1: no world scale
extern bool g_viewsurface;
extern bool g_resetlog;

// Texture-archive include patterns, in order; starts with "vorq.wad".
extern std::vector<std::string> g_WadInclude;
// Union of every brush's hull-0 bounds.
extern BoundingBox world_bounds;

// Output files of the CSG stage: face files, detail-brush files and the
// -viewsurface point files, one per hull (null when closed).
extern FILE* out[NUM_HULLS];
extern FILE* out_detailbrush[NUM_HULLS];
extern FILE* out_view[NUM_HULLS];

int KzcsgMain(int argc, char** argv);
// Applies the command-line options (argv[0] is skipped); returns the map
// path, or null when none is given. Bad options print the usage and exit.
const char* ParseCsgOptions(int argc, char** argv);
// Applies the info_compile_parameters keys of kzcsg (map parser calls it).
void GetParamsFromEnt(entity_t* ent);
// Brush model numbers, model sharing, light styles, textures and the level file.
void WriteBSP();
void ReuseModel();
// The settings table of the run (shared rows first), unless -noinfo.
void PrintCsgSettings();
// Clip economy: brush entities that never block movement lose their clip hulls.
void ClipEconomy();
void LoadWadValue();
// Resets every table and setting of kzcsg to its start state (tests, fuzzing).
void ResetCsgForTest();

// ---------------------------------------------------------------------------
// map.cpp: map source parser
// ---------------------------------------------------------------------------
extern int g_nMapFileVersion;
extern int g_numparsedentities;
extern int g_numparsedbrushes;

void LoadMapFile(const char* filename);
// Parses from memory instead of a file (tests, fuzzing); buffer is not kept.
void LoadMapFromMemory(char* buffer, int size);
bool ParseMapEntity();
int CountEngineEntities();
brush_t* CopyCurrentBrush(entity_t* entity, const brush_t* brush);
void DeleteCurrentEntity(entity_t* entity);

// ---------------------------------------------------------------------------
// planes.cpp: plane table and plane file
// ---------------------------------------------------------------------------
int FindIntPlane(const vec_t* normal, const vec_t* origin);
// The plane FindIntPlane would find, or -1, without taking the lock and
// without adding: only while no thread adds planes.
int FindExistingPlane(const vec_t* normal, const vec_t* origin);
// A plane to find or add, and where its number goes.
struct planequery_t {
    const vec_t* normal;
    const vec_t* origin;
    int* planenum;
};
// Finds or adds the planes of the queries, searching on the pool, exactly as
// FindIntPlane called for each in turn would (same planes added in the same
// order, same numbers), and stores their numbers. Main thread only, outside
// a pool run; no query may be in the table yet. False, with the table and
// the numbers (-1) as they were, when the queries have to be resolved one
// by one instead (one thread, few queries, or a case the pool cannot prove).
bool FindIntPlanesOnPool(const std::vector<planequery_t>& queries);
int PlaneFromPoints(const vec_t* p0, const vec_t* p1, const vec_t* p2);
// Writes the plane table to "%s.pln" (the path is given whole).
void WritePlaneFile(const char* path);
// Lists a file that this run has created for removal when the run fails
// (the driver's clean-up); called once the file exists.
void NoteCreatedFile(const char* path);
// Empties the plane table.
void ResetPlanes();

// ---------------------------------------------------------------------------
// brush.cpp: contents and brush creation
// ---------------------------------------------------------------------------
contents_t TextureContents(const char* name);
contents_t CheckBrushContents(const brush_t* b);
// Rewrites a side's upper-cased texture token (NOCLIP, BEVEL, CLIP...) and
// stores it as the side's name.
void ApplyTextureNameRules(brush_t* b, side_t* s, const char* token);
// Whole brush creation for brush n (planes, projections, all hulls).
void CreateBrush(int brushnum);
// All map brushes, on the pool, with plane numbers independent of timing.
void CreateAllBrushes();
bool MakeBrushPlanes(brush_t* b);
// Frees the faces of one hull of a brush.
void FreeHullFaces(brush_t* b, int hull);

// Messages of the brush stages on the pool go through ItemWarning,
// ItemFatal, ItemDeveloper and ItemError (itemmessages.h): kept per brush
// and printed in brush order, so logs do not depend on thread timing. After
// ItemError the caller must stop its work on the brush.

// ---------------------------------------------------------------------------
// hullexpand.cpp: hull faces and expansion by clip type
// ---------------------------------------------------------------------------
void MakeHullFaces(brush_t* b, brushhull_t* h);
void SortSides(brushhull_t* h);
void ExpandBrush(brush_t* b, int hullnum);
void AddHullPlane(brushhull_t* hull, const vec_t* normal, const vec_t* origin, bool check_planenum);
// The shape hull h of a brush is grown by: its named info_hullshape or the
// hull's default shape. Ends the run when the named shape does not exist.
const hullshape_t* FindHullShapeForBrush(const brush_t* b, int hullnum);
// ExpandBrush with the shape already chosen.
void ExpandBrushWithShape(brush_t* b, int hullnum, const hullshape_t* shape);

// While a brush is created on the pool, AddHullPlane only records what it
// would add; the planes missing from the table are added later on the main
// thread in brush order, so plane numbers do not depend on thread timing, and
// the faces are then made on the pool again.
struct pending_hullplane_t {
    brushhull_t* hull;
    vec3_t normal;
    vec3_t origin;
    bool check;
    // The plane number once known: looked up while recording (the table
    // does not grow while planes are recorded), -1 until a missing plane is
    // added by ResolvePendingHullPlanes.
    int planenum;
};
// Records the calling thread's AddHullPlane calls into list (null: add at once).
void SetPendingHullPlanes(std::vector<pending_hullplane_t>* list);
// Adds the planes of the recorded calls that were not in the table (main thread).
void ResolvePendingHullPlanes(std::vector<pending_hullplane_t>& list);
// Makes the faces of resolved records, in record order, as AddHullPlane would.
void AddPendingHullFaces(const std::vector<pending_hullplane_t>& list);
// Both of the above.
void ReplayPendingHullPlanes(std::vector<pending_hullplane_t>& list);
const char* GetClipTypeString(cliptype type);

// ---------------------------------------------------------------------------
// hullfile.cpp: hull definition file and hull shapes
// ---------------------------------------------------------------------------
void LoadHullfile(const char* filename);
void InitDefaultHulls();
void CreateHullShape(int entitynum, bool disabled, const char* name, int defaulthulls);
hullbrush_t* CreateHullBrush(const brush_t* b);
hullbrush_t* CopyHullBrush(const hullbrush_t* hb);
void DeleteHullBrush(hullbrush_t* hb);
void ExpandBrushWithHullBrush(const brush_t* brush, const brushhull_t* hull0, const hullbrush_t* hb, brushhull_t* hull);
// Frees every hull shape and resets the default shapes.
void ResetHullShapes();

// ---- texture projections, archives, CSG, entity writer (csgB) ----
#include <set>

#include "filelib.h"

// texinfo.cpp: texture projections -----------------------------------------
// Name of each texture projection's texture, indexed by the projection's
// texture number until WriteMiptex renumbers the projections.
extern std::vector<std::string> g_texmap;

// Projection number for a side (zero scales become 1 in td), -1 for NULL.
int TexinfoForBrushTexture(const plane_t* plane, brush_texture_t* bt, const vec3_t origin);
void TextureAxisFromPlane(const plane_t* pln, vec3_t xv, vec3_t yv);
// Texture name of a projection ("" for -1), valid until WriteMiptex.
const char* GetTextureByNumber_CSG(int texinfo);
// Forgets the projection lookup (with the projection table emptied).
void ResetTexinfoIndex();

// wadfile.cpp: texture archives, texture lump and "%s.wa_" ------------------
#define MAX_MAP_TEXTURES 2048
#define MAX_TEXFILES 128
#define MAX_WAD_TEXTURE_SIZE 4096      // largest width or height accepted
#define LARGE_TEXTURE_BYTES 3145728    // lumps above this size warn

// wadheader_t and lumpinfo_t, the archive records, are in wadarchive.h.

// A directory entry in memory, with the index of the archive it came from.
struct texlump_t {
    lumpinfo_t lump;
    int32_t iTexFile;
};

// Used textures in order of first use (names of the sides, upper case).
extern texlump_t g_miptex[MAX_MAP_TEXTURES];
extern int g_nummiptex;

int FindMiptex(const char* name);
bool TEX_InitFromWad();
const texlump_t* FindTexture(const texlump_t* source);
int LoadLump(const texlump_t* source, uint8_t* dest, int* texsize, int dest_maxsize,
             uint8_t** writewad_data, int* writewad_datasize);
void AddAnimatingTextures();
void WriteMiptex();
bool lump_sorter_by_name(const texlump_t& a, const texlump_t& b);
bool lump_sorter_by_wad_and_name(const texlump_t& a, const texlump_t& b);
// Reads one archive's header and directory from an open file (length in
// bytes) into the directory table; `path` names it in messages.
void TEX_ReadWadDirectory(FILE* f, long length, const char* path, int texfile);
// Closes the archives and empties the texture, projection and name tables.
void ResetTextureTables();
// The directory entries read so far (sorted once TEX_InitFromWad is done).
int TEX_NumDirectoryEntries();
const texlump_t* TEX_DirectoryEntry(int i);

// wadcfg.cpp: texture-archive configuration and paths ------------------------
#define MAX_WADPATHS 128
struct wadpath_t {
    char path[_MAX_PATH];
    bool referenced;    // true: named in "wad"; false: included in the level
    int usedtextures;
    int totaltextures;
};
extern wadpath_t* g_pWadPaths[MAX_WADPATHS];
extern int g_iNumWadPaths;

void PushWadPath(const char* path, bool referenced);
void LoadWadconfig(const char* filename, const char* configname);
void LoadWadcfgfile(const char* filename);
void GetUsedWads();
void FreeWadPaths();
// Fills the archive list from -wadconfig / -wadcfgfile or the world's "wad"
// key (driver step after the settings table). programpath: argv[0].
void LoadWadPaths(const char* programpath);

// nullent.cpp: null entity list ----------------------------------------------
extern std::set<std::string> g_invisible_items;
void properties_initialize(const char* filename);
bool IsInvisibleItem(const char* name);

// brushcsg.cpp: CSG of one brush, per entity, and the hull-size file ----------
#define CSG_BOUNDS_SLACK 0.04  // bounds closer than this count as touching

void CSGBrush(int brushnum);
// Stable sort of one entity's brush range by contents, lowest first.
void SortBrushesOfEntity(int entitynum);
// Sorts the entity's brushes, runs CSGBrush over them (the world on the
// pool) and writes the records to out[] / out_detailbrush[] / out_view[]
// in brush order, then the end-of-entity lines.
void CSGEntity(int entitynum);
// Writes "%s.hsz" (full path given); ends the run when it cannot be created.
void WriteHullSizeFile(const char* path);
// w becomes its part behind map plane `planenum` (epsilon 0.04), exactly
// the back result of the three-way Winding::Clip; false when none is left.
bool ClipWindingToBack(Winding& w, int planenum);

// csgoutput.cpp: the CSG's records and messages in brush order ----------------
extern int c_csgfaces;
extern int c_outfaces;
extern int c_tiny;
extern int c_tiny_clip;

// Runs CSGBrush over the brushes first .. first + count - 1 (on the pool
// when onpool) and writes their records and messages in brush order. false
// when a brush stopped with an error: its message is in `error`, and
// neither it nor the brushes after it are written.
bool CSGBrushesInOrder(int first, int count, bool onpool, std::string& error);
// The brush being cut on this thread stopped with an error (its work ends).
bool CSGBrushFailed();
// Counters of the brush being cut (or of the run, outside CSGBrushesInOrder).
void CountTinyClip();
void CountTinyFragment();
void CountUsedFace();
// A face record, or a solid detail brush, of the brush being cut (at once,
// under the pool lock, outside CSGBrushesInOrder).
void WriteFace(int hull, const bface_t* f, int detaillevel);
void WriteDetailBrush(int hull, const bface_t* list);
// The end-of-entity lines of every face and detail-brush file.
void WriteEntityEnd();
// Verbose counts of the CSG stage.
void LogCSGCounts();
// Zeroes the counters and the -viewsurface toggle (tests).
void ResetCSGState();

// csgrecords.cpp: text of the face and detail-brush records -------------------
// Writes v as "%5.8f" into buffer (at least 400 bytes); returns the length.
int FormatFixed8(char* buffer, double v);
// The face record: "%i %i %i %i %u\n", the points, then an empty line.
void AppendFaceRecord(std::string& s, const bface_t* f, int detaillevel);
// The detail-brush record: "0\n", per face "%i %u\n" and its points, "-1 -1\n".
void AppendDetailBrush(std::string& s, const bface_t* list);
// The -viewsurface drawing of one face.
std::string DrawFace(const bface_t* f);

// csgindex.cpp: spatial index of one entity's brushes per hull ---------------
// What the CSG reads of a brush it cuts another one against, for one hull,
// kept in one array per hull in brush order with the face planes in one list
// beside it: the cutting of a brush visits many neighbours, and reading these
// few contiguous bytes instead of the brush record and its linked faces keeps
// the threads from waiting on memory.
struct csghullbrush_t {
    BoundingBox bounds;    // the hull bounds
    int contents;
    int level;             // detail level in this hull (hull 0: detaillevel)
    int reach;             // hull 0: detaillevel - chopdown; else clipnodedetaillevel
    int coplanarpriority;
    int firstplane;        // the faces' plane numbers, in face order, in CSGHullPlanes
    int numplanes;         // 0 when the brush has no faces in this hull
};
// Builds the index and the records of brushes first .. first + count - 1.
void BuildHullIndexes(int first, int count);
void ClearHullIndexes();
// The record of a brush of the indexed entity, and the plane list of a hull.
const csghullbrush_t& CSGHullBrush(int brushnum, int hull);
const int* CSGHullPlanes(int hull);
// The brushes of the entity whose hull bounds may overlap those of
// brushnum's (every one that does, and perhaps a few within float rounding
// of it), in brush order; without an index every brush of the entity.
void CandidateBrushes(int brushnum, int hull, int first, int count, std::vector<int>& out);
// Entities with fewer brushes than this compare every pair of brushes in the
// CSG instead of using the spatial index (default 32; tests).
void SetCSGIndexMinBrushes(int count);

// facelist.cpp: copies of faces and face lists ---------------------------------
// Sets f to in's plane, texture and contents, with no winding, no link and
// empty bounds.
void InitFaceFromFace(bface_t* f, const bface_t* in);
bface_t* NewFaceFromFace(const bface_t* in);
bface_t* CopyFace(const bface_t* f);
void FreeFace(bface_t* f);
bface_t* CopyFaceList(const bface_t* f);
void FreeFaceList(bface_t* f);

// entwriter.cpp: entity text and light styles ----------------------------------
#define MAX_SWITCHED_LIGHTS 256
void SetLightStyles();
// kzcsg's entity writer (light conversions, named-light optimisation).
void UnparseEntities_CSG();
void ResetLightStyles();

// brushunion.cpp: overlap report -----------------------------------------------
void CalculateBrushUnions(int brushnum);
double CalculateSolidVolume(const bface_t* list);
void DumpHullWindings(const bface_t* list);
// "CalculateBrushUnions:" and every brush on the pool; messages in brush order.
void CalculateAllBrushUnions();
