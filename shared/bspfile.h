// The level file "%s.bsp" (format version 30): on-disk records, the global
// lump tables that hold a whole level in memory, and loading and writing.
//
// Every integer and float in the file is little-endian, as on every host the
// tools run on, so records are used in memory exactly as they are stored.
// All records use fixed-width fields; their sizes are checked below so the
// 32-bit and 64-bit builds agree with the format.
#pragma once
#include <cstddef>
#include <cstdint>

#define BSPVERSION 30

// Table capacities. The statistics table prints smaller maxima for planes
// (65535) and texture projections (32767): those are the engine's limits.
#define MAX_MAP_HULLS 4
#define MAX_MAP_MODELS 4096
#define MAX_MAP_PLANES 262144
#define MAX_MAP_VERTS 65535
#define MAX_MAP_NODES 32768
#define MAX_MAP_TEXINFO 262144
#define MAX_MAP_FACES 65535
#define MAX_MAP_CLIPNODES 32768
#define MAX_MAP_LEAFS 65536
#define MAX_MAP_MARKSURFACES 65535
#define MAX_MAP_EDGES 256000
#define MAX_MAP_SURFEDGES 512000
#define MAX_MAP_ENTSTRING 2097152
#define MAX_MAP_VISIBILITY 67108864
// Default sizes of the two heap lumps (texture and light data), in bytes.
#define DEFAULT_MAX_MAP_MIPTEX 67108864
#define DEFAULT_MAX_MAP_LIGHTDATA 67108864

// The limits the statistics table prints where they differ from the tables.
#define MAX_ENGINE_PLANES 65535
#define MAX_ENGINE_TEXINFO 32767

#define MAXLIGHTMAPS 4
#define NUM_AMBIENTS 4
#define MIPLEVELS 4

// Lump numbers, in header order.
#define LUMP_ENTITIES 0
#define LUMP_PLANES 1
#define LUMP_TEXTURES 2
#define LUMP_VERTEXES 3
#define LUMP_VISIBILITY 4
#define LUMP_NODES 5
#define LUMP_TEXINFO 6
#define LUMP_FACES 7
#define LUMP_LIGHTING 8
#define LUMP_CLIPNODES 9
#define LUMP_LEAFS 10
#define LUMP_MARKSURFACES 11
#define LUMP_EDGES 12
#define LUMP_SURFEDGES 13
#define LUMP_MODELS 14
#define HEADER_LUMPS 15

// Texture projection flag: the face gets no lightmap.
#define TEX_SPECIAL 1

struct lumpentry_t {
    int32_t fileofs;
    int32_t filelen;  // bytes, without the alignment bytes that follow
};

struct dheader_t {
    int32_t version;
    lumpentry_t lumps[HEADER_LUMPS];
};

struct dmodel_t {
    float mins[3];
    float maxs[3];
    float origin[3];
    int32_t headnode[MAX_MAP_HULLS];  // hull 0 in the nodes, hulls 1-3 in the clipnodes
    int32_t visleafs;                 // leaves covered by the visibility rows
    int32_t firstface;
    int32_t numfaces;
};

// Start of a non-empty texture lump: the texture count and one offset per
// texture from the start of the lump (negative: the texture is missing).
struct texlumpheader_t {
    int32_t nummiptex;
    int32_t dataofs[1];  // really nummiptex entries
};

struct miptex_s {
    char name[16];
    uint32_t width;
    uint32_t height;
    uint32_t offsets[MIPLEVELS];  // from the record start; offsets[0] == 0: no pixels
};
typedef miptex_s miptex_t;

struct bspvertex_t {
    float point[3];
};

struct dplane_t {
    float normal[3];
    float dist;
    int32_t type;
};

// A child >= 0 is a node number; a negative child c is leaf -(c + 1).
struct bspnode_t {
    int32_t planenum;
    int16_t children[2];
    int16_t mins[3];
    int16_t maxs[3];
    uint16_t firstface;
    uint16_t numfaces;
};

