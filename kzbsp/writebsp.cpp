// Writing built trees into the level file: drawing nodes, leaves, faces,
// leaf-face and signed edge indexes for hull 0, merged clipnodes for hulls 1
// to 3, renumbering of planes and texture projections in order of first
// use, texture lump compaction, and the end of the run.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <tuple>
#include <vector>

#include "brink.h"
#include "bsp.h"
#include "bsptree.h"
#include "extents.h"
#include "failure.h"
#include "itemmessages.h"
#include "messages.h"
#include "options.h"
#include "threads.h"

// Turns finished node trees into the numbered arrays of the level file. BeginBSPFile resets the
// counters and remapping tables, then the drawing tree and the clip trees are walked, each node
// taking its number before its children. Planes and texture projections get new numbers through
// shared maps as they are first met, and FinishBSPFile later copies the remapped arrays over the
// originals, compacts the textures, inserts the brink fixes and writes the file. With g_noopt the
// numbers stay as they were and those copies are skipped. World brinks may be searched on separate
// threads meanwhile, so the plane table is locked while it grows.
#define MAX_WRITTEN_PLANES 65535   // written plane numbers stay below this
#define MAX_WRITTEN_TEXINFO 32767  // written texture projections stay below this
#define MAX_LEAF_CHILD 32768       // a node child -(leaf + 1) must fit int16
#define MAX_BRINK_CLIPNODES 32768
#define MAX_BRINK_LEVEL 5

// The written planes. Hull 0 and the clip hulls of the world may write at
// once (hull 0's planes are numbered first, see NumberDrawPlanes), so the
// numbering takes a lock.
static std::map<int, int> gPlaneMap;
// A fixed array, so the address that StartWorldBrinks hands to a thread stays valid while more
// planes are appended. Entries below the count taken at that time are not written again until
// BeginBSPFile starts the numbering over.
static plane_t gMappedPlanes[MAX_WRITTEN_PLANES];
static int gNumMappedPlanes = 0;
static std::mutex gPlaneLock;

// These three have no lock: WriteTexinfo is reached only through WriteFace, from the walk of hull
// 0. A call from a clip hull's thread would need one.
static std::map<int, int> g_texinfomap;
static bsptexinfo_t g_mappedtexinfo[MAX_WRITTEN_TEXINFO];
static int g_nummappedtexinfo = 0;

int count_mergedclipnodes = 0;

// Must run before anything is written, since the walks below append at these counters and the
// remapping tables would otherwise still hold numbers of an earlier level.
void BeginBSPFile()
{
    std::lock_guard<std::mutex> lock(gPlaneLock);
    gPlaneMap.clear();
    gNumMappedPlanes = 0;
    g_texinfomap.clear();
    g_nummappedtexinfo = 0;
    count_mergedclipnodes = 0;

    g_nummodels = 0;
    g_numfaces = 0;
    g_numnodes = 0;
    g_numclipnodes = 0;
    g_numvertexes = 0;
    g_nummarksurfaces = 0;
    g_numsurfedges = 0;
    // Edge 0 is never used, so that a signed index -e is unambiguous.
    g_numedges = 1;
    // Leaf 0 is the solid leaf every solid child points to.
    g_numleafs = 1;
    std::memset(&g_dleafs[0], 0, sizeof(g_dleafs[0]));
    g_dleafs[0].contents = CONTENTS_SOLID;
}

// Returns the number a plane has in the file, giving it the next free one on first use. If planes
// 6 and then 7 are the first two asked for, both return 0, because both become 6 before the
// lookup.
int WritePlane(int planenum)
{
    // The two facings of a plane share one written plane, so the low bit is dropped here; a face
    // keeps it in its side field instead.
    planenum &= ~1;
    if (g_noopt)
        return planenum;
    std::lock_guard<std::mutex> lock(gPlaneLock);
    auto it = gPlaneMap.find(planenum);
    if (it != gPlaneMap.end())
        return it->second;
    kzassume(gNumMappedPlanes < MAX_WRITTEN_PLANES, assume_MAX_MAP_PLANES);
    const int n = gNumMappedPlanes++;
    gMappedPlanes[n] = g_mapplanes[planenum];
    gPlaneMap[planenum] = n;
    return n;
}

