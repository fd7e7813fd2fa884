// BSP tree building: plane choice, detail levels, portal leaves and their
// contents, and the split of a node's surfaces, brushes and portals.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "assume.h"
#include "bsp.h"
#include "bsptree.h"
#include "entities.h"
#include "itemmessages.h"
#include "messages.h"


// Turns the surfaces of one hull's model into a BSP tree. SolidBSP makes the head node, and
// BuildBspTree_r then picks a plane for a node, cuts its surfaces, brushes and portals between two
// children, and recurses until no usable face is left. Plane choice tests candidates against a
// temporary box tree of the node's faces, which settles whole groups at once. Structural faces
// (detail level 0) are used up first; the node where they run out becomes a portal leaf and takes
// its contents from them, and detail splits go on below it. Surfaces and brushes are handed down,
// not shared, and leaves free them.
#define MAX_LEAF_FACES 16384
#define SURFACETREE_MIN_FACES 20

// ---------------------------------------------------------------------------
// Contents ranks
// ---------------------------------------------------------------------------

int RankForContents(int contents)
{
    // The rank is a priority: MakePortalLeaf gives a leaf the highest rank among its structural
    // faces, so water (1) meeting solid (12) makes the leaf solid. ContentsForRank must stay the
    // exact inverse for 0 to 12. Contents without a case here, such as CONTENTS_HINT, end the run,
    // so they have to be replaced before the call.
    switch (contents) {
    case CONTENTS_EMPTY: return 0;
    case CONTENTS_WATER: return 1;
    case CONTENTS_TRANSLUCENT: return 2;
    case CONTENTS_CURRENT_0: return 3;
    case CONTENTS_CURRENT_90: return 4;
    case CONTENTS_CURRENT_180: return 5;
    case CONTENTS_CURRENT_270: return 6;
    case CONTENTS_CURRENT_UP: return 7;
    case CONTENTS_CURRENT_DOWN: return 8;
    case CONTENTS_SLIME: return 9;
    case CONTENTS_LAVA: return 10;
    case CONTENTS_SKY: return 11;
    case CONTENTS_SOLID: return 12;
    default: Error("RankForContents: bad contents %i", contents);
    }
}

int ContentsForRank(int rank)
{
    switch (rank) {
    // MakePortalLeaf starts from -1, so a leaf bounded by no structural face comes out empty.
    case -1: return CONTENTS_EMPTY;
    case 0: return CONTENTS_EMPTY;
    case 1: return CONTENTS_WATER;
    case 2: return CONTENTS_TRANSLUCENT;
    case 3: return CONTENTS_CURRENT_0;
    case 4: return CONTENTS_CURRENT_90;
    case 5: return CONTENTS_CURRENT_180;
    case 6: return CONTENTS_CURRENT_270;
    case 7: return CONTENTS_CURRENT_UP;
    case 8: return CONTENTS_CURRENT_DOWN;
    case 9: return CONTENTS_SLIME;
    case 10: return CONTENTS_LAVA;
    case 11: return CONTENTS_SKY;
    case 12: return CONTENTS_SOLID;
    default: Error("ContentsForRank: bad rank %i", rank);
    }
}

// ---------------------------------------------------------------------------
// Face side tests
// ---------------------------------------------------------------------------

static inline double PlaneDistance(const plane_t* plane, const double p[3])
{
    // For axial planes the type doubles as the index of the axis. The short form equals the dot
    // product for a normal of +1 on that axis.
    if (plane->type < PLANE_ANYX)
        return p[plane->type] - plane->dist;
    return DotProduct(p, plane->normal) - plane->dist;
}

// Returns 0 for front, 1 for back and 2 for a face the plane cuts. When epsilonsplit is given, it
// is also raised for a face whose extreme points come close to the plane, which
// ChoosePlaneFromList penalises heavily.
int FaceSide(const face_t* in, const plane_t* split, int* epsilonsplit)
{
    if (in->numpoints <= 0) {
        if (epsilonsplit)
            ++*epsilonsplit;
        return 1;
    }
    // Both extremes start at 0 and not at the first point, so lo stays at or below 0 and hi at or
    // above it. A face wholly in front by 5 to 9 units gives lo 0 and hi 9, which is enough to
    // classify it.
    double lo = 0, hi = 0;
    for (int i = 0; i < in->numpoints; i++) {
        double d = PlaneDistance(split, in->pts[i]);
        if (d < lo)
            lo = d;
        if (d > hi)
            hi = d;
    }
    // This test comes first, so a face lying in the plane (lo and hi both about 0) counts as back.
    // Callers that want such faces treated apart must filter them by plane number beforehand.
    if (hi <= ON_EPSILON) {
        if (epsilonsplit && (hi > 0.002 || lo > -0.2))
            ++*epsilonsplit;
        return 1;
    }
    // Here hi is already beyond ON_EPSILON, so a low point beyond it on the other side means a
    // real cut. It is counted as near when one of the two parts reaches less than 0.2 from the
    // plane, because that part would be a sliver.
    if (lo < -ON_EPSILON) {
        if (epsilonsplit && (hi < 0.2 || lo > -0.2))
            ++*epsilonsplit;
        return 2;
    }
    if (epsilonsplit && (lo < -0.002 || hi < 0.2))
        ++*epsilonsplit;
    return 0;
}

// ---------------------------------------------------------------------------
// Surface tree
// ---------------------------------------------------------------------------

struct surfacetreenode_t {
    // Counts the faces held here and in both children, so a node whose box clears the plane can be
    // settled without visiting its children.
    int32_t size;                 // faces in the subtree
    int32_t discardable_size;     // of those, SOLIDHINT faces
    double mins[3], maxs[3];
    bool isleaf;
    surfacetreenode_t* children[2];  // upper, lower
    std::vector<face_t*> faces;   // leaf: all its faces; inner node: the faces spanning the split
    int32_t spanning_discardable;
};

