// Opaque entities: brush entities that block, tint or style the light that
// crosses them. Every model's drawing tree is copied with its faces merged
// per node into larger convex polygons (with edge planes and, for masked
// textures, their texels); segments and points are tested against the
// trees of the entities on the opaque list.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "entities.h"
#include "messages.h"
#include "rad.h"
#include "winding.h"

// Builds a simplified copy of the drawing trees once, then answers whether light between two
// points, or a single point, meets an opaque face. CreateOpaqueNodes fills the faces, nodes and
// models, and BuildOpaqueList then picks the entities whose models take part. A segment is moved
// into each listed model's space, clipped to its box and walked down its tree to the face test.
// The tests only read these four vectors, so both builders must have run before them, and the list
// must not be tested once DeleteOpaqueNodes has emptied the trees.
std::vector<opaqueface_t> opaquefaces;
std::vector<opaquenode_s> opaquenodes;
std::vector<opaquemodel_t> opaquemodels;
std::vector<opaqueentry_t> g_opaque_face_list;

// ---------------------------------------------------------------------------
// Building

// True when no coordinate of a and b differs by more than 0.004.
static bool SamePoint(const vec3_t a, const vec3_t b)
{
    return std::fabs(a[0] - b[0]) <= 0.004 && std::fabs(a[1] - b[1]) <= 0.004 && std::fabs(a[2] - b[2]) <= 0.004;
}

// Merges f2 into f1 when they lie in one plane, share an edge and make a
// convex polygon; true when done (f1's polygon may become null).
static bool TryMerge(opaqueface_t* f1, const opaqueface_t* f2)
{
    if (!f1->winding || !f2->winding)
        return false;
    // The planes must also face the same way, since opposite normals differ by far more than 1e-5.
    if (std::fabs(f1->plane.dist - f2->plane.dist) > 0.04 ||
        std::fabs(f1->plane.normal[0] - f2->plane.normal[0]) > 1e-5 ||
        std::fabs(f1->plane.normal[1] - f2->plane.normal[1]) > 1e-5 ||
        std::fabs(f1->plane.normal[2] - f2->plane.normal[2]) > 1e-5)
        return false;
    // A masked face is tested by its texels, so it can only join a face with the same texture
    // mapping. Unmasked faces merge whatever their textures.
    if ((f1->transparent || f2->transparent) && f1->texinfo != f2->texinfo)
        return false;

    const Winding& w1 = *f1->winding;
    const Winding& w2 = *f2->winding;
    const int n1 = (int)w1.m_NumPoints;
    const int n2 = (int)w2.m_NumPoints;
    auto p1 = [&](int k) -> const vec_t* { return w1.m_Points[((k % n1) + n1) % n1]; };
    auto p2 = [&](int k) -> const vec_t* { return w2.m_Points[((k % n2) + n2) % n2]; };
    int i = 0, j = 0;
    bool found = false;
    // Both polygons wind the same way, so a shared edge runs in opposite directions: f1[i] meets
    // f2[j+1] and f1[i+1] meets f2[j].
    for (i = 0; i < n1 && !found; i++)
        for (j = 0; j < n2; j++)
            if (SamePoint(p2(j + 1), p1(i)) && SamePoint(p2(j), p1(i + 1))) {
                found = true;
                break;
            }
    if (!found)
        return false;
    i--;  // the loop stepped past the matching i

    const vec_t* N = f1->plane.normal;
    vec3_t delta, normal;
    // Junction at f1[i]: the line from f1[i-1] to f2[j+2].
    VectorSubtract(p2(j + 2), p1(i - 1), delta);
    CrossProduct(N, delta, normal);
    if (VectorNormalize(normal) < 1e-5) {
        Developer(DEVELOPER_LEVEL_WARNING, "Warning: TryMerge: Empty edge.\n");
        return false;
    }
    // How far the shared corner sticks out beyond the line that joins its two neighbours. Below
    // -0.04 the merged outline would be concave; within 0.04 the corner lies on the line and is
    // dropped; above that it is kept.
    const vec_t d1 = DotProduct(normal, p1(i)) - DotProduct(normal, p1(i - 1));
    if (d1 < -0.04)
        return false;
    const bool keep1 = d1 > 0.04;
    // Junction at f1[i+1]: the line from f2[j-1] to f1[i+2].
    VectorSubtract(p1(i + 2), p2(j - 1), delta);
    CrossProduct(N, delta, normal);
    if (VectorNormalize(normal) < 1e-5) {
        Developer(DEVELOPER_LEVEL_WARNING, "Warning: TryMerge: Empty edge.\n");
        return false;
    }
    const vec_t d2 = DotProduct(normal, p2(j)) - DotProduct(normal, p2(j - 1));
    if (d2 < -0.04)
        return false;
    const bool keep2 = d2 > 0.04;

    // The two shared corners are counted in both polygons, so four points go and each kept
    // junction comes back. Two equal squares side by side give 4 + 4 - 4 = 4 points, with both
    // junctions dropped.
    auto merged = std::make_unique<Winding>((uint32_t)(n1 + n2 - 4 + keep1 + keep2));
    vec3_t* out = merged->m_Points;
    // The order keeps the outline running one way round: the rest of f1 up to f1[i-1], the first
    // junction, the rest of f2 up to f2[j-1], then the second junction.
    for (int a = 2; a <= n1 - 1; a++, out++)
        VectorCopy(p1(i + a), *out);
    if (keep1) {
        VectorCopy(p1(i), *out);
        out++;
    }
    for (int b = 2; b <= n2 - 1; b++, out++)
        VectorCopy(p2(j + b), *out);
    if (keep2) {
        VectorCopy(p2(j), *out);
        out++;
    }
    merged->RemoveColinearPoints(0.04f);
    if (merged->m_NumPoints < 3) {
        Developer(DEVELOPER_LEVEL_WARNING, "Warning: TryMerge: Empty winding.\n");
        merged.reset();
    }
    f1->winding = std::move(merged);
    return true;
}

