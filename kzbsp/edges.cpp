// Level-file vertices and edges of the faces of one model: points shared
// through a spatial hash with snapping, edges shared with at most one other
// face that walks them the other way.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bsp.h"
#include "messages.h"

#define HASH_NUMSLOTS 64
#define HASH_MIN (-8000.0)
#define HASH_SCALE 0.004
#define VERTEX_SNAP_EPSILON 0.001   // coordinates this close to an integer become it
#define VERTEX_BORDER 0.04          // units from a cell border that also search the neighbour
#define VERTEX_EQUAL_EPSILON 0.02   // points closer than this on every axis are one vertex

struct hashvert_t {
    hashvert_t* next;
    double point[3];
    int num;
};

static hashvert_t* hashverts[HASH_NUMSLOTS * HASH_NUMSLOTS];
static hashvert_t hvertex[MAX_MAP_VERTS];
static int hvert_p = 0;

// First and second face of every edge of the level.
static face_t* edgefaces[MAX_MAP_EDGES][2];
static int firstmodeledge = 1;
// Edges of the current model by their (first, second) vertex pair, in
// increasing edge order, so the search for a reversed edge sees them in the
// order of the table.
static std::unordered_map<uint32_t, std::vector<int>> s_edgesByVerts;

static uint32_t EdgeKey(int a, int b)
{
    return ((uint32_t)a << 16) | (uint32_t)b;
}

void MakeFaceEdges()
{
    std::memset(hashverts, 0, sizeof(hashverts));
    hvert_p = 0;
    firstmodeledge = g_numedges;
    s_edgesByVerts.clear();
}

void FreeEdgeTables()
{
    s_edgesByVerts.clear();
    std::memset(hashverts, 0, sizeof(hashverts));
    hvert_p = 0;
    std::memset(edgefaces, 0, sizeof(edgefaces));
}

// Hash slot of one coordinate: the cell modulo 64 (non-negative) and the
// fraction within the cell. Done in double so any finite value is safe.
static int HashSlot(double v, double& fraction)
{
    double d = (v - HASH_MIN) * HASH_SCALE;
    double cell = std::floor(d);
    fraction = d - cell;
    double slot = std::fmod(cell, (double)HASH_NUMSLOTS);
    if (slot < 0)
        slot += HASH_NUMSLOTS;
    int s = (int)slot;
    if (s < 0 || s >= HASH_NUMSLOTS)  // only for values beyond double precision
        s = 0;
    return s;
}

// The point's own bucket and the neighbour buckets within `border` units of
// a cell border, in the order x offset -1, 0, +1 outer and y offset -1, 0, +1
// inner. Returns the count; own gets the point's own bucket.
int HashVec(const double point[3], double border, int buckets[4], int& own)
{
    double fx, fy;
    int sx = HashSlot(point[0], fx);
    int sy = HashSlot(point[1], fy);
    const double edge = border * HASH_SCALE;
    int nx = 0, ny = 0;
    int xlist[3], ylist[3];
    // Offsets -1, 0, +1 in order, each present when it applies.
    if (fx <= edge)
        xlist[nx++] = -1;
    xlist[nx++] = 0;
    if (fx >= 1 - edge)
        xlist[nx++] = 1;
    if (fy <= edge)
        ylist[ny++] = -1;
    ylist[ny++] = 0;
    if (fy >= 1 - edge)
        ylist[ny++] = 1;
    if (nx * ny > 4)
        Error("HashVec: internal error.");
    int count = 0;
    for (int i = 0; i < nx; i++) {
        int x = (sx + xlist[i] + HASH_NUMSLOTS) % HASH_NUMSLOTS;
        for (int j = 0; j < ny; j++) {
            int y = (sy + ylist[j] + HASH_NUMSLOTS) % HASH_NUMSLOTS;
            buckets[count++] = y + HASH_NUMSLOTS * x;
        }
    }
    own = sy + HASH_NUMSLOTS * sx;
    return count;
}