// The same first-use numbering as for planes, with the index checked first because it is used to
// read g_texinfo.
static int WriteTexinfo(int texinfo)
{
    if (texinfo < 0 || texinfo >= g_numtexinfo)
        Error("Bad texinfo number %d.\n", texinfo);
    if (g_noopt)
        return texinfo;
    auto it = g_texinfomap.find(texinfo);
    if (it != g_texinfomap.end())
        return it->second;
    kzassume(g_nummappedtexinfo < MAX_WRITTEN_TEXINFO, assume_MAX_MAP_TEXINFO);
    const int n = g_nummappedtexinfo++;
    // The copy still holds the old miptex number; CompactTextureLump renumbers it once the copies
    // are back in g_texinfo.
    g_mappedtexinfo[n] = g_texinfo[texinfo];
    g_texinfomap[texinfo] = n;
    return n;
}

// Truncated towards zero, then clamped to -32767 .. 32767.
static int16_t BoundToShort(double v)
{
    int32_t i;
    // The test is negated so that NaN takes this branch too, since converting NaN or an
    // out-of-range double to int is undefined. Such values end as -32767, while 40000.5 gives
    // 32767 and -12.7 gives -12.
    if (!(v >= (double)INT_MIN && v < (double)INT_MAX + 1.0))
        i = INT_MIN;
    else
        i = (int32_t)v;
    if (i < -32767)
        i = -32767;
    if (i > 32767)
        i = 32767;
    return (int16_t)i;
}

// The face's texture name ends with "_HIDDEN" (any case), 7 characters or longer.
static bool FaceIsHidden(const face_t* f)
{
    if (f->texinfo_index < 0 || f->texinfo_index >= g_numtexinfo)
        return false;
    const char* name = GetTextureByNumber(f->texinfo_index);
    size_t len = std::strlen(name);
    // The length test comes first, as name + len - 7 would point before the start of a shorter
    // name.
    return len >= 7 && strcasecmp(name + len - 7, "_HIDDEN") == 0;
}

// Relies on the counts left by RemoveCoveredFaces_r: a face that no counted leaf touches has
// referenced at 0 and is left out.
static bool FaceIsWritten(const face_t* f)
{
    return !FaceIsNeverDrawn(f) && f->texinfo_index != -1 && f->referenced != 0;
}

// ---------------------------------------------------------------------------
// Hull 0
// ---------------------------------------------------------------------------

static void RemoveCoveredFaces_r(node_t* node)
{
    if (node->portal_leaf && node->contents == CONTENTS_SOLID)
        return;
    if (node->planenum != -1) {
        // Cleared on the way down, before the leaves below are visited, so that their increments
        // are not wiped out.
        for (face_t* f = node->faces; f; f = f->next)
            f->referenced = 0;
        RemoveCoveredFaces_r(node->children[0]);
        RemoveCoveredFaces_r(node->children[1]);
        return;
    }
    // Leaves inside a detail brush are solid to the viewer and do not count as seeing a face. A
    // face bordered only by them stays at 0.
    if (node->in_detail_brush || !node->bounding_faces)
        return;
    for (face_t** fp = node->bounding_faces; *fp; fp++)
        for (face_t* f = *fp; f; f = f->linked_face)
            f->referenced++;
}

// Gives the bounds stored for a node or leaf. Below detail the node's own box is used, cut down to
// the enclosing portal leaf: a box from -100 to 200 in a portal leaf from -64 to 128 is stored as
// -64 to 128.
static void NodeBounds(const node_t* node, const node_t* portalleaf, int16_t mins[3], int16_t maxs[3])
{
    for (int i = 0; i < 3; i++) {
        double lo = node->mins[i], hi = node->maxs[i];
        if (node->below_detail) {
            lo = node->box_mins[i];
            hi = node->box_maxs[i];
            if (portalleaf) {
                if (portalleaf->mins[i] > lo)
                    lo = portalleaf->mins[i];
                if (portalleaf->maxs[i] < hi)
                    hi = portalleaf->maxs[i];
            }
        }
        mins[i] = BoundToShort(lo);
        maxs[i] = BoundToShort(hi);
    }
}