// Bounds of a face's polygon, used to skip pairs that cannot share an edge.
struct FaceBox {
    vec3_t mins, maxs;
};

static FaceBox BoxOf(const opaqueface_t& f)
{
    FaceBox b;
    f.winding->getBounds(b.mins, b.maxs);
    return b;
}

// Two polygons share an edge only when points of both agree within 0.004,
// so boxes farther apart than that can never merge.
static bool BoxesTouch(const FaceBox& a, const FaceBox& b)
{
    // The margin of 0.01 is wider than the 0.004 of SamePoint, so rounding cannot make the box
    // test refuse a pair that could merge.
    for (int k = 0; k < 3; k++)
        if (a.mins[k] > b.maxs[k] + 0.01f || b.mins[k] > a.maxs[k] + 0.01f)
            return false;
    return true;
}

// Merges the faces of a range in place; returns how many are left.
static int MergeOpaqueFaces(int firstface, int numfaces)
{
    opaqueface_t* faces = opaquefaces.data() + firstface;
    // Face i absorbs every earlier face it can; after each merge its
    // polygon has changed, so the earlier faces are tried again from the
    // first. The box test only skips pairs TryMerge would refuse, so the
    // merges and their order are those of the plain scan.
    std::vector<FaceBox> boxes(numfaces);
    for (int i = 0; i < numfaces; i++)
        if (faces[i].winding)
            boxes[i] = BoxOf(faces[i]);
    for (int i = 1; i < numfaces; i++) {
        for (int j = 0; j < i; j++) {
            if (!faces[i].winding)
                break;
            if (!faces[j].winding || !BoxesTouch(boxes[i], boxes[j]))
                continue;
            if (TryMerge(&faces[i], &faces[j])) {
                faces[j].winding.reset();
                if (faces[i].winding)
                    boxes[i] = BoxOf(faces[i]);
                // The loop's increment turns this into 0. If the merge left face i without a
                // polygon, the check at the top of the loop then ends its scan.
                j = -1;
            }
        }
    }
    // Moves the surviving faces to the front of the range, so the node can keep its firstface and
    // just lower its count. The slots behind them are reset and get no edges later.
    int kept = 0;
    for (int i = 0; i < numfaces; i++)
        if (faces[i].winding) {
            if (kept != i)
                faces[kept] = std::move(faces[i]);
            kept++;
        }
    for (int i = kept; i < numfaces; i++)
        faces[i] = opaqueface_t{};
    return kept;
}