int GetVertex(const double in[3], int planenum)
{
    (void)planenum;
    double vert[3];
    for (int i = 0; i < 3; i++) {
        double r = std::floor(in[i] + 0.5);
        vert[i] = std::fabs(in[i] - r) < VERTEX_SNAP_EPSILON ? r : in[i];
    }

    int buckets[4], own;
    int n = HashVec(vert, VERTEX_BORDER, buckets, own);
    for (int b = 0; b < n; b++) {
        for (hashvert_t* hv = hashverts[buckets[b]]; hv; hv = hv->next) {
            if (std::fabs(hv->point[0] - vert[0]) < VERTEX_EQUAL_EPSILON &&
                std::fabs(hv->point[1] - vert[1]) < VERTEX_EQUAL_EPSILON &&
                std::fabs(hv->point[2] - vert[2]) < VERTEX_EQUAL_EPSILON)
                return hv->num;
        }
    }

    kzassume(g_numvertexes < MAX_MAP_VERTS, assume_MAX_MAP_VERTS);
    kzassume(hvert_p < MAX_MAP_VERTS, assume_MAX_MAP_VERTS);
    hashvert_t* hv = &hvertex[hvert_p++];
    VectorCopy(vert, hv->point);
    hv->num = g_numvertexes;
    hv->next = hashverts[own];
    hashverts[own] = hv;
    for (int i = 0; i < 3; i++)
        g_dvertexes[g_numvertexes].point[i] = (float)vert[i];
    return g_numvertexes++;
}

int GetEdge(const double p1[3], const double p2[3], face_t* f)
{
    const int v1 = GetVertex(p1, f->planenum);
    const int v2 = GetVertex(p2, f->planenum);

    auto it = s_edgesByVerts.find(EdgeKey(v2, v1));
    if (it != s_edgesByVerts.end()) {
        for (int e : it->second) {
            face_t* first = edgefaces[e][0];
            if (edgefaces[e][1] == nullptr && first->contents == f->contents &&
                first->planenum != (f->planenum ^ 1)) {
                edgefaces[e][1] = f;
                return -e;
            }
        }
    }

    kzassume(g_numedges < MAX_MAP_EDGES, assume_MAX_MAP_EDGES);
    const int e = g_numedges++;
    g_dedges[e].v[0] = (uint16_t)v1;
    g_dedges[e].v[1] = (uint16_t)v2;
    edgefaces[e][0] = f;
    edgefaces[e][1] = nullptr;
    s_edgesByVerts[EdgeKey(v1, v2)].push_back(e);
    return e;
}

void OutputEdges_face(face_t* f)
{
    if (FaceIsNeverDrawn(f) || f->texinfo_index == -1 || f->referenced == 0)
        return;
    if (f->numpoints <= 0)
        return;
    std::free(f->output_edges);
    f->output_edges = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)f->numpoints));
    kzassume(f->output_edges != nullptr, assume_NoMemory);
    for (int i = 0; i < f->numpoints; i++)
        f->output_edges[i] = GetEdge(f->pts[i], f->pts[(i + 1) % f->numpoints], f);
}

static int LowestAbove(int a, int b)
{
    if (a == -1)
        return b;
    if (b == -1)
        return a;
    return a < b ? a : b;
}

int OutputEdges_r(node_t* node, int detaillevel)
{
    if (node->planenum == -1)
        return -1;
    int next = -1;
    for (face_t* f = node->faces; f; f = f->next) {
        if (f->detaillevel > detaillevel)
            next = LowestAbove(next, f->detaillevel);
        else if (f->detaillevel == detaillevel)
            OutputEdges_face(f);
    }
    next = LowestAbove(next, OutputEdges_r(node->children[0], detaillevel));
    next = LowestAbove(next, OutputEdges_r(node->children[1], detaillevel));
    return next;
}