// Appends one leaf and its face list and returns the child value naming it, -(leaf + 1): leaf 1
// gives -2, and leaf 32767 gives -32768, the lowest int16. It consumes bounding_faces, so
// RemoveCoveredFaces_r, which reads the same lists, has to run earlier.
static int WriteDrawLeaf(node_t* node, const node_t* portalleaf, const int16_t mins[3], const int16_t maxs[3])
{
    // The inside of a detail brush gets no leaf of its own; -1 names the shared solid leaf 0.
    if (node->in_detail_brush) {
        std::free(node->bounding_faces);
        node->bounding_faces = nullptr;
        return -1;
    }
    kzassume(g_numleafs < MAX_MAP_LEAFS, assume_MAX_MAP_LEAFS);
    // A node child -(leaf + 1) is an int16: leaves beyond this cannot be named.
    kzassume(g_numleafs < MAX_LEAF_CHILD, assume_MAX_MAP_LEAFS);
    const int leafnum = g_numleafs++;
    bspleaf_t* leaf = &g_dleafs[leafnum];
    std::memset(leaf, 0, sizeof(*leaf));
    // The contents come from the portal leaf when there is one, so all the leaves that detail
    // splits it into agree.
    leaf->contents = portalleaf ? portalleaf->contents : node->contents;
    leaf->visofs = -1;
    for (int i = 0; i < 3; i++) {
        leaf->mins[i] = mins[i];
        leaf->maxs[i] = maxs[i];
    }
    leaf->firstmarksurface = (uint16_t)g_nummarksurfaces;
    int count = 0;
    if (node->bounding_faces) {
        for (face_t** fp = node->bounding_faces; *fp; fp++) {
            for (face_t* f = *fp; f; f = f->linked_face) {
                // Depends on output_index being settled already: WriteDrawNodes_r writes or
                // rejects a node's faces before it goes down to the leaves. Hidden faces are still
                // written as faces of their node, but no leaf lists them.
                if (f->output_index == -1 || FaceIsHidden(f))
                    continue;
                kzassume(g_nummarksurfaces < MAX_MAP_MARKSURFACES, assume_MAX_MAP_MARKSURFACES);
                g_dmarksurfaces[g_nummarksurfaces++] = (uint16_t)f->output_index;
                count++;
            }
        }
    }
    leaf->nummarksurfaces = (uint16_t)count;
    std::free(node->bounding_faces);
    node->bounding_faces = nullptr;
    return -(leafnum + 1);
}

// Appends a face and its signed edges, and takes over output_edges: the list is freed and cleared,
// so a face can be written only once.
static void WriteFace(face_t* f)
{
    kzassume(g_numfaces < MAX_MAP_FACES, assume_MAX_MAP_FACES);
    f->output_index = g_numfaces;
    dface_t* df = &g_dfaces[g_numfaces++];
    // Plane numbers go up to 65534, so the value passes through uint16_t to keep its 16 bits in a
    // signed field. A face on plane 7 stores the written number of plane 6 here and side 1 below.
    df->planenum = (int16_t)(uint16_t)WritePlane(f->planenum);
    df->side = (int16_t)(f->planenum & 1);
    df->firstedge = g_numsurfedges;
    df->numedges = (int16_t)f->numpoints;
    df->texinfo = (int16_t)WriteTexinfo(f->texinfo_index);
    if (!f->output_edges)
        Error("WriteDrawNodes_r: face %d has no edges", f->output_index);
    for (int i = 0; i < f->numpoints; i++) {
        kzassume(g_numsurfedges < MAX_MAP_SURFEDGES, assume_MAX_MAP_SURFEDGES);
        g_dsurfedges[g_numsurfedges++] = f->output_edges[i];
    }
    std::free(f->output_edges);
    f->output_edges = nullptr;
}

// Writes the subtree and returns its child value: a node number from 0 up, or a negative leaf
// value. The portalleaf argument is the nearest portal leaf at or above the node, null until one
// is passed.
static int WriteDrawNodes_r(node_t* node, const node_t* portalleaf)
{
    if (node->portal_leaf) {
        // Everything below a solid portal leaf is dropped and replaced by leaf 0.
        if (node->contents == CONTENTS_SOLID)
            return -1;
        portalleaf = node;
    }
    int16_t mins[3], maxs[3];
    NodeBounds(node, portalleaf, mins, maxs);
    if (node->planenum == -1)
        return WriteDrawLeaf(node, portalleaf, mins, maxs);

    kzassume(g_numnodes < MAX_MAP_NODES, assume_MAX_MAP_NODES);
    // The number is taken before the children are visited, so a parent always has a lower number
    // than its descendants and the head node gets the first one.
    const int nodenum = g_numnodes++;
    bspnode_t* dn = &g_dnodes[nodenum];
    std::memset(dn, 0, sizeof(*dn));
    for (int i = 0; i < 3; i++) {
        dn->mins[i] = mins[i];
        dn->maxs[i] = maxs[i];
    }
    if (node->planenum & 1)
        Error("WriteDrawNodes_r: odd planenum");
    dn->planenum = WritePlane(node->planenum);
    // The node's faces are stored as a start and a count. They are contiguous only because all of
    // them are written before the recursion adds the children's faces.
    dn->firstface = (uint16_t)g_numfaces;
    int numfaces = 0;
    for (face_t* f = node->faces; f; f = f->next) {
        if (!FaceIsWritten(f)) {
            // Marks the face for WriteDrawLeaf, which would otherwise list a face that is not in
            // the file.
            f->output_index = -1;
            continue;
        }
        WriteFace(f);
        numfaces++;
    }
    dn->numfaces = (uint16_t)numfaces;
    int c0 = WriteDrawNodes_r(node->children[0], portalleaf);
    int c1 = WriteDrawNodes_r(node->children[1], portalleaf);
    g_dnodes[nodenum].children[0] = (int16_t)c0;
    g_dnodes[nodenum].children[1] = (int16_t)c1;
    return nodenum;
}