// The outward edge planes of a merged face.
static void BuildFaceEdges(opaqueface_t* f)
{
    if (!f->winding)
        return;
    const Winding& w = *f->winding;
    f->numedges = (int)w.m_NumPoints;
    f->edges.assign(f->numedges, dplane_t{});
    for (int k = 0; k < f->numedges; k++) {
        const vec_t* p = w.m_Points[k];
        const vec_t* q = w.m_Points[(k + 1) % f->numedges];
        vec3_t delta, normal;
        VectorSubtract(q, p, delta);
        // Points inside the polygon give a value at or below dist and points outside a larger one,
        // which is the sign TestLineOpaque_face relies on.
        CrossProduct(f->plane.normal, delta, normal);
        dplane_t& e = f->edges[k];
        if (VectorNormalize(normal) < 1e-5) {
            Developer(DEVELOPER_LEVEL_WARNING, "Warning: BuildFaceEdges: Empty edge.\n");
            // With a zero normal and dist -1 each point measures 0 + 1 = 1 beyond this edge, so
            // the face test reports no hit for the whole face.
            VectorClear(e.normal);
            e.dist = -1;
        } else {
            VectorCopy(normal, e.normal);
            e.dist = DotProduct(normal, p);
        }
        e.type = 0;
    }
}

// Every model's tree must be a tree: children inside their lumps and no
// node reached twice from the model's head node. The walks below rely on
// it and carry no bound of their own.
static void CheckModelTrees()
{
    // Holds the last model that reached each node. Stamping with the model number lets different
    // models share nodes and saves clearing the array for each model.
    std::vector<int> stamp(g_numnodes, -1);
    std::vector<int> stack;
    for (int m = 0; m < g_nummodels; m++) {
        const int head = g_dmodels[m].headnode[0];
        if (head >= g_numnodes)
            Error("CreateOpaqueNodes: model %d has head node %d outside the nodes lump (0..%d)", m, head,
                  g_numnodes - 1);
        if (head < 0 && -1 - head >= g_numleafs)
            Error("CreateOpaqueNodes: model %d has head leaf %d outside the leafs lump (0..%d)", m, -1 - head,
                  g_numleafs - 1);
        stack.clear();
        if (head >= 0)
            stack.push_back(head);
        while (!stack.empty()) {
            const int n = stack.back();
            stack.pop_back();
            if (stamp[n] == m)
                Error("CreateOpaqueNodes: node %d is reached twice in the tree of model %d", n, m);
            stamp[n] = m;
            for (int side = 0; side < 2; side++) {
                const int c = opaquenodes[n].children[side];
                if (c >= g_numnodes)
                    Error("CreateOpaqueNodes: node %d has child %d outside the nodes lump (0..%d)", n, c,
                          g_numnodes - 1);
                // A negative child c stands for leaf -1 - c, so -1 is leaf 0 and -3 is leaf 2.
                if (c < 0 && -1 - c >= g_numleafs)
                    Error("CreateOpaqueNodes: node %d has leaf %d outside the leafs lump (0..%d)", n, -1 - c,
                          g_numleafs - 1);
                if (c >= 0)
                    stack.push_back(c);
            }
        }
    }
}

