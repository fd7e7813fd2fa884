// Face planes, the leaf of a point and the search for a point that lies in
// the open world (not solid, not sky, not inside an opaque entity).
#include <vector>

#include "bspfile.h"
#include "bsptrace.h"
#include "messages.h"
#include "rad.h"

// Turns face numbers into oriented planes and points into leaves, and combines both to find a
// nearby point in the open world. HuntForWorld moves candidate points onto a shifted plane, drops
// those inside an opaque entity and looks up the rest with PointInLeaf_Worst, whose tie rule is
// WorseLeaf. MakeBackplanes has to run before a face with its side set is asked for its plane, and
// the opaque list and its models must be built before a hunt, or opaque entities go unnoticed.
std::vector<dplane_t> backplanes;

void MakeBackplanes()
{
    // Sized by the level's planes: the level format allows more planes than
    // the engine does.
    backplanes.assign(g_numplanes, dplane_t{});
    for (int i = 0; i < g_numplanes; i++) {
        VectorNegate(g_dplanes[i].normal, backplanes[i].normal);
        backplanes[i].dist = -g_dplanes[i].dist;
    }
}

const dplane_t* getPlaneFromFace(const dface_t* face)
{
    if (!face)
        Error("getPlaneFromFace() face was NULL\n");
    return face->side ? &backplanes[face->planenum] : &g_dplanes[face->planenum];
}

const dplane_t* getPlaneFromFaceNumber(unsigned int facenum)
{
    return getPlaneFromFace(&g_dfaces[facenum]);
}

vec_t PatchPlaneDist(const patch_s* patch)
{
    const dplane_t* plane = getPlaneFromFaceNumber(patch->facenum);
    // An offset changes dist by its share along the normal: normal (0, 0, 1), dist 64 and offset
    // (0, 0, 16) give 80, while a sideways offset changes nothing.
    return plane->dist + DotProduct(plane->normal, g_face_offset[patch->facenum]);
}

bspleaf_t* PointInLeaf(const vec3_t point)
{
    if (g_numnodes == 0)
        return &g_dleafs[0];
    return &g_dleafs[LeafnumForPoint(point, 0)];
}

// Of two leaves a point touches, the one that stands for both.
static int WorseLeaf(int r1, int r2)
{
    const int c1 = g_dleafs[r1].contents;
    const int c2 = g_dleafs[r2].contents;
    if (r1 == 0 || c1 == CONTENTS_SOLID)
        return r1;
    if (r2 == 0 || c2 == CONTENTS_SOLID)
        return r2;
    if (c1 == CONTENTS_SKY)
        return r1;
    if (c2 == CONTENTS_SKY)
        return r2;
    // Different open contents, such as empty and water, give leaf 0, which HuntForWorld rejects,
    // so a point on a water surface is not accepted there.
    return c1 == c2 ? r1 : 0;
}

bspleaf_t* PointInLeaf_Worst(const vec3_t point)
{
    if (g_numnodes == 0)
        return &g_dleafs[0];
    return &g_dleafs[LeafnumForPointNear(point, 0.12, WorseLeaf, 0)];
}

// True when the point lies inside an entity of the opaque list.
static bool InsideOpaqueEntity(const vec3_t point)
{
    for (const opaqueentry_t& entry : g_opaque_face_list) {
        const opaquemodel_t& model = opaquemodels[entry.model];
        vec3_t q;
        // Bounds and tree are in the model's own coordinates, so the entity's origin is taken off
        // first.
        VectorSubtract(point, entry.origin, q);
        if (q[0] < model.mins[0] || q[0] > model.maxs[0] || q[1] < model.mins[1] || q[1] > model.maxs[1] ||
            q[2] < model.mins[2] || q[2] > model.maxs[2])
            continue;
        if (TestPointOpaque_r(model.headnode, entry.blockopaque, q))
            return true;
    }
    return false;
}

bspleaf_t* HuntForWorld(vec_t* point, const vec_t* plane_offset, const dplane_t* plane, int hunt_size,
                        vec_t hunt_scale, vec_t hunt_offset)
{
    dplane_t workplane = *plane;
    workplane.dist += DotProduct(plane->normal, plane_offset);
    vec3_t original;
    VectorCopy(point, original);
    const vec_t offsets[3] = {0, -hunt_scale, hunt_scale};
    vec_t best = 1e8f;
    bspleaf_t* result = nullptr;
    vec3_t chosen;
    VectorCopy(original, chosen);

    for (int a = 0; a < hunt_size; a++) {
        for (int x = 0; x < 3; x++)
            for (int y = 0; y < 3; y++)
                for (int z = 0; z < 3; z++) {
                    const bool centre = x == 0 && y == 0 && z == 0;
                    // Ring 0 is the snapped start alone and a later ring adds 26 neighbours, so a
                    // hunt_size of 2 tries 27 offsets and 0 tries none.
                    if (a == 0 && !centre)
                        continue;
                    vec3_t candidate = {original[0] + a * offsets[x], original[1] + a * offsets[y],
                                        original[2] + a * offsets[z]};
                    SnapToPlane(&workplane, candidate, hunt_offset);
                    if (InsideOpaqueEntity(candidate))
                        continue;
                    vec3_t delta;
                    VectorSubtract(candidate, original, delta);
                    const vec_t d2 = DotProduct(delta, delta);
                    // Measured after snapping, and tested before the leaf lookup so that a farther
                    // candidate costs no tree walk.
                    if (!(d2 < best))
                        continue;
                    bspleaf_t* leaf = PointInLeaf_Worst(candidate);
                    if (leaf == &g_dleafs[0] || leaf->contents == CONTENTS_SOLID || leaf->contents == CONTENTS_SKY)
                        continue;
                    if (centre) {
                        VectorCopy(candidate, point);
                        return leaf;
                    }
                    best = d2;
                    VectorCopy(candidate, chosen);
                    result = leaf;
                }
        if (result)
            break;
    }
    VectorCopy(chosen, point);
    return result;
}