// The planes in the order WriteDrawNodes_r meets them: a node's plane
// (its faces lie on its own plane pair) and then its children's, front
// first, nothing below a solid portal leaf.
void NumberDrawPlanes(node_t* headnode)
{
    std::vector<node_t*> stack;
    stack.push_back(headnode);
    while (!stack.empty()) {
        node_t* node = stack.back();
        stack.pop_back();
        if ((node->portal_leaf && node->contents == CONTENTS_SOLID) || node->planenum == -1)
            continue;
        WritePlane(node->planenum);
        // Pushed in reverse, so that children[0] is popped first and its whole subtree is numbered
        // before children[1], as in the recursion of WriteDrawNodes_r.
        stack.push_back(node->children[1]);
        stack.push_back(node->children[0]);
    }
}

// The order matters: the reference counts decide which faces are written, and WriteFace stops with
// an error for a face without output_edges. Unlike the clip hull walk, this one leaves the nodes
// themselves allocated.
void WriteDrawNodes(node_t* headnode)
{
    RemoveCoveredFaces_r(headnode);
    // Each call returns the level to process next, and -1 ends the passes.
    for (int level = 0; level != -1;)
        level = OutputEdges_r(headnode, level);
    WriteDrawNodes_r(headnode, nullptr);
}

// ---------------------------------------------------------------------------
// Clip hulls
// ---------------------------------------------------------------------------

typedef std::map<std::tuple<int, int, int>, int> clipmerge_t;

// Frees a node record with its leaf face list and its own face copies.
static void FreeHandledNode(node_t* node)
{
    std::free(node->bounding_faces);
    face_t* next;
    for (face_t* f = node->faces; f; f = next) {
        next = f->next;
        FreeFace(f);
    }
    FreeNode(node);
}

// Children go first, as their pointers are lost with the node.
static void FreeClipTree_r(node_t* node)
{
    if (node->planenum != -1) {
        FreeClipTree_r(node->children[0]);
        FreeClipTree_r(node->children[1]);
    }
    FreeHandledNode(node);
}

// Writes the subtree, frees it on the way, and returns a clipnode number or a negative contents
// value. The caller must not touch the tree afterwards. Nodes equal in plane and both children are
// stored once, and since children are finished first, equal subtrees collapse from the bottom up.
static int WriteClipNodes_r(node_t* node, const node_t* portalleaf, clipmerge_t& merge)
{
    if (node->portal_leaf) {
        if (node->contents == CONTENTS_SOLID) {
            FreeClipTree_r(node);
            return CONTENTS_SOLID;
        }
        portalleaf = node;
    }
    if (node->planenum == -1) {
        int value = node->in_detail_brush ? CONTENTS_SOLID : (portalleaf ? portalleaf->contents : node->contents);
        FreeHandledNode(node);
        return value;
    }

    // Reserved before the children so that parents precede them, and given back below if the node
    // turns out to be a duplicate.
    const int num = g_numclipnodes++;
    if (node->planenum & 1)
        Error("WriteClipNodes_r: odd planenum");
    const int p = WritePlane(node->planenum);
    const int16_t c0 = (int16_t)WriteClipNodes_r(node->children[0], portalleaf, merge);
    const int16_t c1 = (int16_t)WriteClipNodes_r(node->children[1], portalleaf, merge);
    FreeHandledNode(node);

    // Say node 10 has the same plane and children as node 4: 4 is returned and the counter goes
    // back to 10.
    if (!g_noclipnodemerge) {
        auto it = merge.find(std::make_tuple(p, (int)c0, (int)c1));
        if (it != merge.end()) {
            count_mergedclipnodes++;
            // Giving the number back is valid only if it is the last one taken. An equal node
            // already has these very children, so nothing new may remain below this one; a kept
            // descendant would be overwritten.
            if (g_numclipnodes != num + 1)
                Error("Merge clipnodes: internal error");
            g_numclipnodes = num;
            return it->second;
        }
    }
    // Checked after the merge, so a number that is given back does not count against the limit.
    kzassume(num < MAX_MAP_CLIPNODES, assume_MAX_MAP_CLIPNODES);
    g_dclipnodes[num].planenum = p;
    g_dclipnodes[num].children[0] = c0;
    g_dclipnodes[num].children[1] = c1;
    merge[std::make_tuple(p, (int)c0, (int)c1)] = num;
    return num;
}