// Reads the face, node, plane and model lumps and replaces any earlier copy. Indices are checked
// as they are used, and a bad one ends in Error with the number of the face, node or model.
// Running out of memory ends in the assume message.
void CreateOpaqueNodes()
{
    try {
        opaquefaces.clear();
        opaquefaces.resize(g_numfaces);
        for (int f = 0; f < g_numfaces; f++) {
            const dface_t& face = g_dfaces[f];
            opaqueface_t& of = opaquefaces[f];
            auto w = std::make_unique<Winding>(face, 0.04f);
            // A face with fewer than three points keeps a null polygon; merging passes over it and
            // drops it from its node's count.
            if (w->m_NumPoints > 2)
                of.winding = std::move(w);
            if (face.planenum < 0 || face.planenum >= g_numplanes)
                Error("CreateOpaqueNodes: face %d has plane %d outside 0..%d", f, face.planenum, g_numplanes - 1);
            of.plane = g_dplanes[face.planenum];
            // A face on the back of its plane gets the plane turned round, so its normal points
            // out of the face. This keeps TryMerge from joining the two sides of one plane.
            if (face.side) {
                VectorNegate(of.plane.normal, of.plane.normal);
                of.plane.dist = -of.plane.dist;
            }
            of.texinfo = face.texinfo;
            const char* name = "";
            if (face.texinfo >= 0 && face.texinfo < g_numtexinfo) {
                const bsptexinfo_t& ti = g_texinfo[face.texinfo];
                memcpy(of.texvecs, ti.vecs, sizeof of.texvecs);
                if (ti.miptex >= 0 && ti.miptex < g_numtextures && g_textures) {
                    const radtexture_t& tex = g_textures[ti.miptex];
                    of.width = tex.width;
                    of.height = tex.height;
                    of.pixels = tex.canvas;
                    name = tex.name;
                } else {
                    name = GetTextureByNumber(face.texinfo);
                }
            }
            // A leading '{' marks a masked texture. A face whose texinfo is out of range keeps the
            // empty name and counts as unmasked.
            of.transparent = name[0] == '{';
        }

        opaquenodes.assign(g_numnodes, opaquenode_s{});
        for (int n = 0; n < g_numnodes; n++) {
            const bspnode_t& node = g_dnodes[n];
            opaquenode_s& on = opaquenodes[n];
            on.children[0] = node.children[0];
            on.children[1] = node.children[1];
            if (node.planenum < 0 || node.planenum >= g_numplanes)
                Error("CreateOpaqueNodes: node %d has plane %d outside 0..%d", n, node.planenum, g_numplanes - 1);
            if ((int)node.firstface + (int)node.numfaces > g_numfaces)
                Error("CreateOpaqueNodes: node %d has faces %d..%d outside the faces lump (0..%d)", n,
                      (int)node.firstface, (int)node.firstface + (int)node.numfaces - 1, g_numfaces - 1);
            const dplane_t& plane = g_dplanes[node.planenum];
            on.type = plane.type;
            VectorCopy(plane.normal, on.normal);
            on.dist = plane.dist;
            on.firstface = node.firstface;
            // numfaces becomes the merged count, so the walks see only faces that still have a
            // polygon.
            on.numfaces = MergeOpaqueFaces(node.firstface, node.numfaces);
        }
        // Edges are built only after all merging, because a merge replaces the polygon they are
        // made from.
        for (opaqueface_t& f : opaquefaces)
            BuildFaceEdges(&f);

        opaquemodels.assign(g_nummodels, opaquemodel_t{});
        for (int m = 0; m < g_nummodels; m++) {
            for (int k = 0; k < 3; k++) {
                // The box is one unit larger on each side, so clipping a segment to it does not
                // cut at the model's own outer faces.
                opaquemodels[m].mins[k] = g_dmodels[m].mins[k] - 1;
                opaquemodels[m].maxs[k] = g_dmodels[m].maxs[k] + 1;
            }
            opaquemodels[m].headnode = g_dmodels[m].headnode[0];
        }
        // Comes after the nodes are filled, because it follows the children in the copied nodes,
        // not those in the lump.
        CheckModelTrees();
    } catch (const std::bad_alloc&) {
        kzassume(false, assume_NoMemory);
    }
}