// A face of a surface tree being built, with its bounds (from 144000 /
// -144000, as the node bounds start), kept in one array so the levels of
// the build read the bounds and not the face records.
struct boxedface_t {
    face_t* face;
    double mins[3], maxs[3];
    bool discardable;
};

static std::vector<face_t*> FacesOf(const std::vector<boxedface_t>& items)
{
    std::vector<face_t*> faces;
    faces.reserve(items.size());
    for (const boxedface_t& b : items)
        faces.push_back(b.face);
    return faces;
}

// Builds the subtree of every pending node; an explicit stack keeps the depth
// of the tree off the call stack.
static void BuildSurfaceTree_r(surfacetreenode_t* root, std::vector<boxedface_t>&& rootfaces)
{
    struct pending_t {
        surfacetreenode_t* node;
        std::vector<boxedface_t> faces;
    };
    std::vector<pending_t> stack;
    stack.push_back({root, std::move(rootfaces)});
    while (!stack.empty()) {
        pending_t pending = std::move(stack.back());
        stack.pop_back();
        surfacetreenode_t* node = pending.node;
        std::vector<boxedface_t>& faces = pending.faces;
        node->size = (int32_t)faces.size();
        node->discardable_size = 0;
        VectorFill(node->mins, 144000);
        VectorFill(node->maxs, -144000);
        for (const boxedface_t& b : faces) {
            if (b.discardable)
                node->discardable_size++;
            for (int k = 0; k < 3; k++) {
                if (b.mins[k] < node->mins[k])
                    node->mins[k] = b.mins[k];
                if (b.maxs[k] > node->maxs[k])
                    node->maxs[k] = b.maxs[k];
            }
        }
        node->isleaf = true;
        node->children[0] = node->children[1] = nullptr;
        node->spanning_discardable = 0;

        int bestaxis = -1;
        double bestdelta = 0;
        for (int k = 0; k < 3; k++) {
            double delta = node->maxs[k] - node->mins[k];
            // An axis replaces the current best only when it is longer by more than ON_EPSILON, so
            // near-equal extents keep the earlier axis. If no extent exceeds ON_EPSILON, bestaxis
            // stays -1 and the node becomes a leaf; that also covers a node without faces, whose
            // bounds are still inverted.
            if (delta > bestdelta + ON_EPSILON) {
                bestaxis = k;
                bestdelta = delta;
            }
        }
        if (node->size <= 5 || bestaxis == -1) {
            node->faces = FacesOf(faces);
            continue;
        }

        const double dmin = node->mins[bestaxis];
        const double dmax = node->maxs[bestaxis];
        const double q1 = (3 * dmin + dmax) / 4;
        const double q3 = (dmin + 3 * dmax) / 4;
        const double centre = (dmin + dmax) / 2;
        std::vector<boxedface_t> spanning, upper, lower;
        for (const boxedface_t& b : faces) {
            const double lo = b.mins[bestaxis], hi = b.maxs[bestaxis];
            // Faces are sorted by the quarter points. On an axis from 0 to 100, q1 is 25 and q3 is
            // 75: a face from 10 to 90 spans and stays at this node, 30 to 60 goes lower by its
            // midpoint 45, 30 to 90 goes upper and 10 to 60 goes lower. The children may overlap,
            // which does no harm because each one computes its box from its own faces.
            if (lo < q1 + ON_EPSILON && hi > q3 - ON_EPSILON)
                spanning.push_back(b);
            else if (lo >= q1 && hi <= q3) {
                if ((lo + hi) / 2 > centre)
                    upper.push_back(b);
                else
                    lower.push_back(b);
            } else if (lo >= q1)
                upper.push_back(b);
            else
                lower.push_back(b);
        }
        // If one child took the whole list, its box and its division would be the same again and
        // the build would not end. The node is kept as a leaf instead, however many faces it has.
        if ((int32_t)upper.size() == node->size || (int32_t)lower.size() == node->size) {
            ItemWarning("BuildSurfaceTree_r: didn't split node with bound (%f,%f,%f)-(%f,%f,%f)", node->mins[0],
                    node->mins[1], node->mins[2], node->maxs[0], node->maxs[1], node->maxs[2]);
            node->faces = FacesOf(faces);
            continue;
        }
        node->isleaf = false;
        for (const boxedface_t& b : spanning)
            if (b.discardable)
                node->spanning_discardable++;
        node->faces = FacesOf(spanning);
        // Children are made even when a list is empty, as when the faces all span. An empty child
        // becomes a leaf of size 0, which the test skips.
        node->children[0] = new surfacetreenode_t();
        node->children[1] = new surfacetreenode_t();
        faces.clear();
        faces.shrink_to_fit();
        stack.push_back({node->children[1], std::move(lower)});
        stack.push_back({node->children[0], std::move(upper)});
    }
}