void WriteClipNodes(node_t* headnode)
{
    // A fresh map for each call keeps nodes from being shared between separate trees.
    clipmerge_t merge;
    WriteClipNodes_r(headnode, nullptr, merge);
}

// ---------------------------------------------------------------------------
// Texture lump compaction
// ---------------------------------------------------------------------------

// Name of the record at offset o (NUL-terminated copy), "" when the record
// does not lie inside the lump.
static void TextureNameAt(int o, char name[17])
{
    name[0] = '\0';
    // Added as 64-bit values, so an offset near INT_MAX cannot wrap and pass the test.
    if (o < 0 || (int64_t)o + (int64_t)sizeof(miptex_t) > (int64_t)g_texdatasize)
        return;
    // A 16-character name fills its field without a terminator, hence the seventeenth byte.
    std::memcpy(name, g_dtexdata + o + offsetof(miptex_t, name), 16);
    name[16] = '\0';
}

// Drops the textures that no projection uses and renumbers the rest. All checks come before the
// first change, so a malformed lump is left as it was, with a warning. It expects g_texinfo to
// hold the remapped projections already, or textures of unused ones would be kept too.
static void CompactTextureLump()
{
    if (g_texdatasize < 4 || !g_dtexdata)
        return;  // an empty lump holds no textures
    const int32_t count = ReadTexCount(g_dtexdata);
    const int64_t headersize = TextureTableSize(count);
    if (count < 0 || headersize > g_texdatasize) {
        Warning("Bad texdata structure.\n");
        return;
    }
    std::vector<int32_t> ofs((size_t)count);
    for (int i = 0; i < count; i++)
        ofs[(size_t)i] = ReadTexOffset(g_dtexdata, i);
    const int64_t datasize = g_texdatasize - headersize;

    // Sizes from the distances between offsets.
    std::vector<int64_t> size((size_t)count);
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        const int64_t o = ofs[i];
        // A negative offset marks a slot without data; it takes no part in the sizes.
        if (o < 0) {
            size[i] = -1;
            continue;
        }
        if (o < headersize || o > g_texdatasize) {
            Warning("Bad texdata structure.\n");
            return;
        }
        // A record reaches to the nearest following offset or to the end of the lump. With offsets
        // 100, 300 and 300 in a lump of 500 bytes the sizes are 200, 0 and 200: of equal offsets,
        // the last slot gets the data and the others get none.
        int64_t s = g_texdatasize - o;
        for (int j = 0; j < count; j++) {
            if (j == i || ofs[j] < 0)
                continue;
            const int64_t d = (int64_t)ofs[j] - o;
            if (d < 0 || (d == 0 && j < i))
                continue;
            if (d < s)
                s = d;
        }
        size[i] = s;
        total += s;
    }
    // The records must fill the space after the table exactly. A gap between the table and the
    // first record makes the sum too small, and the lump is then not touched.
    if (total != datasize) {
        Warning("Bad texdata structure.\n");
        return;
    }

    std::vector<char> used((size_t)count, 0);
    for (int t = 0; t < g_numtexinfo; t++) {
        const int m = g_texinfo[t].miptex;
        if (m < 0 || m >= count) {
            Warning("Bad miptex number %d.\n", m);
            return;
        }
        used[m] = 1;
    }

    // Every frame of a used animated texture stays.
    static const char frames[] = "0123456789ABCDEFGHIJ";
    for (int i = 0; i < count; i++) {
        if (!used[i] || ofs[i] < 0)
            continue;
        char name[17];
        TextureNameAt(ofs[i], name);
        // Animated names have a prefix, then a frame character. For +0LAVA the loop looks for
        // +0LAVA to +9LAVA and +ALAVA to +JLAVA, ignoring case.
        if ((name[0] != '+' && name[0] != '-') || !name[1])
            continue;
        for (const char* c = frames; *c; c++) {
            char frame[17];
            std::memcpy(frame, name, 16);
            frame[15] = '\0';
            frame[1] = *c;
            for (int k = 0; k < count; k++) {
                if (used[k] || ofs[k] < 0)
                    continue;
                char other[17];
                TextureNameAt(ofs[k], other);
                if (strcasecmp(other, frame) == 0)
                    used[k] = 1;
            }
        }
    }

    // Kept textures close up in their old order: used flags 1, 0, 1 give new numbers 0, -1, 1. No
    // projection can receive -1, because every miptex it names was marked used above.
    std::vector<int> newnum((size_t)count, -1);
    int newcount = 0;
    for (int i = 0; i < count; i++)
        if (used[i])
            newnum[i] = newcount++;
    for (int t = 0; t < g_numtexinfo; t++)
        g_texinfo[t].miptex = newnum[g_texinfo[t].miptex];

    const int64_t newheader = TextureTableSize(newcount);
    // Built in a separate buffer, since the source records are still being read from g_dtexdata.
    // The size allows for all the old data, and pos tells how much was filled.
    std::vector<uint8_t> out((size_t)(newheader + datasize));
    WriteTexCount(out.data(), newcount);
    int64_t pos = newheader;
    for (int i = 0; i < count; i++) {
        if (!used[i])
            continue;
        // A used slot without data keeps a table entry with offset -1, so the numbers after it
        // stay right.
        int32_t o = -1;
        if (ofs[i] >= 0) {
            o = (int32_t)pos;
            std::memcpy(out.data() + pos, g_dtexdata + ofs[i], (size_t)size[i]);
            pos += size[i];
        }
        WriteTexOffset(out.data(), newnum[i], o);
    }
    const int oldsize = g_texdatasize;
    std::memcpy(g_dtexdata, out.data(), (size_t)pos);
    g_texdatasize = (int)pos;
    Log("Reduced %d texdatas to %d (%d bytes to %d)\n", count, newcount, oldsize, g_texdatasize);
}