// Swapping with an empty vector gives the memory back, which clear() would not do. The opaque list
// is separate and stays until FreeOpaqueList.
void DeleteOpaqueNodes()
{
    std::vector<opaqueface_t>().swap(opaquefaces);
    std::vector<opaquenode_s>().swap(opaquenodes);
    std::vector<opaquemodel_t>().swap(opaquemodels);
}

// The model number of a "model" value written as "*N", or -1.
static int ModelOfValue(const char* value)
{
    if (value[0] != '*' || value[1] == '\0')
        return -1;
    char* end = nullptr;
    const long n = strtol(value + 1, &end, 10);
    if (*end != '\0' || n < 0 || n >= g_nummodels)
        return -1;
    // Printing the number back refuses other spellings: "*3" passes when there are more than three
    // models, but "*03" and "*+3" do not.
    char canonical[32];
    snprintf(canonical, sizeof canonical, "*%i", (int)n);
    return strcmp(canonical, value) == 0 ? (int)n : -1;
}

// The style given to an entity by the first `classname` entity (entity
// order) that targets it, or -1. One of style 255, which marks an empty
// style slot, counts as absent (the direct lights warn about it).
static int TargetingStyle(const entity_t* ent, const char* classname)
{
    const char* name = ValueForKey(ent, "targetname");
    for (int i = 0; i < g_numentities; i++) {
        const entity_t* other = &g_entities[i];
        if (strcmp(ValueForKey(other, "classname"), classname) != 0)
            continue;
        const char* target = ValueForKey(other, "target");
        const int style = LightStyleForKey(other, "style");
        // An empty target is refused first, or it would match each entity that has no targetname.
        if (target[0] && strcmp(target, name) == 0 && style != 255)
            return style;
    }
    return -1;
}

// Gives the shift from the model's own space to its place in the world. It is the entity's origin,
// or zero when that does not hold three numbers, unless light_origin names an entity to move it
// to.
void ModelOffset(const entity_t* ent, vec3_t offset)
{
    double v[3];
    VectorClear(offset);
    if (sscanf(ValueForKey(ent, "origin"), "%lf %lf %lf", &v[0], &v[1], &v[2]) == 3)
        VectorCopy(v, offset);
    const char* target = ValueForKey(ent, "light_origin");
    if (!target[0])
        return;
    const entity_t* other = FindTargetEntity(target);
    double o[3], c[3];
    // Replaces the offset only when the target exists and both values parse. A target at 100 0 0
    // with a model_center of 20 0 0 gives 80 0 0.
    if (other && sscanf(ValueForKey(other, "origin"), "%lf %lf %lf", &o[0], &o[1], &o[2]) == 3 &&
        sscanf(ValueForKey(ent, "model_center"), "%lf %lf %lf", &c[0], &c[1], &c[2]) == 3)
        for (int k = 0; k < 3; k++)
            offset[k] = (vec_t)(o[k] - c[k]);
}

