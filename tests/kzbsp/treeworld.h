// Test worlds for the tree builder: a rectilinear grid of cells, each with
// its contents and detail level, turned into the surface chain kzcsg would
// write for it (every face between cells of different contents, written
// once facing each way with the contents in front of it).
#pragma once
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp.h"
#include "entities.h"
#include "filelib.h"
#include "messages.h"
#include "testutil.h"

namespace treeworld {

// Map plane of the given axis and coordinate; the even plane faces +axis.
inline int AxialPlane(int axis, double dist)
{
    for (int i = 0; i < g_numplanes; i += 2)
        if (g_mapplanes[i].type == axis && g_mapplanes[i].dist == dist)
            return i;
    const int n = g_numplanes;
    plane_t p = {};
    p.normal[axis] = 1;
    p.dist = dist;
    p.origin[axis] = dist;
    p.type = axis;
    g_mapplanes[n] = p;
    plane_t q = p;
    q.normal[axis] = -1;
    q.dist = -dist;
    g_mapplanes[n + 1] = q;
    g_numplanes = n + 2;
    return n;
}

// Any plane through a point with a unit normal; returns the plane facing
// the given way (its partner is planenum ^ 1).
inline int NewPlane(const double normal[3], double dist)
{
    const int n = g_numplanes;
    plane_t p = {};
    VectorCopy(normal, p.normal);
    p.dist = dist;
    int axis = 0;
    for (int k = 1; k < 3; k++)
        if (std::fabs(normal[k]) > std::fabs(normal[axis]))
            axis = k;
    p.type = 3 + axis;
    for (int k = 0; k < 3; k++)
        if (std::fabs(normal[k]) == 1)
            p.type = k;
    plane_t q = p;
    VectorNegate(p.normal, q.normal);
    q.dist = -dist;
    if (p.normal[axis] >= 0) {
        g_mapplanes[n] = p;
        g_mapplanes[n + 1] = q;
        g_numplanes = n + 2;
        return n;
    }
    g_mapplanes[n] = q;
    g_mapplanes[n + 1] = p;
    g_numplanes = n + 2;
    return n + 1;
}

struct Grid {
    std::vector<double> coords[3];  // cell boundaries per axis
    std::vector<int> contents;      // per cell; CONTENTS_EMPTY where nothing is set
    std::vector<int> detail;        // per cell

