// A small hand-made world in the lump tables for the tracing, opaque and
// patch tests. Seen from above (y runs without bound, every plane is
// axial):
//
//            x=-64        x=0           x=64
//   solid      |   water   |   sky (z>64) |   solid
//   (leaf 0)   |  (leaf 3) |  empty(z<64) |  (leaf 4)
//              |           |  (leaf 2/1)  |
//
// Node 0 splits at x=0, node 1 at x=64, node 3 at z=64 (sky above, empty
// below), node 2 at x=-64. Further models (opaque walls) and faces are
// added by the tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "messages.h"
#include "rad.h"
#include "runcapture.h"
#include "threads.h"

namespace worldtest {

// A vertex appended to the level's table; returns its index.
inline int AddVertex(float x, float y, float z)
{
    g_dvertexes[g_numvertexes].point[0] = x;
    g_dvertexes[g_numvertexes].point[1] = y;
    g_dvertexes[g_numvertexes].point[2] = z;
    return g_numvertexes++;
}

// A face over the given vertices in order; shared edges are found among the
// edges made so far and used backwards.
inline int AddSharedFace(const std::vector<int>& verts, int plane, int texinfo = 0)
{
    if (g_numedges == 0)
        g_numedges = 1;
    const int first = g_numsurfedges;
    for (size_t i = 0; i < verts.size(); i++) {
        const int a = verts[i], b = verts[(i + 1) % verts.size()];
        int se = 0;
        for (int e = 1; e < g_numedges && !se; e++)
            if (g_dedges[e].v[0] == b && g_dedges[e].v[1] == a)
                se = -e;
        if (!se) {
            g_dedges[g_numedges].v[0] = (uint16_t)a;
            g_dedges[g_numedges].v[1] = (uint16_t)b;
            se = g_numedges++;
        }
        g_dsurfedges[g_numsurfedges++] = se;
    }
    dface_t& f = g_dfaces[g_numfaces];
    f = dface_t{};
    f.planenum = (int16_t)plane;
    f.firstedge = first;
    f.numedges = (int16_t)verts.size();
    f.texinfo = (int16_t)texinfo;
    VectorClear(g_face_offset[g_numfaces]);
    vec3_t c = {0, 0, 0};
    for (int v : verts)
        VectorAdd(c, g_dvertexes[v].point, c);
    VectorScale(c, 1.0f / verts.size(), g_face_centroids[g_numfaces]);
    return g_numfaces++;
}


inline int AddPlane(float nx, float ny, float nz, float dist, int type)
{
    dplane_t& p = g_dplanes[g_numplanes];
    p.normal[0] = nx;
    p.normal[1] = ny;
    p.normal[2] = nz;
    p.dist = dist;
    p.type = type;
    return g_numplanes++;
}

inline int AddLeaf(int contents)
{
    bspleaf_t& l = g_dleafs[g_numleafs];
    l = bspleaf_t{};
    l.contents = contents;
    l.visofs = -1;
    return g_numleafs++;
}

// A child code of a leaf.
inline int LeafChild(int leaf)
{
    return -1 - leaf;
}

inline void SetNode(int n, int plane, int front, int back, int firstface = 0, int numfaces = 0)
{
    bspnode_t& node = g_dnodes[n];
    node = bspnode_t{};
    node.planenum = plane;
    node.children[0] = (int16_t)front;
    node.children[1] = (int16_t)back;
    node.firstface = (uint16_t)firstface;
    node.numfaces = (uint16_t)numfaces;
    if (n >= g_numnodes)
        g_numnodes = n + 1;
}

// A texture lump of 16 x 16 records without pixels, one per name.
inline void SetTextures(const std::vector<std::string>& names)
{
    if (!g_dtexdata)
        dtexdata_init();
    int32_t count = (int32_t)names.size();
    size_t at = 4 + 4 * names.size();
    memcpy(g_dtexdata, &count, 4);
    for (size_t i = 0; i < names.size(); i++) {
        int32_t ofs = (int32_t)at;
        memcpy(g_dtexdata + 4 + 4 * i, &ofs, 4);
        miptex_t mt = {};
        strncpy(mt.name, names[i].c_str(), sizeof mt.name - 1);
        mt.width = mt.height = 16;
        memcpy(g_dtexdata + at, &mt, sizeof mt);
        at += sizeof mt;
    }
    g_texdatasize = (int)at;
}

// A texture projection with s along x and t along y (or the given axes).
inline int AddTexinfo(int miptex, int flags = 0, const float s[3] = nullptr, const float t[3] = nullptr)
{
    static const float sx[3] = {1, 0, 0}, ty[3] = {0, 1, 0};
    if (!s)
        s = sx;
    if (!t)
        t = ty;
    bsptexinfo_t& ti = g_texinfo[g_numtexinfo];
    ti = bsptexinfo_t{};
    for (int k = 0; k < 3; k++) {
        ti.vecs[0][k] = s[k];
        ti.vecs[1][k] = t[k];
    }
    ti.miptex = miptex;
    ti.flags = flags;
    return g_numtexinfo++;
}

// A face with the given points (in order), plane and side; its vertices
// and edges are appended.
inline int AddFace(const std::vector<std::array<float, 3>>& points, int plane, int side, int texinfo)
{
    if (g_numedges == 0)
        g_numedges = 1;  // edge 0 is never used by a face
    const int firstedge = g_numsurfedges;
    const int firstvert = g_numvertexes;
    for (const auto& p : points) {
        for (int k = 0; k < 3; k++)
            g_dvertexes[g_numvertexes].point[k] = p[k];
        g_numvertexes++;
    }
    const int n = (int)points.size();
    for (int i = 0; i < n; i++) {
        g_dedges[g_numedges].v[0] = (uint16_t)(firstvert + i);
        g_dedges[g_numedges].v[1] = (uint16_t)(firstvert + (i + 1) % n);
        g_dsurfedges[g_numsurfedges++] = g_numedges++;
    }
    dface_t& f = g_dfaces[g_numfaces];
    f = dface_t{};
    f.planenum = (int16_t)plane;
    f.side = (int16_t)side;
    f.firstedge = firstedge;
    f.numedges = (int16_t)n;
    f.texinfo = (int16_t)texinfo;
    f.lightofs = -1;
    f.styles[0] = 0;
    f.styles[1] = f.styles[2] = f.styles[3] = 255;
    return g_numfaces++;
}

// The world above as the only model, with no faces.
inline void BuildWorld()
{
    KzThrowOnExit();
    g_rad = radsettings_t{};
    g_developer = DEVELOPER_LEVEL_ALWAYS;
    g_estimate = false;
    g_numthreads = 2;
    g_nummodels = g_numleafs = g_numplanes = g_numvertexes = g_numnodes = g_numtexinfo = 0;
    g_numfaces = g_numedges = g_numsurfedges = g_nummarksurfaces = g_numclipnodes = 0;
    g_opaque_face_list.clear();
    s_texlights.clear();
    g_textures = nullptr;
    g_numtextures = 0;
    FreeEntities();
    SetTextures({"wall"});

    const int px0 = AddPlane(1, 0, 0, 0, PLANE_X);
    const int px64 = AddPlane(1, 0, 0, 64, PLANE_X);
    const int pz64 = AddPlane(0, 0, 1, 64, PLANE_Z);
    const int pxm64 = AddPlane(1, 0, 0, -64, PLANE_X);
    AddLeaf(CONTENTS_SOLID);                  // 0
    const int empty = AddLeaf(CONTENTS_EMPTY);  // 1
    const int sky = AddLeaf(CONTENTS_SKY);      // 2
    const int water = AddLeaf(CONTENTS_WATER);  // 3
    const int solid = AddLeaf(CONTENTS_SOLID);  // 4
    SetNode(0, px0, 1, 2);
    SetNode(1, px64, LeafChild(solid), 3);
    SetNode(2, pxm64, LeafChild(water), LeafChild(0));
    SetNode(3, pz64, LeafChild(sky), LeafChild(empty));
    dmodel_t& world = g_dmodels[0];
    world = dmodel_t{};
    world.mins[0] = world.mins[1] = world.mins[2] = -128;
    world.maxs[0] = world.maxs[1] = world.maxs[2] = 128;
    world.headnode[0] = 0;
    g_nummodels = 1;
}

// Entity text parsed into g_entities. The text may be written compactly,
// {"key" "value" "key" "value"}: it is laid out one pair a line first.
inline void SetEntities(const std::string& compact)
{
    std::string text;
    int quoted = 0;
    bool inquote = false;
    for (char ch : compact) {
        if (ch == '"') {
            inquote = !inquote;
            text += ch;
            if (!inquote && ++quoted % 2 == 0)
                text += '\n';
            else if (!inquote)
                text += ' ';
            continue;
        }
        if (inquote) {
            text += ch;
        } else if (ch == '{' || ch == '}') {
            text += ch;
            text += '\n';
            quoted = 0;
        }
    }
    FreeEntities();
    memcpy(g_dentdata, text.c_str(), text.size() + 1);
    g_entdatasize = (int)text.size() + 1;
    ParseEntities();
}

// Builds the stages up to the opaque list, as the run order does.
inline void PrepareTracing()
{
    MakeBackplanes();
    MakeTnodes(&g_dmodels[0]);
    CreateOpaqueNodes();
}

// Loads a level the compile tools wrote (map name `mapname`, without its
// extension) and builds it up to linked patches, as the run order does,
// with the per-texture settings of its entities, on default settings with
// patches of `chop` units. Textures are not read.
inline void LoadLevelPatches(const std::string& mapname, float chop = radsettings_t{}.chop)
{
    FreeTextures();  // BuildWorld forgets them
    BuildWorld();
    g_rad.notextures = true;
    g_rad.chop = chop;
    safe_strncpy(g_Mapname, mapname.c_str(), sizeof g_Mapname);
    kztest::Capture([&] {
        LoadBSPFile((mapname + ".bsp").c_str());
        ParseEntities();
        LoadTextures();
        ReadCustomChopValue();
        ReadCustomSmoothValue();
        ReadTranslucentTextures();
        ReadLightingCone();
        PrepareTracing();
        BuildOpaqueList();
        MakePatches();
        PlacePatches();
        SortAndLinkPatches();
    });
}

}  // namespace worldtest