// Gathers the faces of the surfaces not yet used as a split. The tree holds pointers to the faces
// and copies of their bounds, so it must be deleted before the faces are cut, merged or freed. The
// caller releases it with DeleteSurfaceTree.
surfacetree_t* BuildSurfaceTree(surface_t* surfaces, double epsilon)
{
    surfacetree_t* tree = new surfacetree_t();
    tree->epsilon = epsilon;
    tree->result = new std::vector<face_t*>();
    tree->allfaces = new std::vector<face_t*>();
    for (surface_t* s = surfaces; s; s = s->next) {
        if (s->split_node)
            continue;
        for (face_t* f = s->faces; f; f = f->next)
            tree->allfaces->push_back(f);
    }
    tree->headnode = nullptr;
    // With fewer than 20 faces no nodes are built, headnode stays null, and the test hands back
    // the full face list for testing one by one.
    tree->dontbuild = tree->allfaces->size() < SURFACETREE_MIN_FACES;
    if (!tree->dontbuild) {
        std::vector<boxedface_t> faces(tree->allfaces->size());
        for (size_t i = 0; i < faces.size(); i++) {
            boxedface_t& b = faces[i];
            const face_t* f = (*tree->allfaces)[i];
            b.face = (*tree->allfaces)[i];
            b.discardable = f->face_kind == face_discardable;
            VectorFill(b.mins, 144000);
            VectorFill(b.maxs, -144000);
            for (int p = 0; p < f->numpoints; p++)
                for (int k = 0; k < 3; k++) {
                    if (f->pts[p][k] < b.mins[k])
                        b.mins[k] = f->pts[p][k];
                    if (f->pts[p][k] > b.maxs[k])
                        b.maxs[k] = f->pts[p][k];
                }
        }
        tree->headnode = new surfacetreenode_t();
        BuildSurfaceTree_r(tree->headnode, std::move(faces));
    }
    return tree;
}

// The faces of the tree that need a test against plane into result, and the
// counts of those its boxes settle; reads the tree only, so threads may
// test one tree at once.
static void TestSurfaceTreeInto(const surfacetree_t* tree, const plane_t* plane, std::vector<face_t*>& result,
                                int32_t& frontcount, int32_t& backcount)
{
    frontcount = 0;
    backcount = 0;
    result.clear();
    if (tree->dontbuild) {
        result = *tree->allfaces;
        return;
    }
    std::vector<const surfacetreenode_t*> stack;
    stack.push_back(tree->headnode);
    while (!stack.empty()) {
        const surfacetreenode_t* node = stack.back();
        stack.pop_back();
        // An empty node still has its inverted start bounds, from which no meaningful distance can
        // be computed.
        if (node->size == 0)
            continue;
        // dmin and dmax become the least and greatest distance of the box from the plane, taking
        // for each axis the corner that the sign of the normal points to. With normal (1,0,0),
        // dist 10 and a box from x 20 to 30 they are 10 and 20, so the box is in front. With
        // normal (-1,0,0) and dist -10 they are -20 and -10, so it is behind.
        double dmin = -plane->dist, dmax = -plane->dist;
        for (int k = 0; k < 3; k++) {
            if (plane->normal[k] >= 0) {
                dmin += plane->normal[k] * node->mins[k];
                dmax += plane->normal[k] * node->maxs[k];
            } else {
                dmin += plane->normal[k] * node->maxs[k];
                dmax += plane->normal[k] * node->mins[k];
            }
        }
        if (dmin > tree->epsilon) {
            // SOLIDHINT faces are left out of the settled counts, but they do appear in result.
            // Callers have to skip them there to keep the totals consistent.
            frontcount += node->size - node->discardable_size;
        } else if (dmax < -tree->epsilon) {
            backcount += node->size - node->discardable_size;
        } else {
            // An undecided box adds its own faces, which for an inner node are the spanning ones,
            // and then looks into the children, whose smaller boxes may still be settled.
            result.insert(result.end(), node->faces.begin(), node->faces.end());
            if (!node->isleaf) {
                stack.push_back(node->children[1]);
                stack.push_back(node->children[0]);
            }
        }
    }
}

void TestSurfaceTree(surfacetree_t* tree, const plane_t* plane)
{
    TestSurfaceTreeInto(tree, plane, *tree->result, tree->middle_front_count, tree->middle_back_count);
}

void DeleteSurfaceTree(surfacetree_t* tree)
{
    if (!tree)
        return;
    std::vector<surfacetreenode_t*> stack;
    if (tree->headnode)
        stack.push_back(tree->headnode);
    while (!stack.empty()) {
        surfacetreenode_t* node = stack.back();
        stack.pop_back();
        if (node->children[0])
            stack.push_back(node->children[0]);
        if (node->children[1])
            stack.push_back(node->children[1]);
        delete node;
    }
    delete tree->result;
    delete tree->allfaces;
    delete tree;
}

// ---------------------------------------------------------------------------
// Plane choice
// ---------------------------------------------------------------------------

static inline bool SamePlanePair(int a, int b)
{
    // The two facings of a plane are numbered as an even number and the next odd one. Planes 6 and
    // 7 both give 3 and match; 7 and 8 give 3 and 4 and do not.
    return (a >> 1) == (b >> 1);
}

// Candidates of a node whose faces times candidates reach this are tested
// on the hull's helper threads (a few at a time each); the values are
// gathered by candidate and compared in list order, as one thread does.
long long g_shared_choice_work = 2000000;
#define CHOICE_CANDIDATES_PER_ITEM 4

// Runs test(i, result) for every candidate i, on the helper threads when
// the node is large; result is a scratch list of the calling thread.
static void TestCandidates(size_t count, size_t faces, const std::function<void(size_t, std::vector<face_t*>&)>& test)
{
    const int threads = CurrentHull().helperthreads;
    // 100 candidates against 20000 faces make exactly 2000000 and go to the helper threads;
    // anything less runs here in list order. Since test may run on several threads at once, it may
    // write only to candidate i and to the scratch list it is given.
    if (threads <= 1 || (long long)count * (long long)faces < g_shared_choice_work) {
        std::vector<face_t*> result;
        for (size_t i = 0; i < count; i++)
            test(i, result);
        return;
    }
    // The count is rounded up so the last candidates are not lost: 10 candidates make 3 items,
    // covering 0 to 3, 4 to 7, and 8 to 9.
    const int items = (int)((count + CHOICE_CANDIDATES_PER_ITEM - 1) / CHOICE_CANDIDATES_PER_ITEM);
    RunOnHelperThreads(items, threads, [&test, count](int item) {
        std::vector<face_t*> result;
        const size_t first = (size_t)item * CHOICE_CANDIDATES_PER_ITEM;
        for (size_t i = first; i < first + CHOICE_CANDIDATES_PER_ITEM && i < count; i++)
            test(i, result);
    });
}

