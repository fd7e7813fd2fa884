// The level file checked before any lighting stage: the loader checks only
// lump sizes, and the stages follow the indexes of the records. A bad index
// ends the run naming the table and the record, before anything is written.
#include <cstdint>
#include <vector>

#include "bspfile.h"
#include "messages.h"
#include "rad.h"

namespace {

[[noreturn]] void Bad(const char* table, int record, const char* what, long long value, long long low, long long high)
{
    Error("Invalid level file '%s': %s %d has %s %lld outside %lld..%lld", g_source, table, record, what, value, low,
          high);
}

void CheckIndex(const char* table, int record, const char* what, long long value, long long count)
{
    if (value < 0 || value >= count)
        Bad(table, record, what, value, 0, count - 1);
}

// A range [first, first + count) of a table of `size` records.
void CheckRange(const char* table, int record, const char* what, long long first, long long count, long long size)
{
    if (count < 0)
        Bad(table, record, what, count, 0, size);
    if (first < 0 || first + count > size)
        Bad(table, record, what, first, 0, size - count);
}

void CheckFaces()
{
    for (int i = 0; i < g_numfaces; i++) {
        const dface_t& f = g_dfaces[i];
        CheckIndex("face", i, "plane", f.planenum, g_numplanes);
        CheckIndex("face", i, "texinfo", f.texinfo, g_numtexinfo);
        if (f.numedges < 3)
            Bad("face", i, "edge count", f.numedges, 3, MAX_MAP_SURFEDGES);
        CheckRange("face", i, "first edge", f.firstedge, f.numedges, g_numsurfedges);
    }
    // Edge 0 only holds the place of index 0: the stages read it only through
    // a surfedge, and a level without faces has no vertexes for it.
    bool edge0used = false;
    for (int i = 0; i < g_numsurfedges; i++) {
        long long e = g_dsurfedges[i];
        long long edge = e < 0 ? -e : e;
        CheckIndex("surfedge", i, "edge", edge, g_numedges);
        edge0used = edge0used || edge == 0;
    }
    for (int i = edge0used ? 0 : 1; i < g_numedges; i++)
        for (int k = 0; k < 2; k++)
            CheckIndex("edge", i, "vertex", g_dedges[i].v[k], g_numvertexes);
}

void CheckTexinfo()
{
    const int textures = GetTextureCount();
    for (int i = 0; i < g_numtexinfo; i++) {
        int miptex = g_texinfo[i].miptex;
        if (miptex != -1)  // -1: no texture
            CheckIndex("texinfo", i, "texture", miptex, textures);
    }
}

// Children of every node and each model's tree without a cycle (so every
// walk from a head node ends in a leaf).
void CheckNodes()
{
    for (int i = 0; i < g_numnodes; i++) {
        const bspnode_t& n = g_dnodes[i];
        CheckIndex("node", i, "plane", n.planenum, g_numplanes);
        CheckRange("node", i, "first face", n.firstface, n.numfaces, g_numfaces);
        for (int side = 0; side < 2; side++) {
            int c = n.children[side];
            if (c >= 0)
                CheckIndex("node", i, "child node", c, g_numnodes);
            else
                CheckIndex("node", i, "child leaf", -(c + 1), g_numleafs);
        }
    }
    // Depth-first walk from every model's head node; a node met again while
    // it is on the walk's path closes a cycle.
    enum : uint8_t { kUnseen, kOnPath, kDone };
    std::vector<uint8_t> state((size_t)g_numnodes, kUnseen);
    std::vector<std::pair<int, int>> stack;  // node, next side to visit
    for (int m = 0; m < g_nummodels; m++) {
        int head = g_dmodels[m].headnode[0];
        if (head < 0 || state[(size_t)head] == kDone)
            continue;
        stack.assign(1, {head, 0});
        state[(size_t)head] = kOnPath;
        while (!stack.empty()) {
            auto& [node, side] = stack.back();
            if (side == 2) {
                state[(size_t)node] = kDone;
                stack.pop_back();
                continue;
            }
            int c = g_dnodes[node].children[side++];
            if (c < 0 || state[(size_t)c] == kDone)
                continue;
            if (state[(size_t)c] == kOnPath)
                Error("Invalid level file '%s': node %d of model %d leads back to node %d (a cycle in the tree)",
                      g_source, node, m, c);
            state[(size_t)c] = kOnPath;
            stack.push_back({c, 0});
        }
    }
}

void CheckLeaves()
{
    // Without visibility data (no vis run, or a leaking map) every leaf
    // counts as visible and no offset is read, so none is checked.
    const bool hasvis = g_visdatasize > 0;
    for (int i = 0; i < g_numleafs; i++) {
        const bspleaf_t& l = g_dleafs[i];
        if (hasvis && l.visofs != -1)
            CheckIndex("leaf", i, "visibility offset", l.visofs, g_visdatasize);
        CheckRange("leaf", i, "first marksurface", l.firstmarksurface, l.nummarksurfaces, g_nummarksurfaces);
    }
    for (int i = 0; i < g_nummarksurfaces; i++)
        CheckIndex("marksurface", i, "face", g_dmarksurfaces[i], g_numfaces);
}

void CheckModels()
{
    if (g_nummodels < 1)
        Error("Invalid level file '%s': the level has no models", g_source);
    for (int m = 0; m < g_nummodels; m++) {
        const dmodel_t& d = g_dmodels[m];
        CheckRange("model", m, "first face", d.firstface, d.numfaces, g_numfaces);
        int head = d.headnode[0];
        if (head >= 0)
            CheckIndex("model", m, "head node", head, g_numnodes);
        else
            CheckIndex("model", m, "head leaf", -(long long)(head + 1), g_numleafs);
    }
    // The world's rows cover leaves 1 .. visleafs.
    const int visleafs = g_dmodels[0].visleafs;
    if (visleafs < 0 || visleafs > g_numleafs - 1)
        Bad("model", 0, "visible leaf count", visleafs, 0, g_numleafs - 1);
}

}  // namespace

void ValidateLevel()
{
    CheckModels();
    CheckTexinfo();
    CheckFaces();
    CheckNodes();
    CheckLeaves();
}