// ---------------------------------------------------------------------------
// Brinks
// ---------------------------------------------------------------------------

// The brinks of one clip hull of one model: its messages, kept to be
// printed in model and hull order.
struct brinkitem_t {
    item_messages_t messages;
    std::string internalerror;  // BrinkInternalError's text
    std::exception_ptr failure;
};

// Runs on pool threads and on the early threads alike. Messages, internal error text and any
// failure are caught in the item rather than reported here, so that output does not depend on
// which thread finishes first.
static void FindBrinks(brinkitem_t& item, bbrinkinfo_s*& info, int m, int h, int headnode, int numclipnodes,
                       const plane_t* planes, int numplanes)
{
    item.failure = RunCapturingFailure([&] {
        ItemMessageScope messages(&item.messages);
        BrinkErrorScope errors(&item.internalerror);
        if (h == 1)
            ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, " model %d\n", m);
        info = CreateBrinkinfo(g_dclipnodes, numclipnodes, headnode, planes, numplanes);
    });
    if (m == 0)
        TimelineMark("brinks of hull %d found", h);
}

// The brinks of the world's clip hulls, found on threads of their own as
// soon as each hull's clipnodes are written, while the rest of the level
// is built.
struct earlybrinks_t {
    brinkitem_t items[NUM_HULLS];
    bbrinkinfo_s* infos[NUM_HULLS] = {};
    std::thread threads[NUM_HULLS];
    // Set only once the thread exists, so FixAllBrinks can tell which hulls still need a search.
    bool started[NUM_HULLS] = {};

    void Join()
    {
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
    }
};
static earlybrinks_t* s_earlybrinks = nullptr;

WorldBrinksScope::WorldBrinksScope()
{
    // With one thread, or with brinks turned off, the pointer stays null and StartWorldBrinks does
    // nothing.
    if (ThreadCount() > 1 && !g_nobrink)
        s_earlybrinks = new earlybrinks_t;
}