// Method A: axial planes that leave at least half the maximum node size on
// each side, the most balanced with the fewest splits.
static surface_t* ChoosePlaneFromListAxial(node_t* node, int detaillevel, const double mins[3],
                                           const double maxs[3])
{
    struct candidate_t {
        surface_t* surf;
        double upper, lower, size;
        double cost;
    };
    std::vector<candidate_t> candidates;
    // With a maximum node size of 1024, a plane must leave about 512 units on each side.
    // ON_EPSILON gives a little room for rounding.
    const double halfnode = g_maxnode_size * 0.5 - ON_EPSILON;
    for (surface_t* surf = node->surfaces; surf; surf = surf->next) {
        if (surf->split_node || surf->detaillevel != detaillevel)
            continue;
        const plane_t* plane = &g_mapplanes[surf->planenum];
        if (plane->type > PLANE_Z)
            continue;
        const int axis = plane->type;
        // Multiplying by the normal's component, +1 or -1 on an axial plane, turns the signed
        // distance into the coordinate along the axis, whichever way the plane faces.
        const double c = plane->dist * plane->normal[axis];
        const double size = maxs[axis] - mins[axis];
        const double upper = maxs[axis] - c;
        const double lower = c - mins[axis];
        if (!(upper >= ON_EPSILON && lower >= ON_EPSILON && upper >= halfnode && lower >= halfnode))
            continue;
        candidates.push_back({surf, upper, lower, size, 0});
    }
    if (candidates.empty())
        return nullptr;
    surfacetree_t* tree = BuildSurfaceTree(node->surfaces, ON_EPSILON);
    TestCandidates(candidates.size(), tree->allfaces->size(), [&](size_t i, std::vector<face_t*>& result) {
        candidate_t& c = candidates[i];
        const plane_t* plane = &g_mapplanes[c.surf->planenum];
        int32_t front = 0, back = 0;
        TestSurfaceTreeInto(tree, plane, result, front, back);
        int on = 0, splits = 0;
        for (const face_t* f : result) {
            if (f->face_kind == face_discardable)
                continue;
            // This has to come before FaceSide, which would report a face in the plane as back.
            // Such faces are counted half to each side below.
            if (SamePlanePair(f->planenum, c.surf->planenum)) {
                on++;
                continue;
            }
            switch (FaceSide(f, plane, nullptr)) {
            case 0: front++; break;
            case 1: back++; break;
            default: splits++; break;
            }
        }
        const double F = front + on / 2.0 + splits / 2.0;
        const double B = back + on / 2.0 + splits / 2.0;
        // The logarithms are of fractions below 1 and so negative. A cut in the middle with 8
        // faces on each side and no splits costs 0.1 * (8 * -1 + 8 * -1) = -1.6, and each split
        // face adds 1 besides its half shares in F and B.
        c.cost = splits + 0.1 * (F * std::log2(c.upper / c.size) + B * std::log2(c.lower / c.size));
    });
    DeleteSurfaceTree(tree);
    surface_t* best = nullptr;
    double bestcost = 9e30;
    for (const candidate_t& c : candidates) {
        // With <= the last of several equal candidates wins, while ChoosePlaneFromList keeps the
        // first. The comparison runs in list order after the tests are done, so the number of
        // threads does not change the result.
        if (c.cost <= bestcost) {
            bestcost = c.cost;
            best = c.surf;
        }
    }
    return best;
}

// Method B: few faces near the plane, few splits, and a balanced split
// weighted by the entropy of the division.
static surface_t* ChoosePlaneFromList(node_t* node, int detaillevel)
{
    struct candidate_t {
        surface_t* surf;
        int splits;
        double value0, value1;
    };
    std::vector<candidate_t> candidates;
    surfacetree_t* tree = BuildSurfaceTree(node->surfaces, ON_EPSILON);
    for (surface_t* surf = node->surfaces; surf; surf = surf->next) {
        if (surf->split_node || surf->detaillevel != detaillevel)
            continue;
        candidates.push_back({surf, 0, 0, 0});
    }
    TestCandidates(candidates.size(), tree->allfaces->size(), [&](size_t i, std::vector<face_t*>& result) {
        candidate_t& c = candidates[i];
        surface_t* surf = c.surf;
        const plane_t* plane = &g_mapplanes[surf->planenum];
        int own = 0;
        for (const face_t* f = surf->faces; f; f = f->next)
            if (f->face_kind != face_discardable)
                own++;
        int nearcount = 0;
        int32_t front = 0, back = 0;
        TestSurfaceTreeInto(tree, plane, result, front, back);
        int splits = 0;
        for (const face_t* f : result) {
            if (SamePlanePair(f->planenum, surf->planenum))
                continue;
            // A SOLIDHINT face is tested only for closeness to the plane. Its side does not enter
            // the balance, and cutting it costs nothing.
            if (f->face_kind == face_discardable) {
                FaceSide(f, plane, &nearcount);
                continue;
            }
            switch (FaceSide(f, plane, &nearcount)) {
            case 0: front++; break;
            case 1: back++; break;
            default: splits++; break;
            }
        }
        c.splits = splits;
        // The factor of 10000 makes one face close to the plane outweigh thousands of splits.
        // Without such faces, 3 splits and 4 own faces give 3 - 2 = 1, so planes holding many
        // faces are preferred.
        c.value0 = 10000.0 * nearcount + splits - std::sqrt((double)own);
        // A surface holding nothing but SOLIDHINT faces has no faces of its own. The extra split
        // keeps the divisor below above zero, and it comes after c.splits and value0 are set, so
        // it affects just the balance term.
        if (own == 0)
            splits++;
        // p is the share of faces in front, with own and split faces counted half. With 4 own, 2
        // splits, 5 in front and 5 behind it is (2 + 1 + 5) / 16 = 0.5; the entropy is then 1 and
        // value1 is 0, so an even division cancels this part of the split cost.
        const double p = (own / 2.0 + splits / 2.0 + front) / (double)(front + back + own + splits);
        // Outside this range one logarithm would approach minus infinity, so a wholly one-sided
        // division simply pays for its splits in full.
        if (p > 0.0001 && p < 0.9999) {
            const double entropy = -p * std::log2(p) - (1 - p) * std::log2(1 - p);
            c.value1 = splits * (1 - entropy);
        } else {
            c.value1 = splits;
        }
    });
    DeleteSurfaceTree(tree);

    surface_t* best = nullptr;
    if (!candidates.empty()) {
        long long totalsplits = 0;
        for (const candidate_t& c : candidates)
            totalsplits += c.splits;
        // The balance term is scaled by the average number of splits over the whole list, so
        // scoring needs a second pass after every candidate has been tested.
        const double average = (double)totalsplits / (double)candidates.size();
        double bestscore = 9e30;
        for (const candidate_t& c : candidates) {
            const double score = average * c.value1 + c.value0;
            if (score < bestscore) {
                bestscore = score;
                best = c.surf;
            }
        }
    }
    if (!best)
        Error("ChoosePlaneFromList: no valid planes");
    return best;
}