// Rebuilds the list from the entities. CreateOpaqueNodes must have run first, or the face count
// logged at the end is 0.
void BuildOpaqueList()
{
    g_opaque_face_list.clear();
    // Entries in model order, then entity order.
    std::vector<std::vector<int>> byModel(g_nummodels);
    for (int e = 0; e < g_numentities; e++) {
        const int m = ModelOfValue(ValueForKey(&g_entities[e], "model"));
        if (m >= 0)
            byModel[m].push_back(e);
    }
    for (int m = 0; m < g_nummodels; m++)
        for (int e : byModel[m]) {
            const entity_t* ent = &g_entities[e];
            const int flags = IntForKey(ent, "vorq_lightflags");
            // An entity joins the list only when bit 2 of its flags is set and opaque entities are
            // allowed at all.
            if (!(flags & 2) || !g_rad.allow_opaques)
                continue;
            opaqueentry_t entry;
            entry.entity = e;
            entry.model = m;
            ModelOffset(ent, entry.origin);
            const char* shadow = ValueForKey(ent, "vorq_customshadow");
            double c[3] = {1.0, 1.0, 1.0};
            // Three numbers set the channels one by one; otherwise the first number serves for all
            // three, so "0.5" and "0.5 0.2" both give 0.5 0.5 0.5. With no number the entity lets
            // nothing through.
            if (sscanf(shadow, "%lf %lf %lf", &c[0], &c[1], &c[2]) != 3) {
                if (sscanf(shadow, "%lf", &c[0]) == 1)
                    c[1] = c[2] = c[0];
                else
                    c[0] = c[1] = c[2] = 0;
            }
            for (int k = 0; k < 3; k++)
                entry.transparency[k] = c[k] < 0 ? 0.0f : (float)c[k];
            // Values of 0.004 or less in all channels count as no custom shadow, so such an entity
            // blocks fully or follows its style.
            entry.transparent = std::fabs(entry.transparency[0]) > 0.004 ||
                                std::fabs(entry.transparency[1]) > 0.004 || std::fabs(entry.transparency[2]) > 0.004;
            entry.style = TargetingStyle(ent, "light_shadow");
            // An entry is either tinted or styled, never both; the custom shadow wins and the
            // style is dropped.
            if (entry.style != -1 && entry.transparent) {
                Warning("Dynamic shadow is not allowed in entity with custom shadow.\n");
                entry.style = -1;
            }
            entry.blockopaque = g_rad.blockopaque && !(flags & 8) && !entry.transparent && entry.style == -1;
            try {
                if (g_opaque_face_list.size() == g_opaque_face_list.capacity())
                    g_opaque_face_list.reserve(g_opaque_face_list.capacity() + 1024);
                g_opaque_face_list.push_back(entry);
            } catch (const std::bad_alloc&) {
                kzassume(false, assume_NoMemory);
            }
        }
    int faces = 0;
    // A model used by several entries is counted once for each.
    for (const opaqueentry_t& e : g_opaque_face_list)
        faces += CountOpaqueFaces(e.model);
    Log("%i opaque models\n", (int)g_opaque_face_list.size());
    Log("%i opaque faces\n", faces);
}

void FreeOpaqueList()
{
    std::vector<opaqueentry_t>().swap(g_opaque_face_list);
}

// Counts the merged faces below a model's head node. An unknown model number, or a model whose
// head is a leaf, gives 0.
int CountOpaqueFaces(int modelnum)
{
    if (modelnum < 0 || modelnum >= (int)opaquemodels.size())
        return 0;
    int count = 0;
    std::vector<int> stack;
    if (opaquemodels[modelnum].headnode >= 0)
        stack.push_back(opaquemodels[modelnum].headnode);
    while (!stack.empty()) {
        const opaquenode_s& n = opaquenodes[stack.back()];
        stack.pop_back();
        count += n.numfaces;
        for (int side = 0; side < 2; side++)
            if (n.children[side] >= 0)
                stack.push_back(n.children[side]);
    }
    return count;
}

// ---------------------------------------------------------------------------
// Tests

static inline vec_t NodeDistance(const opaquenode_s& n, const vec_t* p)
{
    // Types 0 to 2 are planes square to the x, y or z axis, so one coordinate replaces the dot
    // product.
    if (n.type >= 0 && n.type < 3)
        return p[n.type] - n.dist;
    return DotProduct(n.normal, p) - n.dist;
}