WorldBrinksScope::~WorldBrinksScope()
{
    if (!s_earlybrinks)
        return;
    // The threads write into the object, so they must end before it is deleted; destroying a
    // std::thread that is still joinable would also end the program. Results that FixAllBrinks
    // took over are null here and are not deleted twice.
    s_earlybrinks->Join();
    for (bbrinkinfo_s* info : s_earlybrinks->infos)
        if (info)
            DeleteBrinkinfo(info);
    delete s_earlybrinks;
    s_earlybrinks = nullptr;
}

// To be called once the hull's clipnodes are written and its headnode is set in model 0. Both are
// read here, on the calling thread, and passed by value, because the counters go on growing
// afterwards.
void StartWorldBrinks(int hull)
{
    earlybrinks_t* early = s_earlybrinks;
    if (!early || hull < 1 || hull >= NUM_HULLS || early->started[hull])
        return;
    const plane_t* planes = g_mapplanes;
    int numplanes = g_numplanes;
    // Written clipnodes name planes by their new numbers, and g_mapplanes takes that order only in
    // FinishBSPFile. Until then the search has to read the remapped table.
    if (!g_noopt) {
        std::lock_guard<std::mutex> lock(gPlaneLock);
        planes = gMappedPlanes;
        numplanes = gNumMappedPlanes;
    }
    const int headnode = g_dmodels[0].headnode[hull];
    const int numclipnodes = g_numclipnodes;
    try {
        early->threads[hull] = std::thread([early, hull, headnode, numclipnodes, planes, numplanes] {
            FindBrinks(early->items[hull], early->infos[hull], 0, hull, headnode, numclipnodes, planes, numplanes);
        });
        early->started[hull] = true;
    } catch (...) {
        // No thread: these brinks are found with the others.
    }
}

static void FixAllBrinks()
{
    Log("FixBrinks:\n");
    std::vector<dclipnode_t> newclipnodes;
    std::vector<bbrinkinfo_s*> infos;
    std::vector<int> newheads;
    try {
        // The new clipnodes are built apart from g_dclipnodes, which must survive if every level
        // fails.
        newclipnodes.resize(MAX_BRINK_CLIPNODES);
        infos.assign((size_t)g_nummodels * NUM_HULLS, nullptr);
        newheads.assign((size_t)g_nummodels * NUM_HULLS, 0);
    } catch (...) {
        kzassume(false, assume_NoMemory);
    }
    // The brinks of every clip hull of every model, found on the pool (but
    // those of the world found already); each item keeps its messages,
    // printed in model and hull order afterwards.
    earlybrinks_t* const early = s_earlybrinks;
    const int numitems = g_nummodels * (NUM_HULLS - 1);
    std::vector<brinkitem_t> items;
    try {
        items.resize((size_t)numitems);
    } catch (...) {
        kzassume(false, assume_NoMemory);
    }
    ThreadRunOptions options;
    options.quiet = true;
    RunThreadsOn(
        numitems, false,
        [&](int) {
            // The brink information is built with lists of its own, not by
            // recursion: the workers' stacks do.
            for (int i; (i = GetThreadWork()) != -1;) {
                // Items leave out hull 0 while infos and newheads keep a slot for it. With four
                // hulls, item 5 is model 1, hull 3, and its result goes to infos[7].
                const int m = i / (NUM_HULLS - 1), h = 1 + i % (NUM_HULLS - 1);
                if (m == 0 && early && early->started[h])
                    continue;
                FindBrinks(items[(size_t)i], infos[(size_t)m * NUM_HULLS + h], m, h, g_dmodels[m].headnode[h],
                           g_numclipnodes, nullptr, 0);
            }
        },
        options);
    if (early) {
        // The results may be read only after the threads have ended. They then move into the slots
        // the pool skipped, and clearing the old pointer leaves this function as the one owner.
        early->Join();
        for (int h = 1; h < NUM_HULLS; h++) {
            if (!early->started[h])
                continue;
            items[(size_t)h - 1] = std::move(early->items[h]);
            infos[(size_t)h] = early->infos[h];
            early->infos[h] = nullptr;
        }
    }
    TimelineMark("brinks found");
    // The messages of an item come out before its failure is reported, so the text leading up to
    // the failure is not lost.
    for (brinkitem_t& item : items) {
        PrintItemMessages(item.messages);
        if (!item.internalerror.empty())
            PrintOnce("%s", item.internalerror.c_str());
        ReportThreadFailure(item.failure);
    }
    int level;
    int newcount = 0;
    // Tries the highest level first and steps down when the clipnodes do not fit. Each attempt
    // starts again from an empty output, and newcount moves on only after a hull succeeds. If
    // level 1 fails too, the loop leaves level at 0.
    for (level = MAX_BRINK_LEVEL; level >= 1; level--) {
        newcount = 0;
        count_mergedclipnodes = 0;
        bool ok = true;
        for (int m = 0; m < g_nummodels && ok; m++) {
            for (int h = 1; h < NUM_HULLS && ok; h++) {
                int head = 0, count = 0;
                ok = FixBrinks(infos[(size_t)m * NUM_HULLS + h], level, head, newclipnodes.data(),
                               MAX_BRINK_CLIPNODES, newcount, count);
                if (ok) {
                    newheads[(size_t)m * NUM_HULLS + h] = head;
                    newcount = count;
                }
            }
        }
        if (ok)
            break;
    }
    TimelineMark("brinks fixed");
    for (bbrinkinfo_s* info : infos)
        if (info)
            DeleteBrinkinfo(info);
    TimelineMark("brinks freed");
    // Nothing has been copied yet, so the level keeps its unfixed clipnodes and head nodes.
    if (level < 1) {
        Warning("No brinks have been fixed because clipnode data is almost full.");
        return;
    }
    if (level < MAX_BRINK_LEVEL)
        Warning("Not all brinks have been fixed because clipnode data is almost full.");
    Developer(DEVELOPER_LEVEL_MESSAGE, "count_mergedclipnodes = %d\n", count_mergedclipnodes);
    Log("Increased %d clipnodes to %d.\n", g_numclipnodes, newcount);
    g_numclipnodes = newcount;
    // The array and the head nodes have to change together, as the new heads are indexes into the
    // new array.
    std::memcpy(g_dclipnodes, newclipnodes.data(), sizeof(dclipnode_t) * (size_t)newcount);
    for (int m = 0; m < g_nummodels; m++)
        for (int h = 1; h < NUM_HULLS; h++)
            g_dmodels[m].headnode[h] = newheads[(size_t)m * NUM_HULLS + h];
}