// ---------------------------------------------------------------------------
// Surfaces and detail levels
// ---------------------------------------------------------------------------

void CalcSurfaceInfo(surface_t* surf)
{
    // Must be called again whenever the faces of a surface change, because plane choice reads the
    // stored detail level and not the faces. The list may not be empty: there would be no bounds
    // and the level would stay INT_MAX.
    kzassume(surf->faces != nullptr, assume_ValidPointer);
    VectorFill(surf->mins, 1e30);
    VectorFill(surf->maxs, -1e30);
    surf->detaillevel = INT_MAX;
    for (const face_t* f = surf->faces; f; f = f->next) {
        if (f->contents >= 0)
            Error("Bad contents");
        if (f->detaillevel < surf->detaillevel)
            surf->detaillevel = f->detaillevel;
        AddFaceToBounds(f, surf->mins, surf->maxs);
    }
}

// Returns the lowest detail level among the faces still to be used, or -1 when none is left and
// the node has to become a leaf. SOLIDHINT faces are ignored, so they cannot keep a node splitting
// by themselves.
int CalcSplitDetaillevel(const node_t* node)
{
    int best = -1;
    for (const surface_t* s = node->surfaces; s; s = s->next) {
        if (s->split_node)
            continue;
        for (const face_t* f = s->faces; f; f = f->next) {
            if (f->face_kind == face_discardable)
                continue;
            if (best == -1 || f->detaillevel < best)
                best = f->detaillevel;
        }
    }
    return best;
}

// Drops the faces below the level that CalcSplitDetaillevel found. As that level is the minimum
// over the other faces, only SOLIDHINT faces can lie below it. With -1 every unused surface is
// emptied and freed. Surfaces already used as a split are left alone, since their faces bound the
// leaf.
void FixDetaillevelForDiscardable(node_t* node, int detaillevel)
{
    surface_t** link = &node->surfaces;
    // Walking the address of the link lets a surface or face be removed without tracking its
    // predecessor. After a removal the link already refers to the next element and must not be
    // advanced.
    while (surface_t* s = *link) {
        if (s->split_node) {
            link = &s->next;
            continue;
        }
        face_t** flink = &s->faces;
        while (face_t* f = *flink) {
            if (detaillevel == -1 || f->detaillevel < detaillevel) {
                *flink = f->next;
                FreeFace(f);
            } else {
                flink = &f->next;
            }
        }
        if (!s->faces) {
            *link = s->next;
            FreeSurface(s);
            continue;
        }
        CalcSurfaceInfo(s);
        kzassume(s->detaillevel >= detaillevel, assume_first);
        link = &s->next;
    }
}

// ---------------------------------------------------------------------------
// Leaves
// ---------------------------------------------------------------------------

static void FreeBrushList(brush_t* b)
{
    while (b) {
        brush_t* next = b->next;
        FreeBrush(b);
        b = next;
    }
}

// Finishes a node as a leaf and frees the brushes, surfaces and faces it was handed. Pointers to
// them held by a caller, such as a chosen split surface, are dead afterwards.
void MakeLeaf(node_t* leafnode)
{
    leafnode->planenum = -1;
    // Has to be recorded before the brushes are freed, because whether a detail brush reached this
    // leaf is read from the list itself.
    leafnode->in_detail_brush = leafnode->detail_brushes != nullptr;
    FreeBrushList(leafnode->detail_brushes);
    leafnode->detail_brushes = nullptr;
    if (leafnode->bounds_brush)
        FreeBrush(leafnode->bounds_brush);
    leafnode->bounds_brush = nullptr;

    // A solid portal leaf gets no face list. For the others, the used surfaces that came down to
    // the leaf lead through linked_face to the copies kept on the nodes. Those copies are not
    // freed here, so the list outlives the faces it was gathered from.
    if (!(leafnode->portal_leaf && leafnode->contents == CONTENTS_SOLID)) {
        std::vector<face_t*> list;
        for (surface_t* s = leafnode->surfaces; s; s = s->next) {
            if (!s->split_node)
                continue;
            for (face_t* f = s->faces; f; f = f->next) {
                if (!f->linked_face)
                    continue;
                kzassume(list.size() < MAX_LEAF_FACES, assume_MAX_LEAF_FACES);
                list.push_back(f->linked_face);
            }
        }
        // The extra zeroed entry ends the list with a null pointer. A leaf without faces still
        // gets an array holding just that terminator.
        face_t** faces = (face_t**)calloc(list.size() + 1, sizeof(face_t*));
        kzassume(faces != nullptr, assume_NoMemory);
        for (size_t i = 0; i < list.size(); i++)
            faces[i] = list[i];
        leafnode->bounding_faces = faces;
    }

    surface_t* next;
    for (surface_t* s = leafnode->surfaces; s; s = next) {
        next = s->next;
        face_t* fnext;
        for (face_t* f = s->faces; f; f = fnext) {
            fnext = f->next;
            FreeFace(f);
        }
        FreeSurface(s);
    }
    leafnode->surfaces = nullptr;
}