// Non-zero when the point lies on the merged face (a masked face only on a
// texel that is not 255).
static int TestLineOpaque_face(int facenum, const vec3_t point)
{
    const opaqueface_t& f = opaquefaces[facenum];
    if (f.numedges == 0) {
        Developer(DEVELOPER_LEVEL_WARNING, "Warning: TestLineOpaque: Empty face.\n");
        return 0;
    }
    // Only the edges are checked, not the distance from the face's plane, so the caller must pass
    // a point on or near that plane. Points up to 0.04 outside an edge still count as on the face.
    for (int k = 0; k < f.numedges; k++)
        if (DotProduct(f.edges[k].normal, point) - f.edges[k].dist > 0.04)
            return 0;
    // Without usable texels a masked face is treated like a plain one and the whole polygon
    // blocks.
    if (!f.transparent || !f.pixels || f.width <= 0 || f.height <= 0)
        return 1;
    const float s = DotProduct(point, f.texvecs[0]) + f.texvecs[0][3];
    const float t = DotProduct(point, f.texvecs[1]) + f.texvecs[1][3];
    const float w = (float)f.width, h = (float)f.height;
    // Wraps the coordinate into one repeat of the texture: s = -3 with width 64 gives -3 + 64 =
    // 61.
    int x = (int)std::floor(s - w * std::floor(s / w));
    int y = (int)std::floor(t - h * std::floor(t / h));
    // NaN and far-off coordinates land inside by the clamps.
    if (!(x >= 0))
        x = 0;
    // Rounding can make the wrapped value equal the width: a tiny negative s becomes 64 in a
    // texture 64 wide and is clamped to 63.
    if (x > f.width - 1)
        x = f.width - 1;
    if (!(y >= 0))
        y = 0;
    if (y > f.height - 1)
        y = f.height - 1;
    return f.pixels[y * f.width + x] != 255;
}

// The segments still to walk; a hit anywhere answers the test, so the
// order of the walk does not change the result.
struct OpaqueSegment {
    int node;
    float start[3], stop[3];
};

// Non-zero when start..stop crosses a merged face below the node.
static int TestLineOpaque_r(int nodenum, const vec3_t start, const vec3_t stop)
{
    callstack_t<OpaqueSegment, 64> stack;
    auto push = [&](int node, const vec_t* a, const vec_t* b) {
        // Leaves are dropped, because a segment is stopped only by faces and never by a leaf's
        // contents.
        if (node < 0)
            return;
        OpaqueSegment& s = stack.emplace_back();
        s.node = node;
        VectorCopy(a, s.start);
        VectorCopy(b, s.stop);
    };
    push(nodenum, start, stop);
    while (!stack.empty()) {
        // A copy, because the pushes below may reuse the slot that is popped here.
        const OpaqueSegment seg = stack.back();
        stack.pop_back();
        const opaquenode_s& n = opaquenodes[seg.node];
        const vec_t front = NodeDistance(n, seg.start);
        const vec_t back = NodeDistance(n, seg.stop);
        if (front > 0.02 && back > 0.02) {
            push(n.children[0], seg.start, seg.stop);
        } else if (front < -0.02 && back < -0.02) {
            // The segment runs along the plane, so this node's own faces are not tested and the
            // whole segment goes down both sides.
            push(n.children[1], seg.start, seg.stop);
        } else if (std::fabs(front) <= 0.04 && std::fabs(back) <= 0.04) {
            push(n.children[1], seg.start, seg.stop);
            push(n.children[0], seg.start, seg.stop);
        } else {
            // The divisor cannot be zero, as equal distances are caught by the cases above. The
            // fraction can leave 0..1 when both ends are on one side: front 0.05 and back 0.01
            // give 1.25, which the clamp turns into the end point.
            vec_t frac = front / (front - back);
            if (frac < 0)
                frac = 0;
            if (frac > 1)
                frac = 1;
            vec3_t mid;
            for (int k = 0; k < 3; k++)
                mid[k] = seg.start[k] + (seg.stop[k] - seg.start[k]) * frac;
            for (int f = 0; f < n.numfaces; f++)
                if (TestLineOpaque_face(n.firstface + f, mid))
                    return 1;
            // The child on the start's side gets the part up to mid, and the other child gets the
            // rest.
            const int side = front < back ? 1 : 0;
            push(n.children[1 - side], mid, seg.stop);
            push(n.children[side], seg.start, mid);
        }
    }
    return 0;
}

