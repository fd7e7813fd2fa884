// Numbered assume messages: a fixed table of titles, descriptions and
// how-to-fix texts that kzassume and Fatal print as the assume block.
#pragma once

enum assume_msgs {
    assume_first = 0,                        // "invalid assume message"
    assume_NoMemory = 1,                     // "Memory allocation failure"
    assume_ValidPointer = 2,                 // "NULL Pointer"
    assume_BadWorkcount = 3,                 // "Bad Thread Workcount"
    assume_MISSING_BRACKET_IN_TEXTUREDEF = 4,
    assume_PLANE_WITH_NO_NORMAL = 5,
    assume_BRUSH_WITH_COPLANAR_FACES = 6,
    assume_BRUSH_OUTSIDE_WORLD = 7,
    assume_MIXED_FACE_CONTENTS = 8,
    assume_BRUSH_NOT_ALLOWED_IN_WORLD = 9,
    assume_BRUSH_NOT_ALLOWED_IN_ENTITY = 10,
    assume_NO_VISIBILE_BRUSHES = 11,
    assume_ONLY_ORIGIN = 12,
    assume_COULD_NOT_FIND_WAD = 13,
    assume_MAX_TRIANGLES = 14,
    assume_MAX_SWITCHED_LIGHTS = 15,
    assume_MAX_TEXFILES = 16,
    assume_LEAK = 17,
    assume_MAX_LEAF_FACES = 18,
    assume_MAX_WEDGES = 19,
    assume_MAX_WVERTS = 20,
    assume_MAX_SUPERFACEEDGES = 21,
    assume_EmptySolid = 22,
    assume_LEAF_PORTAL_SAW_INTO_LEAF = 23,
    assume_MAX_PORTALS_ON_LEAF = 24,
    assume_VALID_NETVIS_STATE = 25,
    assume_MAX_TEXLIGHTS = 26,
    assume_MAX_PATCHES = 27,
    assume_TRANSFER_LESS_THAN_ZERO = 28,
    assume_BAD_SURFACE_EXTENTS = 29,
    assume_MALFORMED_TEXTURE_FACE = 30,
    assume_NO_LIGHTS = 31,
    assume_BAD_LIGHT_TYPE = 32,
    assume_MAX_SINGLEMAP = 33,
    assume_THREAD_ERROR = 34,
    assume_MAX_MAP_PLANES = 35,
    assume_MAX_MAP_TEXTURES = 36,
    assume_MAX_MAP_MIPTEX = 37,
    assume_MAX_MAP_TEXINFO = 38,
    assume_MAX_MAP_SIDES = 39,
    assume_MAX_MAP_BRUSHES = 40,
    assume_MAX_MAP_ENTITIES = 41,
    assume_MAX_ENGINE_ENTITIES = 42,
    assume_MAX_MAP_MODELS = 43,
    assume_MAX_MAP_VERTS = 44,
    assume_MAX_MAP_EDGES = 45,
    assume_MAX_MAP_CLIPNODES = 46,
    assume_MAX_MAP_MARKSURFACES = 47,
    assume_MAX_MAP_FACES = 48,
    assume_MAX_MAP_SURFEDGES = 49,
    assume_MAX_MAP_NODES = 50,
    assume_COMPRESSVIS_OVERFLOW = 51,
    assume_DECOMPRESSVIS_OVERFLOW = 52,
    assume_MAX_MAP_LEAFS = 53,
    assume_TOOL_CANCEL = 54,
    assume_GENERIC = 55,                     // "Internal Error"
    assume_MAX_MAP_LIGHTING = 56,
    assume_MAX_INTERNAL_MAP_PLANES = 57,
    assume_COULD_NOT_LOCATE_WAD = 58,
    assume_NO_EXTENT_FILE = 59,
    assume_last = 60
};

struct assumetext_t {
    const char* title;
    const char* text;    // description
    const char* howto;   // how to fix
};

// The entry for id when 0 < id < 60, otherwise entry 0.
const assumetext_t* GetAssume(int id);

// Entry 1's how-to differs in the lighting tool: it advises the 64-bit build.
// Every other tool points to the support channel. Set by the lighting tool
// before anything can fail (default off).
extern bool g_assume_64bit_advice;