// Entity texts of the ambiguity warning: "unknown" when the model has no
// entity of its own.
static void EntityTextsForModel(int modelnum, const char*& classname, const char*& origin,
                                const char*& targetname)
{
    classname = origin = targetname = "unknown";
    if (g_numentities <= 0)
        return;
    const entity_t* ent = EntityForModel(modelnum);
    // For a model other than 0, getting the first entity back is treated as finding no entity, so
    // the warning does not blame the world for it.
    if (!ent || (modelnum != 0 && ent == &g_entities[0]))
        return;
    classname = ValueForKey(ent, "classname");
    origin = ValueForKey(ent, "origin");
    targetname = ValueForKey(ent, "targetname");
}

// Makes node a portal leaf and gives it the contents of the faces bounding
// it. True when the leaf is SOLID (it is then made a leaf at once).
static bool MakePortalLeaf(node_t* node)
{
    node->portal_leaf = true;
    int rank = -1;
    for (surface_t* s = node->surfaces; s; s = s->next) {
        if (!s->split_node)
            continue;
        for (face_t* f = s->faces; f; f = f->next) {
            // CONTENTS_HINT has no rank and would end the run in RankForContents, so it is turned
            // into empty first.
            if (f->contents == CONTENTS_HINT)
                f->contents = CONTENTS_EMPTY;
            // Detail faces do not decide the contents. The portal leaf is the region enclosed by
            // structural faces, and the detail inside is divided later.
            if (f->detaillevel == 0) {
                int r = RankForContents(f->contents);
                if (r > rank)
                    rank = r;
            }
        }
    }
    const face_t* other = nullptr;
    // Looks for a structural face that disagrees with the winning rank. One is enough for the
    // warning; the build goes on with the higher rank. If no structural face was found, rank is -1
    // and nothing can match here.
    for (surface_t* s = node->surfaces; s && !other; s = s->next) {
        if (!s->split_node)
            continue;
        for (face_t* f = s->faces; f; f = f->next)
            if (f->detaillevel == 0 && RankForContents(f->contents) != rank) {
                other = f;
                break;
            }
    }
    node->contents = ContentsForRank(rank);
    if (other) {
        const char *classname, *origin, *targetname;
        const int modelnum = CurrentHull().modelnum >= 0 ? CurrentHull().modelnum : g_nummodels - 1;
        EntityTextsForModel(modelnum, classname, origin, targetname);
        ItemWarning("Ambiguous leafnode content ( %s and %s ) at (%.0f,%.0f,%.0f)-(%.0f,%.0f,%.0f) in hull %d of model %d "
                "(entity: classname \"%s\", origin \"%s\", targetname \"%s\")",
                ContentsToString(other->contents), ContentsToString(node->contents), node->mins[0], node->mins[1],
                node->mins[2], node->maxs[0], node->maxs[1], node->maxs[2], CurrentHull().hullnum, modelnum, classname, origin,
                targetname);
        for (surface_t* s = node->surfaces; s; s = s->next)
            for (face_t* f = s->faces; f; f = f->next) {
                const plane_t* p = &g_mapplanes[f->planenum];
                ItemDeveloper(DEVELOPER_LEVEL_SPAM, "content = %d plane = %d normal = (%g,%g,%g)\n", f->contents,
                          f->planenum, p->normal[0], p->normal[1], p->normal[2]);
                for (int i = 0; i < f->numpoints; i++)
                    ItemDeveloper(DEVELOPER_LEVEL_SPAM, "(%g,%g,%g)\n", f->pts[i][0], f->pts[i][1], f->pts[i][2]);
            }
    }
    if (node->contents == CONTENTS_SOLID) {
        MakeLeaf(node);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Splitting a node
// ---------------------------------------------------------------------------

static void LinkFront(surface_t*& list, surface_t* s)
{
    // Overwrites s->next, so callers save the next surface first. Linking at the front also
    // reverses the order of the list, and since equal candidates are decided by list order, a
    // different way of linking can change the tree.
    s->next = list;
    list = s;
}

// Hands each surface, including the split itself, to the front child, the back child or both. The
// surfaces passed in are used up: they are relinked, cut in two or freed.
static void PartitionSurfaces(node_t* node, surface_t* split, surface_t* surfaces)
{
    const plane_t* splitplane = &g_mapplanes[split->planenum];
    surface_t* frontlist = nullptr;
    surface_t* backlist = nullptr;
    surface_t* next;
    for (surface_t* surf = surfaces; surf; surf = next) {
        next = surf->next;
        const plane_t* plane = &g_mapplanes[surf->planenum];
        face_t* frontfrag = nullptr;
        face_t* backfrag = nullptr;
        // Compares exactly and not within a tolerance. Surfaces that match are parallel to the
        // split and are moved whole by their distance, without cutting a face; the rest go through
        // SplitFace.
        const bool samenormal = plane->normal[0] == splitplane->normal[0] &&
                                plane->normal[1] == splitplane->normal[1] &&
                                plane->normal[2] == splitplane->normal[2];
        if (!samenormal) {
            face_t* fnext;
            for (face_t* f = surf->faces; f; f = fnext) {
                fnext = f->next;
                face_t *ff = nullptr, *bf = nullptr;
                SplitFace(f, splitplane, &ff, &bf);
                if (ff) {
                    ff->next = frontfrag;
                    frontfrag = ff;
                }
                if (bf) {
                    bf->next = backfrag;
                    backfrag = bf;
                }
            }
            if (!frontfrag && !backfrag) {
                surf->faces = nullptr;
                FreeSurface(surf);
                continue;
            }
        } else if (plane->dist > splitplane->dist) {
            if (!surf->faces)
                Error("surface with no faces");
            LinkFront(frontlist, surf);
            continue;
        } else if (plane->dist < splitplane->dist) {
            if (!surf->faces)
                Error("surface with no faces");
            LinkFront(backlist, surf);
            continue;
        } else {
            face_t* fnext;
            for (face_t* f = surf->faces; f; f = fnext) {
                fnext = f->next;
                // In the splitting plane itself the facing decides: even plane numbers go to the
                // front child and odd ones to the back. The used surface thus travels down on both
                // sides and later bounds the leaves there.
                if (f->planenum & 1) {
                    f->next = backfrag;
                    backfrag = f;
                } else {
                    f->next = frontfrag;
                    frontfrag = f;
                }
            }
            if (!frontfrag && !backfrag)
                Error("surface with no faces");
        }

        if (frontfrag && backfrag) {
            // The copy takes over the plane and also split_node, so both halves of a used surface
            // still count as used. Bounds and detail level are then recomputed, because each half
            // holds only part of the faces.
            surface_t* copy = AllocSurface();
            *copy = *surf;
            surf->faces = frontfrag;
            copy->faces = backfrag;
            CalcSurfaceInfo(surf);
            CalcSurfaceInfo(copy);
            LinkFront(frontlist, surf);
            LinkFront(backlist, copy);
        } else if (frontfrag) {
            surf->faces = frontfrag;
            LinkFront(frontlist, surf);
        } else {
            surf->faces = backfrag;
            LinkFront(backlist, surf);
        }
    }
    node->children[0]->surfaces = frontlist;
    node->children[1]->surfaces = backlist;
}

static void ReversePlane(const plane_t* in, plane_t* out)
{
    *out = *in;
    VectorNegate(in->normal, out->normal);
    out->dist = -in->dist;
}

// Cuts the box brush that follows the node down and gives each child its part. Children of a node
// without one get none.
static void SplitBoundsBrush(node_t* node, const plane_t* splitplane)
{
    if (!node->bounds_brush)
        return;
    for (int side = 0; side < 2; side++) {
        plane_t p;
        if (side == 0)
            p = *splitplane;
        else
            ReversePlane(splitplane, &p);
        // Lowering the distance moves each cut one unit outwards, so the halves overlap. For a
        // split at x = 64 the front child keeps x above 63; the reversed plane goes from -64 to
        // -65, so the back child keeps x below 65.
        p.dist -= 1;
        // Both sides are cut from the whole brush, so each cut works on a copy and the original is
        // freed after the second.
        brush_t* copy = NewBrushFromBrush(node->bounds_brush);
        brush_t *front = nullptr, *back = nullptr;
        SplitBrush(copy, &p, &front, &back);
        if (back)
            FreeBrush(back);
        node->children[side]->bounds_brush = front;
        if (!front)
            ItemWarning("BuildBspTree_r: bounds was clipped away at (%f,%f,%f)-(%f,%f,%f).", node->box_mins[0],
                    node->box_mins[1], node->box_mins[2], node->box_maxs[0], node->box_maxs[1], node->box_maxs[2]);
    }
    FreeBrush(node->bounds_brush);
    node->bounds_brush = nullptr;
}

// Divides the node by the chosen surface and builds both subtrees. The order matters: the faces
// are merged and subdivided before they are copied to the node, and copied before
// PartitionSurfaces spreads them over the children.
static void SplitNodeBy(node_t* node, surface_t* split)
{
    split->split_node = node;
    node->planenum = split->planenum;
    const plane_t* splitplane = &g_mapplanes[split->planenum];

    MergePlaneFaces(split);
    for (face_t** link = &split->faces; *link; link = &(*link)->next)
        SubdivideFace(*link, link);

    surface_t* surfaces = node->surfaces;
    node->surfaces = nullptr;
    for (face_t* f = split->faces; f; f = f->next) {
        // These faces get no copy on the node, so they do not turn up in the face lists that
        // MakeLeaf gathers.
        if (f->face_kind == face_discardable || f->contents == CONTENTS_SOLID)
            continue;
        face_t* copy = CopyFace(f);
        copy->next = node->faces;
        node->faces = copy;
        f->linked_face = copy;
    }

    // Read before PartitionSurfaces, which can divide the split's own faces between two surfaces
    // and recompute its detail level.
    const bool detailsplit = split->detaillevel > 0;
    for (int i = 0; i < 2; i++) {
        node->children[i] = AllocNode();
        node->children[i]->planenum = -1;
        // Once set, the flag is inherited by the whole subtree, so no portals are made and no
        // further portal leaf is started below a detail split.
        node->children[i]->below_detail = detailsplit || node->below_detail;
    }

    PartitionSurfaces(node, split, surfaces);

    brush_t* next;
    for (brush_t* b = node->detail_brushes; b; b = next) {
        next = b->next;
        brush_t *front = nullptr, *back = nullptr;
        SplitBrush(b, splitplane, &front, &back);
        if (front) {
            front->next = node->children[0]->detail_brushes;
            node->children[0]->detail_brushes = front;
        }
        if (back) {
            back->next = node->children[1]->detail_brushes;
            node->children[1]->detail_brushes = back;
        }
    }
    node->detail_brushes = nullptr;

    SplitBoundsBrush(node, splitplane);

    // Portals follow structural splits only. The detail nodes inside a portal leaf therefore leave
    // its portals undivided.
    if (!detailsplit) {
        MakeNodePortal(node);
        SplitNodePortals(node);
    }

    BuildBspTree_r(node->children[0]);
    BuildBspTree_r(node->children[1]);

    hullstate_t& hull = CurrentHull();
    if (hull.reportProgress) {
        hull.numProcessed++;
        // Reports once per 500 finished nodes: at 500 the quotient 1 exceeds 0 and is printed,
        // while 501 to 999 still give 1 and stay quiet.
        if (hull.numProcessed / 500 > hull.numReported) {
            hull.numReported = hull.numProcessed / 500;
            ItemLog("%d...", hull.numProcessed);
        }
    }
}

// Decides whether a node becomes a leaf, a portal leaf that is split further, or an ordinary
// split. The unused faces are filtered by detail level before a plane is chosen, since both
// choosers consider only surfaces of exactly that level.
void BuildBspTree_r(node_t* node)
{
    bool axialsplit = false;
    double cmins[3] = {0, 0, 0}, cmaxs[3] = {0, 0, 0};
    if (!node->below_detail) {
        CalcNodeBounds(node);
        const double limit = 131072.0 + g_maxnode_size;
        bool allopen = true, onelarge = false;
        for (int k = 0; k < 3; k++) {
            cmins[k] = node->mins[k] < -limit ? -limit : (node->mins[k] > limit ? limit : node->mins[k]);
            cmaxs[k] = node->maxs[k] < -limit ? -limit : (node->maxs[k] > limit ? limit : node->maxs[k]);
            const double size = cmaxs[k] - cmins[k];
            // Written as a negated comparison so that a size that is not a number also counts as
            // not open.
            if (!(size > ON_EPSILON))
                allopen = false;
            if (size > g_maxnode_size + ON_EPSILON)
                onelarge = true;
        }
        // The axial method is for nodes with real extent on all three axes and more than the
        // maximum size on at least one. Nodes below a detail split keep false and go straight to
        // ChoosePlaneFromList.
        axialsplit = allopen && onelarge;
    }

    if (node->bounds_brush) {
        CalcBrushBounds(node->bounds_brush, node->box_mins, node->box_maxs);
    } else {
        VectorFill(node->box_mins, 144000);
        VectorFill(node->box_maxs, -144000);
    }

    const int level = CalcSplitDetaillevel(node);
    FixDetaillevelForDiscardable(node, level);

    if (level == -1) {
        if (node->below_detail) {
            MakeLeaf(node);
        } else if (!MakePortalLeaf(node)) {
            MakeLeaf(node);
        }
        return;
    }

    surface_t* split = nullptr;
    if (axialsplit)
        split = ChoosePlaneFromListAxial(node, level, cmins, cmaxs);
    // The axial method returns null when no plane at this level leaves enough room on both sides,
    // so the general choice is also its fallback.
    if (!split)
        split = ChoosePlaneFromList(node, level);

    if (node->below_detail) {
        SplitNodeBy(node, split);
    } else if (split->detaillevel > 0) {
        // A split above level 0 means the structural faces have run out, so this node is the
        // portal leaf. When its contents are solid, MakePortalLeaf has already finished the leaf
        // and freed its surfaces, split among them, so it must not be divided.
        if (!MakePortalLeaf(node))
            SplitNodeBy(node, split);
    } else {
        SplitNodeBy(node, split);
    }
}

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

node_t* SolidBSP(const surfchain_t* surfhead, brush_t* detailbrushes, bool report_progress)
{
    hullstate_t& hull = CurrentHull();
    hull.reportProgress = report_progress;
    hull.numProcessed = 0;
    hull.numReported = 0;
    const auto start = std::chrono::steady_clock::now();
    if (report_progress)
        ItemLog("SolidBSP [hull %d] ", hull.hullnum);
    else
        ItemVerbose("----- SolidBSP -----\n");

    node_t* headnode = AllocNode();
    headnode->planenum = -1;
    // The tree takes over the surfaces and the detail brushes and frees them as leaves are made.
    // The chain still points at the surfaces afterwards, so the caller must not use or free them
    // through it.
    headnode->surfaces = surfhead->surfaces;
    headnode->detail_brushes = detailbrushes;
    headnode->below_detail = false;
    double mins[3], maxs[3];
    for (int k = 0; k < 3; k++) {
        // The bounds brush starts 24 units larger than the surfaces on every side, while the head
        // node's portals are made from the unpadded bounds.
        mins[k] = surfhead->mins[k] - 24;
        maxs[k] = surfhead->maxs[k] + 24;
    }
    headnode->bounds_brush = BrushFromBox(mins, maxs);
    MakeHeadnodePortals(headnode, surfhead->mins, surfhead->maxs);

    // The recursion goes as deep as the tree, which for a large model may exceed an ordinary
    // thread's stack.
    RunOnLargeStack([headnode] { BuildBspTree_r(headnode); });

    if (report_progress) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // numProcessed counts the split nodes, and a binary tree with n of them has n + 1 leaves,
        // so the number printed is that of the leaves.
        ItemLog("%d (%.2f seconds)\n", hull.numProcessed + 1, elapsed);
    }
    return headnode;
}
