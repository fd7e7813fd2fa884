// Words of a compile that several tools share: the contents values, the
// hull count, the map-plane record of the plane file with its capacity, and
// the names of the compile's files.
#pragma once
#include <cstddef>
#include <cstdint>

#define NUM_HULLS 4                       // hull 0 (drawing) and the clip hulls 1 to 3
#define MAX_INTERNAL_MAP_PLANES 262144    // map planes of kzcsg and kzbsp (plane file records)

// ---------------------------------------------------------------------------
// Contents of brushes, faces, leaves and clipnodes: negative values, higher
// (numerically greater) contents win; SOLID is the highest.
// ---------------------------------------------------------------------------
typedef int32_t contents_t;
enum contents_e : int32_t {
    CONTENTS_EMPTY = -1,
    CONTENTS_SOLID = -2,
    CONTENTS_WATER = -3,
    CONTENTS_SLIME = -4,
    CONTENTS_LAVA = -5,
    CONTENTS_SKY = -6,
    CONTENTS_ORIGIN = -7,        // origin marker brush; never geometry
    CONTENTS_CURRENT_0 = -9,
    CONTENTS_CURRENT_90 = -10,
    CONTENTS_CURRENT_180 = -11,
    CONTENTS_CURRENT_270 = -12,
    CONTENTS_CURRENT_UP = -13,
    CONTENTS_CURRENT_DOWN = -14,
    CONTENTS_TRANSLUCENT = -15,
    CONTENTS_HINT = -16,
    CONTENTS_NULL = -17,         // a side of no contents of its own
    CONTENTS_BOUNDINGBOX = -19,  // bounding-box marker brush; never geometry
    CONTENTS_TOEMPTY = -32,      // hint/skip/contentempty: splits space, encloses nothing
};

// Text form of a contents value ("EMPTY", "SOLID", ...; "UNKNOWN" for any
// value not listed above). CONTENTS_TOEMPTY reads "EMPTY".
const char* ContentsToString(contents_t contents);

// ---------------------------------------------------------------------------
// Map plane: kept whole in double precision by kzcsg and kzbsp, in pairs
// (plane p and p ^ 1 face opposite ways). Also the raw record of the plane
// file "%s.pln" that kzcsg writes and kzbsp reads: 64 bytes, little-endian,
// with explicit zero padding so the layout is the same on i386 (where double
// is 4-byte aligned inside structs) and x86-64.
// ---------------------------------------------------------------------------
struct plane_t {
    double normal[3];  // offset 0
    double origin[3];  // offset 24: a point on the plane
    double dist;       // offset 48
    int32_t type;      // offset 56: PLANE_X .. PLANE_ANYZ
    int32_t pad;       // offset 60: always written as zero
};
static_assert(sizeof(plane_t) == 64, "plane file record is 64 bytes");
static_assert(offsetof(plane_t, normal) == 0, "plane_t layout");
static_assert(offsetof(plane_t, origin) == 24, "plane_t layout");
static_assert(offsetof(plane_t, dist) == 48, "plane_t layout");
static_assert(offsetof(plane_t, type) == 56, "plane_t layout");
static_assert(offsetof(plane_t, pad) == 60, "plane_t layout");

// ---------------------------------------------------------------------------
// File names of a compile: every file is the map name (g_Mapname, the map
// path without its extension) followed by a suffix, "<map>.<ext>".
// ---------------------------------------------------------------------------

// Writes g_Mapname followed by the formatted suffix (".bsp", ".p%i",
// "_portal.pts") into dest. A name that does not fit in `size` bytes ends
// the run rather than naming another file.
void MapFileName(char* dest, size_t size, const char* suffixformat, ...) __attribute__((format(printf, 3, 4)));
// The same for the message code itself (log and error files), which must
// not end the run: false, and dest empty, when the name does not fit.
bool TryMapFileName(char* dest, size_t size, const char* suffixformat, ...) __attribute__((format(printf, 3, 4)));
