// Records of the brink smoothing of clip hulls: the expanded clip tree, the
// cell complex of its leaves and the brink of every finite edge.
#pragma once
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "bsp.h"

struct btreepoint_s;
struct btreeedge_s;
struct btreeface_s;
struct btreeleaf_s;
struct bclipnode_s;
struct bbrink_t;

struct btreeedge_r {
    btreeedge_s* e;
    bool side;  // in a point: which end of the edge the point is; in a face: 1 = runs from the second end to the first
};
struct btreeface_r {
    btreeface_s* f;
    bool side;  // which of the face's two cells the holder is
};

struct btreepoint_s {
    double v[3];
    bool infinite;
    std::vector<btreeedge_r> edges;
    bool tmp_tested;
    double tmp_dist;
    int tmp_side;  // 0 front, 1 back, 2 on, -2 crossing
};

struct btreeedge_s {
    btreepoint_s* points[2];  // first and second end
    bool infinite;
    std::vector<btreeface_r> faces;
    bbrink_t* brink;  // finite edges only, owned
    bool tmp_tested;
    int tmp_side;
    bool tmp_onleaf[2];
};

struct btreeface_s {
    std::vector<btreeedge_r> edges;
    bool infinite;
    btreeleaf_s* leafs[2];
    const plane_t* plane;  // finite faces
    int planenum;
    bool front_cell_side;  // the side whose cell lies in front of the plane
    bool tmp_tested;
    int tmp_side;
};

struct btreeleaf_s {
    std::vector<btreeface_r> faces;
    bool infinite;
    bclipnode_s* clipnode;  // null for the outside cell
};

enum bbrinklevel_e {
    BrinkNone = 0,
    BrinkFloorBlocking = 1,
    BrinkFloor = 2,
    BrinkWallBlocking = 3,
    BrinkWall = 4,
    BrinkAny = 5,
};

struct bpartition_s {
    int planenum;
    bool empty_side;  // child of the written clipnode that becomes empty
    int content;      // always CONTENTS_EMPTY
    bbrinklevel_e level;
    bpartition_s* next;
};

struct bclipnode_s {
    bool isleaf;
    int planenum;
    const plane_t* plane;
    bclipnode_s* children[2];
    int content;
    bpartition_s* partitions;
    btreeleaf_s* treeleaf;
};

struct bbrinknode_t {
    bool isleaf;
    int planenum;
    const plane_t* plane;
    int children[2];
    int content;
    bclipnode_s* clipnode;
};

struct bbrink_t {
    double start[3], stop[3];
    double direction[3];
    int numnodes;
    std::vector<bbrinknode_t> nodes;
    btreeedge_s* edge;
};

struct bbrinkinfo_s {
    int numclipnodes;
    bclipnode_s* clipnodes;  // root first
    int numobjects;
    btreeleaf_s* leaf_outside;
    int brink_count;
    bbrink_t** brinks;
    int maxdepth;  // depth of the expanded tree
};

// One allocation of the brink stage; throws std::bad_alloc when the test
// budget is used up.
inline void BrinkCountAllocation()
{
    if (g_brink_alloc_budget >= 0) {
        if (g_brink_alloc_budget == 0)
            throw std::bad_alloc();
        g_brink_alloc_budget--;
    }
}

// Reports a broken cell complex once and ends the run (assume message 0).
// Inside a BrinkErrorScope the report's text is kept there instead, for
// PrintOnce when the work item's messages are printed in order.
[[noreturn]] void BrinkInternalError(const char* text);

class BrinkErrorScope {
public:
    explicit BrinkErrorScope(std::string* text);
    ~BrinkErrorScope();
    BrinkErrorScope(const BrinkErrorScope&) = delete;
    BrinkErrorScope& operator=(const BrinkErrorScope&) = delete;

private:
    std::string* m_previous;
};

// Cell complex primitives.
btreepoint_s* AllocTreepoint(int& numobjects, bool infinite);
btreeedge_s* AllocTreeedge(int& numobjects, bool infinite);
btreeface_s* AllocTreeface(int& numobjects, bool infinite);
btreeleaf_s* AllocTreeleaf(int& numobjects, bool infinite);
void AttachPointToEdge(btreeedge_s* edge, btreepoint_s* point, bool side);
void AttachEdgeToFace(btreeface_s* face, btreeedge_s* edge, bool side);
void AttachFaceToLeaf(btreeleaf_s* leaf, btreeface_s* face, bool side);
btreepoint_s* GetPointFromEdge(const btreeedge_s* edge, bool side);
btreeleaf_s* GetLeafFromFace(const btreeface_s* face, bool side);
void RemovePointFromEdge(btreeedge_s* edge, bool side);
void RemoveEdgeFromFace(btreeface_s* face, btreeedge_s* edge);
void RemoveFaceFromLeaf(btreeleaf_s* leaf, btreeface_s* face, bool side);
void DeletePoint(int& numobjects, btreepoint_s* point);
void DeleteEdge(int& numobjects, btreeedge_s* edge);
void DeleteFace(int& numobjects, btreeface_s* face);
void DeleteLeaf(int& numobjects, btreeleaf_s* leaf);

btreeleaf_s* BuildBaseCell(int& numobjects, bclipnode_s* clipnode, double range, btreeleaf_s* leaf_outside);
void SplitTreeLeaf(int& numobjects, btreeleaf_s* leaf, const plane_t* plane, int planenum, double epsilon,
                   btreeleaf_s*& front, btreeleaf_s*& back, bclipnode_s* frontclipnode, bclipnode_s* backclipnode);

// Brink trees.
bbrink_t* CreateBrink(const double start[3], const double stop[3]);
bbrink_t* CopyBrink(const bbrink_t* b);
void DeleteBrink(bbrink_t* b);
void BrinkSplitClipnode(bbrink_t* b, const plane_t* plane, int planenum, bclipnode_s* prev, bclipnode_s* n0,
                        bclipnode_s* n1);
void BrinkReplaceClipnode(bbrink_t* b, bclipnode_s* prev, bclipnode_s* n);
void PrintBrink(const bbrink_t* b);

// Whole-tree steps.
// The clipnodes' planes are planes[0 .. numplanes-1] (null: g_mapplanes
// and g_numplanes).
void ExpandClipnodes(bbrinkinfo_s* info, const dclipnode_t* clipnodes, int numclipnodes, int headnode,
                     const plane_t* planes = nullptr, int numplanes = 0);
void BuildTreeCells(bbrinkinfo_s* info);
void CollectBrinks(bbrinkinfo_s* info);
void DeleteTreeCells(bbrinkinfo_s* info);
void DeleteClipnodes(bbrinkinfo_s* info);

// Analysis (brink.cpp).
// plane: the plane numbered planenum.
bool AddPartition(bclipnode_s* clipnode, int planenum, const plane_t* plane, bool empty_side, int content,
                  bbrinklevel_e level);
void AnalyzeBrinks(bbrinkinfo_s* info);
void SortPartitions(bbrinkinfo_s* info);