// Non-zero when start..stop, moved by -origin, crosses a merged face of the
// model.
static int TestLineOpaque(int modelnum, const vec3_t origin, const vec3_t start, const vec3_t stop)
{
    // Clips the segment to the model's box before the walk, so models far from the segment cost
    // little. For each box face, a and b tell how far the two ends lie outside it.
    const opaquemodel_t& model = opaquemodels[modelnum];
    vec3_t s, e;
    VectorSubtract(start, origin, s);
    VectorSubtract(stop, origin, e);
    for (int axis = 0; axis < 3; axis++) {
        for (int face = 0; face < 2; face++) {
            vec_t a, b;
            if (face == 0) {
                a = s[axis] - model.maxs[axis];
                b = e[axis] - model.maxs[axis];
            } else {
                a = model.mins[axis] - s[axis];
                b = model.mins[axis] - e[axis];
            }
            // Both ends are outside this box face, or within 0.04 of it, so the segment misses the
            // model.
            if (a >= -0.04 && b >= -0.04)
                return 0;
            if (a > 0.04 || b > 0.04) {
                // Moves the outer end onto the box face. With a = 2 and b = -6 the fraction is
                // 0.25, so the start moves a quarter of the way. The new point is built apart
                // because s and e are both still being read.
                vec_t* out = a > b ? s : e;
                const vec_t frac = a / (a - b);
                vec3_t moved;
                for (int k = 0; k < 3; k++)
                    moved[k] = s[k] + (e[k] - s[k]) * frac;
                VectorCopy(moved, out);
            }
        }
    }
    return TestLineOpaque_r(model.headnode, s, e);
}

// Returns 1 with scale zero and style -1 when the segment is blocked. Otherwise it returns 0, with
// scale the product of the custom shadows crossed and style that of the dynamic shadow crossed, or
// -1 for none.
int TestSegmentAgainstOpaqueList(const vec3_t start, const vec3_t stop, float (&scale)[3], int& style)
{
    VectorFill(scale, 1);
    style = -1;
    for (const opaqueentry_t& entry : g_opaque_face_list) {
        if (!TestLineOpaque(entry.model, entry.origin, start, stop))
            continue;
        bool block;
        if (entry.transparent) {
            // Tints multiply, so two entities of 0.5 each let 0.25 through.
            for (int k = 0; k < 3; k++)
                scale[k] *= entry.transparency[k];
            block = false;
        } else if (entry.style == -1) {
            block = true;
        } else {
            // One segment can carry one shadow style only. Crossing entities of the same style is
            // fine, but a second, different style blocks the light. The test must come before
            // style is overwritten.
            block = style != -1 && style != entry.style;
            style = entry.style;
        }
        if (block) {
            VectorClear(scale);
            style = -1;
            return 1;
        }
    }
    return 0;
}

// The point must already be in the model's space, since no origin is taken off here. With solid
// set, ending in a solid leaf counts as a hit as well as lying on a face.
int TestPointOpaque_r(int nodenum, bool solid, const vec3_t point)
{
    callstack_t<int, 64> stack;
    int num = nodenum;
    for (;;) {
        while (num >= 0) {
            const opaquenode_s& n = opaquenodes[num];
            const vec_t d = NodeDistance(n, point);
            if (d > 0.12) {
                num = n.children[0];
            } else if (d < -0.12) {
                num = n.children[1];
            } else {
                // Within 0.12 of the plane the point may lie on one of the node's faces. If it
                // does not, both sides are searched: the front now, the back from the stack later.
                for (int f = 0; f < n.numfaces; f++)
                    if (TestLineOpaque_face(n.firstface + f, point))
                        return 1;
                stack.push_back(n.children[1]);
                num = n.children[0];
            }
        }
        // num is negative here and names leaf -1 - num; CheckModelTrees has made sure that the
        // leaves of the models' trees exist.
        if (solid && g_dleafs[-1 - num].contents == CONTENTS_SOLID)
            return 1;
        if (stack.empty())
            return 0;
        num = stack.back();
        stack.pop_back();
    }
}