    Grid(std::vector<double> xs, std::vector<double> ys, std::vector<double> zs)
    {
        coords[0] = std::move(xs);
        coords[1] = std::move(ys);
        coords[2] = std::move(zs);
        contents.assign(size_t(n(0) * n(1) * n(2)), CONTENTS_EMPTY);
        detail.assign(contents.size(), 0);
    }
    int n(int axis) const { return (int)coords[axis].size() - 1; }
    int index(int i, int j, int k) const { return (k * n(1) + j) * n(0) + i; }
    // Contents of a cell; outside the grid is the void (EMPTY).
    int at(int i, int j, int k) const
    {
        if (i < 0 || j < 0 || k < 0 || i >= n(0) || j >= n(1) || k >= n(2))
            return CONTENTS_EMPTY;
        return contents[(size_t)index(i, j, k)];
    }
    int detailat(int i, int j, int k) const
    {
        if (i < 0 || j < 0 || k < 0 || i >= n(0) || j >= n(1) || k >= n(2))
            return 0;
        return detail[(size_t)index(i, j, k)];
    }
    // Sets every cell whose centre lies in the box.
    void fill(const double mins[3], const double maxs[3], int c, int level = 0)
    {
        for (int k = 0; k < n(2); k++)
            for (int j = 0; j < n(1); j++)
                for (int i = 0; i < n(0); i++) {
                    const double centre[3] = {(coords[0][i] + coords[0][i + 1]) / 2,
                                              (coords[1][j] + coords[1][j + 1]) / 2,
                                              (coords[2][k] + coords[2][k + 1]) / 2};
                    bool in = true;
                    for (int a = 0; a < 3; a++)
                        if (centre[a] < mins[a] || centre[a] > maxs[a])
                            in = false;
                    if (in) {
                        contents[(size_t)index(i, j, k)] = c;
                        detail[(size_t)index(i, j, k)] = level;
                    }
                }
    }
};

inline face_t* MakeQuad(int planenum, int contents, int detaillevel, const double pts[4][3])
{
    face_t* f = AllocFace();
    f->planenum = planenum;
    f->texinfo_index = -1;
    f->contents = contents;
    f->detaillevel = detaillevel;
    f->face_kind = face_normal;
    f->numpoints = 4;
    for (int i = 0; i < 4; i++)
        VectorCopy(pts[i], f->pts[i]);
    // Order the points so the polygon's own plane faces like planenum.
    double a[3], b[3], n[3];
    VectorSubtract(f->pts[0], f->pts[1], a);
    VectorSubtract(f->pts[2], f->pts[1], b);
    CrossProduct(a, b, n);
    if (DotProduct(n, g_mapplanes[planenum].normal) < 0)
        for (int i = 0; i < 2; i++)
            for (int k = 0; k < 3; k++)
                std::swap(f->pts[i][k], f->pts[3 - i][k]);
    return f;
}

// Groups faces into surfaces, one per plane pair, the way the face-file
// reader does, and returns the chain.
inline surfchain_t* ChainFromFaces(const std::vector<face_t*>& faces)
{
    surfchain_t* chain = new surfchain_t();
    VectorFill(chain->mins, 99999);
    VectorFill(chain->maxs, -99999);
    chain->surfaces = nullptr;
    std::vector<surface_t*> byplane((size_t)g_numplanes / 2 + 1, nullptr);
    for (face_t* f : faces) {
        const int pair = f->planenum >> 1;
        surface_t*& s = byplane[(size_t)pair];
        if (!s) {
            s = AllocSurface();
            s->planenum = pair * 2;
            VectorFill(s->mins, 99999);
            VectorFill(s->maxs, -99999);
            s->detaillevel = -1;
        }
        f->next = s->faces;
        s->faces = f;
        if (s->detaillevel == -1 || f->detaillevel < s->detaillevel)
            s->detaillevel = f->detaillevel;
        AddFaceToBounds(f, s->mins, s->maxs);
    }
    for (surface_t* s : byplane) {
        if (!s)
            continue;
        s->next = chain->surfaces;
        chain->surfaces = s;
        for (int k = 0; k < 3; k++) {
            if (s->mins[k] < chain->mins[k])
                chain->mins[k] = s->mins[k];
            if (s->maxs[k] > chain->maxs[k])
                chain->maxs[k] = s->maxs[k];
        }
    }
    return chain;
}

// Every face between two cells (or a cell and the void) of different contents.
inline std::vector<face_t*> GridFaces(const Grid& g)
{
    std::vector<face_t*> faces;
    for (int axis = 0; axis < 3; axis++) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        for (int c = 0; c <= g.n(axis); c++) {
            const int plane = AxialPlane(axis, g.coords[axis][c]);
            for (int b = 0; b < g.n(v); b++)
                for (int a = 0; a < g.n(u); a++) {
                    int lo[3], hi[3];
                    lo[axis] = c - 1;
                    hi[axis] = c;
                    lo[u] = hi[u] = a;
                    lo[v] = hi[v] = b;
                    const int clo = g.at(lo[0], lo[1], lo[2]);
                    const int chi = g.at(hi[0], hi[1], hi[2]);
                    if (clo == chi)
                        continue;
                    double pts[4][3];
                    const double ua[2] = {g.coords[u][a], g.coords[u][a + 1]};
                    const double vb[2] = {g.coords[v][b], g.coords[v][b + 1]};
                    const int corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
                    for (int p = 0; p < 4; p++) {
                        pts[p][axis] = g.coords[axis][c];
                        pts[p][u] = ua[corner[p][0]];
                        pts[p][v] = vb[corner[p][1]];
                    }
                    // Facing +axis (into the high cell): front contents are the high cell's.
                    const int dlo = g.detailat(lo[0], lo[1], lo[2]);
                    const int dhi = g.detailat(hi[0], hi[1], hi[2]);
                    const int level = clo == CONTENTS_EMPTY ? dhi : (chi == CONTENTS_EMPTY ? dlo : std::min(dlo, dhi));
                    faces.push_back(MakeQuad(plane, chi, level, pts));
                    faces.push_back(MakeQuad(plane | 1, clo, level, pts));
                }
        }
    }
    return faces;
}