// A child >= 0 is a clipnode number; a negative child is a contents value.
struct dclipnode_t {
    int32_t planenum;
    int16_t children[2];
};

struct bsptexinfo_t {
    float vecs[2][4];  // s and t axes, each with its offset in [3]
    int32_t miptex;    // texture number, -1 for none
    int32_t flags;     // TEX_SPECIAL: no lightmap
};

// A signed edge index e >= 0 walks edge e from v[0] to v[1]; e < 0 walks
// edge -e from v[1] to v[0].
struct bspedge_t {
    uint16_t v[2];
};

struct dface_t {
    int16_t planenum;
    int16_t side;       // non-zero: the face lies on the plane reversed
    int32_t firstedge;  // first entry in the signed edge indexes
    int16_t numedges;
    int16_t texinfo;
    uint8_t styles[MAXLIGHTMAPS];
    int32_t lightofs;   // byte offset into the light lump, -1 for none
};

struct bspleaf_t {
    int32_t contents;
    int32_t visofs;  // byte offset of the compressed row, -1 for none
    int16_t mins[3];
    int16_t maxs[3];
    uint16_t firstmarksurface;
    uint16_t nummarksurfaces;
    uint8_t ambient_level[NUM_AMBIENTS];
};

static_assert(sizeof(lumpentry_t) == 8);
static_assert(sizeof(dheader_t) == 124);
static_assert(sizeof(dmodel_t) == 64);
static_assert(offsetof(dmodel_t, headnode) == 36 && offsetof(dmodel_t, visleafs) == 52);
static_assert(sizeof(miptex_t) == 40);
static_assert(sizeof(bspvertex_t) == 12);
static_assert(sizeof(dplane_t) == 20);
static_assert(sizeof(bspnode_t) == 24);
static_assert(offsetof(bspnode_t, mins) == 8 && offsetof(bspnode_t, firstface) == 20);
static_assert(sizeof(dclipnode_t) == 8);
static_assert(sizeof(bsptexinfo_t) == 40);
static_assert(sizeof(bspedge_t) == 4);
static_assert(sizeof(dface_t) == 20);
static_assert(offsetof(dface_t, firstedge) == 4 && offsetof(dface_t, numedges) == 8 &&
              offsetof(dface_t, styles) == 12 && offsetof(dface_t, lightofs) == 16);
static_assert(sizeof(bspleaf_t) == 28);
static_assert(offsetof(bspleaf_t, mins) == 8 && offsetof(bspleaf_t, firstmarksurface) == 20 &&
              offsetof(bspleaf_t, ambient_level) == 24);

// The lump tables. Fixed tables are zero at start and live for the run;
// only the records a level fills are ever touched, so they cost memory by
// content. The texture and light lumps are heap buffers that start small
// and grow on demand (ReserveTexData, ReserveLightData) up to
// g_max_map_miptex and g_max_map_lightdata bytes: a writer reserves the
// bytes it is about to write first, and keeps offsets, not pointers, into
// a lump across a reservation, since growing moves the buffer.
extern int g_nummodels;
extern dmodel_t g_dmodels[MAX_MAP_MODELS];

extern int g_visdatasize;
extern uint8_t g_dvisdata[MAX_MAP_VISIBILITY];

extern int g_lightdatasize;
extern uint8_t* g_dlightdata;

extern int g_texdatasize;
extern uint8_t* g_dtexdata;  // texlumpheader_t followed by miptex_t records

extern int g_entdatasize;  // terminating NUL included
extern char g_dentdata[MAX_MAP_ENTSTRING];

extern int g_numleafs;
extern bspleaf_t g_dleafs[MAX_MAP_LEAFS];

extern int g_numplanes;
extern dplane_t g_dplanes[MAX_MAP_PLANES];

extern int g_numvertexes;
extern bspvertex_t g_dvertexes[MAX_MAP_VERTS];

extern int g_numnodes;
extern bspnode_t g_dnodes[MAX_MAP_NODES];