// ---------------------------------------------------------------------------
// End of the run
// ---------------------------------------------------------------------------

void FinishBSPFile()
{
    Verbose("--- FinishBSPFile ---\n");
    // Reported before FixAllBrinks, which sets this counter back to zero for each attempt.
    Developer(DEVELOPER_LEVEL_MESSAGE, "count_mergedclipnodes = %d\n", count_mergedclipnodes);
    if (!g_noclipnodemerge)
        Log("Reduced %d clipnodes to %d\n", g_numclipnodes + count_mergedclipnodes, g_numclipnodes);

    if (g_noopt) {
        // Without remapping the full arrays are written, so the limits WritePlane and WriteTexinfo
        // would have enforced are checked here.
        kzassume(g_numtexinfo < MAX_WRITTEN_TEXINFO, assume_MAX_MAP_TEXINFO);
        kzassume(g_numplanes < MAX_WRITTEN_PLANES, assume_MAX_MAP_PLANES);
    } else {
        Log("Reduced %d texinfos to %d\n", g_numtexinfo, g_nummappedtexinfo);
        // The copy and the new count must come before CompactTextureLump, which goes through
        // g_texinfo up to g_numtexinfo.
        std::memcpy(g_texinfo, g_mappedtexinfo, sizeof(bsptexinfo_t) * (size_t)g_nummappedtexinfo);
        g_numtexinfo = g_nummappedtexinfo;
        CompactTextureLump();
        Log("Reduced %d planes to %d\n", g_numplanes, gNumMappedPlanes);
        std::memcpy(g_mapplanes, gMappedPlanes, sizeof(plane_t) * (size_t)gNumMappedPlanes);
        g_numplanes = gNumMappedPlanes;
    }

    TimelineMark("brinks");
    if (!g_nobrink)
        FixAllBrinks();
    TimelineMark("brinks done");

    WriteExtentFile(g_extentfilename);
    if (g_chart)
        PrintBSPFileSizes();

    // Planes are kept in double precision until now and narrowed to float last, after g_mapplanes
    // has its final order.
    for (int i = 0; i < g_numplanes; i++) {
        for (int j = 0; j < 3; j++)
            g_dplanes[i].normal[j] = (float)g_mapplanes[i].normal[j];
        g_dplanes[i].dist = (float)g_mapplanes[i].dist;
        g_dplanes[i].type = g_mapplanes[i].type;
    }
    WriteBSPFile(g_bspfilename);
}