inline surfchain_t* GridChain(const Grid& g)
{
    return ChainFromFaces(GridFaces(g));
}

// Frees a built tree: nodes, their faces and leaf face lists. Portals must
// have been freed.
inline void FreeTree(node_t* root)
{
    std::vector<node_t*> stack;
    if (root)
        stack.push_back(root);
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        if (n->planenum != -1) {
            for (int i = 0; i < 2; i++)
                if (n->children[i])
                    stack.push_back(n->children[i]);
        }
        face_t* next;
        for (face_t* f = n->faces; f; f = next) {
            next = f->next;
            FreeFace(f);
        }
        std::free(n->bounding_faces);
        FreeNode(n);
    }
}

// Resets the plane table and the entity table.
inline void ResetWorld()
{
    g_numplanes = 0;
    for (int i = 0; i < g_numentities; i++) {
        while (g_entities[i].epairs) {
            keyvalue_t* e = g_entities[i].epairs;
            DeleteKey(&g_entities[i], e->key);
        }
    }
    g_numentities = 0;
    g_nummodels = 1;
    CurrentHull().hullnum = 0;
    g_maxnode_size = DEFAULT_MAXNODE_SIZE;
}

inline void AddEntity(const char* classname, const char* origin)
{
    entity_t* e = &g_entities[g_numentities++];
    SetKeyValue(e, "classname", classname);
    if (origin)
        SetKeyValue(e, "origin", origin);
}

// Fixture for tests that build trees of grid worlds: resets the world and
// the tree settings, names the portal, point and line files inside a
// scratch folder, and frees every tree and chain it built.
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzThrowOnExit();
        ResetWorld();
        g_verbose = false;
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        g_viewportal = false;
        g_bLeaked = false;
        g_bLeakOnly = false;
        g_nohull2 = false;
        snprintf(g_Mapname, sizeof(g_Mapname), "%s/map", dir.path().c_str());
        safe_strncpy(g_portfilename, (std::string(g_Mapname) + ".prt").c_str(), sizeof(g_portfilename));
        safe_strncpy(g_pointfilename, (std::string(g_Mapname) + ".pts").c_str(), sizeof(g_pointfilename));
        safe_strncpy(g_linefilename, (std::string(g_Mapname) + ".lin").c_str(), sizeof(g_linefilename));
    }
    void TearDown() override
    {
        for (node_t* t : trees) {
            FreePortals(t);
            FreeTree(t);
        }
        for (surfchain_t* c : chains)
            delete c;
        ResetWorld();
        g_viewportal = false;
        g_bLeaked = false;
        g_bLeakOnly = false;
    }
    // Builds the tree of a grid world (with an optional detail brush).
    node_t* Build(const Grid& g, brush_t* detail = nullptr)
    {
        surfchain_t* chain = GridChain(g);
        chains.push_back(chain);
        node_t* t = SolidBSP(chain, detail, false);
        trees.push_back(t);
        return t;
    }

    kztest::TempDir dir;
    std::vector<node_t*> trees;
    std::vector<surfchain_t*> chains;
};

}  // namespace treeworld