extern int g_numtexinfo;
extern bsptexinfo_t g_texinfo[MAX_MAP_TEXINFO];

extern int g_numfaces;
extern dface_t g_dfaces[MAX_MAP_FACES];

extern int g_numclipnodes;
extern dclipnode_t g_dclipnodes[MAX_MAP_CLIPNODES];

extern int g_numedges;
extern bspedge_t g_dedges[MAX_MAP_EDGES];

extern int g_nummarksurfaces;
extern uint16_t g_dmarksurfaces[MAX_MAP_MARKSURFACES];

extern int g_numsurfedges;
extern int32_t g_dsurfedges[MAX_MAP_SURFEDGES];

// Sizes of the two heap lumps, in bytes (-texdata / -lightdata, and the
// compile-parameters keys that only raise them).
extern int g_max_map_miptex;
extern int g_max_map_lightdata;

// Allocates both heap lumps, zeroed, at a small first size within the
// current limits (assume message 1 on failure). Called once after option
// parsing; dtexdata_free at exit.
void dtexdata_init();
// Frees both heap lumps and sets both pointers to null.
void dtexdata_free();
// Make the texture / light lump buffer hold at least `bytes` bytes,
// keeping its contents and zeroing the new bytes; g_dtexdata /
// g_dlightdata may move. A size beyond the limit at the time of the call
// (g_max_map_miptex / g_max_map_lightdata, which compile-parameters keys
// may have raised) stops the run with assume message 37 (MAX_MAP_MIPTEX) /
// 56 (MAX_MAP_LIGHTING); a failed allocation is assume message 1.
void ReserveTexData(int64_t bytes);
void ReserveLightData(int64_t bytes);
// Bytes the texture / light lump buffer holds now (0 before dtexdata_init).
size_t TexDataCapacity();
size_t LightDataCapacity();

// Reads a level file into the tables. A refused file (bad version, lumps
// outside the file or over a table's capacity, odd lump sizes, a broken
// texture lump) ends the run through Error before any table is changed.
void LoadBSPFile(const char* filename);
// Loads a level file image of `length` bytes held in memory; the caller
// keeps ownership of the image.
void LoadBSPImage(const void* image, size_t length);
// Writes all tables as a level file, replacing an existing file only once
// the new one is complete.
void WriteBSPFile(const char* filename);

// The texture lump's table: its texture count, then one offset per texture,
// each a 32-bit value at any byte of the lump (so read and written through
// byte copies). These accessors know the layout and check nothing: the
// caller has made sure the lump holds the entries it names. Data from a
// file goes through the checked readers below (GetTextureCount,
// TextureRecordOffset), or checks the table itself.
constexpr int64_t TextureTableSize(int64_t count)   // [Units: bytes]
{
    return 4 + 4 * count;
}
int32_t ReadTexCount(const uint8_t* lump);
void WriteTexCount(uint8_t* lump, int32_t count);
int32_t ReadTexOffset(const uint8_t* lump, int i);
void WriteTexOffset(uint8_t* lump, int i, int32_t ofs);

// Texture count of the texture lump (0 for an empty lump).
int GetTextureCount();
// Byte offset of the 40-byte record of texture `miptex` inside the lump, or
// -1 when the number is out of range, the texture is missing (negative
// offset) or the record does not lie inside the lump.
int32_t TextureRecordOffset(int miptex);
// Copies the record of texture `miptex` of the texture lump into `record`;
// false (and `record` untouched) when the number is out of range or the
// texture is missing (negative offset) or its 40-byte record does not lie
// inside the lump. Records may sit at any byte offset of the lump, so they
// are handed out as copies.
bool GetTextureRecord(int miptex, miptex_t& record);
// Name of the texture of projection `texinfo`: "" for -1 and for a
// projection whose texture is missing or out of range. The text usually
// lies in the texture lump: copy it before the lump is changed or grows.
const char* GetTextureByNumber(int texinfo);
