/*
 * Turns a numeric message id into the title, description and advice printed when a compile tool
 * has to stop. The texts sit in a constant table whose row number is the id, so a lookup is one
 * range check and one index, with no search and no allocation. The allocation failure message also
 * has a second version, and a global flag picks between the two at the time of the lookup. That
 * flag is the only state here that can change, so it has to be set before the first failure is
 * reported.
 */
#include "assume.h"

// GetAssume reads this on each call, so a change applies from the next lookup on. A pointer handed
// out earlier keeps pointing to the text chosen then.
bool g_assume_64bit_advice = false;

// These macros are string literals shared by many rows, so editing one changes the text of each
// row that uses it. This one is the advice for failures that a mapper cannot cure by editing the
// map.
#define SUPPORT_TEXT "Please report this problem, with the map and the compile log, to the kazrel compile tools support forum."
#define PROBLEMS_TEXT "See the common mapping problems page of the kazrel compile tools documentation for how to fix it."
// Rows with this description or with INTERNAL_LIMIT are paired with SUPPORT_TEXT, because the
// description alone gives the user nothing to act on.
#define INTERNAL_ERROR "The compiler tool had an internal error"
#define INTERNAL_LIMIT "The compiler tool hit an internal limit"
// Rows with this description take PROBLEMS_TEXT as their advice, so the title is the only part
// that tells one such problem from another.
#define MAP_PROBLEM "The map has a problem which must be fixed"
// Fills the advice column where the description already says what is wrong, since the row still
// needs a third string.
#define SELF_EXPLANATORY "Self explanitory"
// Used only by memory_64bit, in the place where row 1 of the table has SUPPORT_TEXT.
#define MEMORY_64BIT "The map is too complex for the compile tools to handle. Switch to the 64-bit version if possible."

// The rows carry no ids, so their order must match assume_msgs exactly: "LEAK in the map" is the
// eighteenth row and therefore index 17, which is assume_LEAK. A row inserted in the middle
// without the same change to the enum shifts each later message by one. The array size comes from
// assume_last, so the compiler rejects surplus rows, but a forgotten row at the end would compile
// and leave an entry with three null pointers. New messages therefore need an enum value, a raised
// assume_last and a row together.
static const assumetext_t assumes[assume_last] = {
    {"invalid assume message", "This is a message should never be printed.", SUPPORT_TEXT},
    {"Memory allocation failure", "The program failled to allocate a block of memory.", SUPPORT_TEXT},
    {"NULL Pointer", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Bad Thread Workcount", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Missing '[' in texturedef (U)", MAP_PROBLEM, PROBLEMS_TEXT},
    {"plane with no normal", MAP_PROBLEM, PROBLEMS_TEXT},
    {"brush with coplanar faces", MAP_PROBLEM, PROBLEMS_TEXT},
    {"brush outside world", MAP_PROBLEM, PROBLEMS_TEXT},
    {"mixed face contents", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Brush type not allowed in world", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Brush type not allowed in entity", MAP_PROBLEM, PROBLEMS_TEXT},
    {"No visibile brushes", "All brushes are CLIP or ORIGIN (at least one must be normal/visible)", SELF_EXPLANATORY},
    {"Entity with ONLY an ORIGIN brush",
     "All entities need at least one visible brush to function properly.  CLIP, HINT, ORIGIN, do not count as visible brushes.",
     SELF_EXPLANATORY},
    {"Could not find WAD file", "The compile tools could not locate a wad file that the map was referencing.",
     "Make sure the wad's listed in the level editor actually all exist"},
    {"Exceeded MAX_TRIANGLES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_SWITCHED_LIGHTS", "The maximum number of switchable light entities has been reached", SELF_EXPLANATORY},
    {"Exceeded MAX_TEXFILES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"LEAK in the map", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Exceeded MAX_LEAF_FACES",
     "This error is almost always caused by an invalid brush, by having huge rooms, or scaling a texture down to extremely small values (between -1 and 1)",
     "Find the invalid brush.  Any imported prefabs, carved brushes, or vertex manipulated brushes should be suspect"},
    {"Exceeded MAX_WEDGES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_WVERTS", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_SUPERFACEEDGES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Empty Solid Entity", "A solid entity in the map (func_wall for example) has no brushes.",
     "If using Plotwright, do a check for problems and fix any occurences of 'Empty solid'"},
    {"Leaf portal saw into leaf", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Exceeded MAX_PORTALS_ON_LEAF", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Invalid client/server state", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Exceeded MAX_TEXLIGHTS", "The maximum number of texture lights in use by a single map has been reached",
     "Use fewer texture lights."},
    {"Exceeded MAX_PATCHES", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Transfer < 0", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Bad Surface Extents", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Malformed face normal", "The texture alignment of a visible face is unusable",
     "If using Plotwright, do a check for problems and fix any occurences of 'Texture axis perpindicular to face'"},
    {"No Lights!", "lighting of map halted (I assume you do not want a pitch black map!)", "Put some lights in the map."},
    {"Bad Light Type", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Exceeded MAX_SINGLEMAP", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Unable to create thread", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_PLANES", "The maximum number of plane definitions has been reached", "The map has grown too complex"},
    {"Exceeded MAX_MAP_TEXTURES", "The maximum number of textures for a map has been reached", SELF_EXPLANATORY},
    {"Exceeded MAX_MAP_MIPTEX", "Texture memory usage on the map has exceeded the limit",
     "Merge similar textures, remove unused textures from the map"},
    {"Exceeded MAX_MAP_TEXINFO", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_SIDES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_BRUSHES", "The maximum number of brushes for a map has been reached", SELF_EXPLANATORY},
    {"Exceeded MAX_MAP_ENTITIES", "The maximum number of entities for the compile tools has been reached", SELF_EXPLANATORY},
    {"Exceeded MAX_ENGINE_ENTITIES", "The maximum number of entities for the kazrel engine has been reached", SELF_EXPLANATORY},
    {"Exceeded MAX_MAP_MODELS", "The maximum number of brush based entities has been reached",
     "Remove unnecessary brush entities, consolidate similar entities into a single entity"},
    {"Exceeded MAX_MAP_VERTS", "The maximum number of vertices for a map has been reached",
     "The map is too complex for the game engine/compile tools to handle.  Simplify"},
    {"Exceeded MAX_MAP_EDGES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_CLIPNODES", MAP_PROBLEM, PROBLEMS_TEXT},
    {"Exceeded MAX_MAP_MARKSURFACES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_FACES", "The maximum number of faces for a map has been reached",
     "This error is typically caused by having a large face with a small texture scale on it, or overly complex maps."},
    {"Exceeded MAX_MAP_SURFEDGES", INTERNAL_LIMIT, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_NODES", "The maximum number of nodes for a map has been reached",
     "The map is too complex for the game engine/compile tools to handle.  Simplify"},
    {"CompressVis Overflow", INTERNAL_ERROR, SUPPORT_TEXT},
    {"DecompressVis Overflow", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_LEAFS", "The maximum number of leaves for a map has been reached",
     "The map is too complex for the game engine/compile tools to handle.  Simplify"},
    {"Execution Cancelled", "Tool execution was cancelled either by the user or due to a fatal compile setting",
     SELF_EXPLANATORY},
    {"Internal Error", INTERNAL_ERROR, SUPPORT_TEXT},
    {"Exceeded MAX_MAP_LIGHTING", "You have run out of light data memory",
     "Use the -lightdata <#> command line option to increase your maximum light memory.  The default is 64MB."},
    {"Exceeded MAX_INTERNAL_MAP_PLANES", "The maximum number of plane definitions has been reached",
     "The map has grown too complex"},
    {"Could not locate WAD file", "The compile tools could not locate a wad file that the map was referencing.",
     "Make sure the file '<mapname>.wa_' exists. This is a file generated by kzcsg and you should not delete it. If you have to run kzrad without this file, use '-waddir' to specify folders where kzrad can find all the wad files."},
    {"Couldn't open extent file", "<mapname>.ext doesn't exist. This file is required by the linux version of kzrad.",
     "Make sure kzbsp has run correctly. Alternatively, run 'lumpex.exe -writeextentfile <mapname>' to create the extent file."},
};

// Stands in for row 1 with the same title and description, so only the advice differs. A change to
// the wording of row 1 has to be repeated here.
static const assumetext_t memory_64bit = {
    "Memory allocation failure", "The program failled to allocate a block of memory.", MEMORY_64BIT};

// The result is never null and points to static storage, so callers may keep it for the whole run
// and must not free it.
const assumetext_t* GetAssume(int id)
{
    // Ids outside the table fall back to row 0 instead of indexing past the array: -5 and 60 both
    // become 0, while 59 is the last id that passes. This has to come before the index below.
    if (id <= 0 || id >= assume_last)
        id = assume_first;
    // Only the allocation failure id has a second text, so the flag has no effect on other ids.
    if (id == assume_NoMemory && g_assume_64bit_advice)
        return &memory_64bit;
    // By now id is between 0 and 59, so the index stays inside the table.
    return &assumes[id];
}
