// Copied floor light: the engine lights a point entity by the lightmap
// sample of the floor below its origin. An entity with "vorq_copylight"
// gets, in every style both floors have, the final light of the floor
// sample below its target entity. Runs once the final light is in the
// lump and before black style blocks are dropped; it changes lump bytes in
// place.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "extents.h"
#include "messages.h"
#include "rad.h"

namespace {

constexpr int kMaxSurfaces = 16;
constexpr int kMaxSamples = 4;
constexpr int kStyles = 256;
constexpr vec_t kTraceDepth = 2048;  // how far below an origin a floor is looked for

struct mlhsample_t {
    int index;            // within one style block, row-major, s fastest
    vec3_t position;
    int64_t light[kStyles];  // lump offset of the sample's bytes per present style, else -1
};

struct mlhsurface_t {
    int face;
    bool present[kStyles];  // the face has this style
    int slot[kStyles];      // its slot in the face's styles
    mlhsample_t samples[kMaxSamples];
    int numsamples;
};

// One end of a copy.
struct mdllight_t {
    vec3_t origin;
    vec3_t floor;  // where the downward trace met a lit face, else the origin
    mlhsurface_t surfaces[kMaxSurfaces];
    int numsurfaces;
};

// The face's texture extents in texels: the minima and the spans.
void MLH_CalcExtents(int facenum, int mins[2], int size[2])
{
    int emins[2], emaxs[2];
    GetFaceExtents(facenum, emins, emaxs);
    for (int k = 0; k < 2; k++) {
        mins[k] = emins[k] * 16;
        size[k] = (emaxs[k] - emins[k]) * 16;
    }
}

int MLH_AddFace(mdllight_t* ml, int facenum)
{
    for (int i = 0; i < ml->numsurfaces; i++)
        if (ml->surfaces[i].face == facenum)
            return -1;
    if (ml->numsurfaces >= kMaxSurfaces)
        return -1;
    mlhsurface_t& s = ml->surfaces[ml->numsurfaces];
    s.face = facenum;
    s.numsamples = 0;
    memset(s.present, 0, sizeof s.present);
    for (int k = 0; k < kStyles; k++)
        s.slot[k] = -1;
    const dface_t& f = g_dfaces[facenum];
    for (int k = 0; k < MAXLIGHTMAPS && f.styles[k] != 255; k++) {
        s.present[f.styles[k]] = true;
        s.slot[f.styles[k]] = k;
    }
    return ml->numsurfaces++;
}

void MLH_AddSample(mdllight_t* ml, int facenum, int width, int height, int s, int t, const vec_t* position)
{
    int i = MLH_AddFace(ml, facenum);
    if (i == -1)
        return;
    mlhsurface_t& surf = ml->surfaces[i];
    int index = s + t * width;
    for (int j = 0; j < surf.numsamples; j++)
        if (surf.samples[j].index == index)
            return;
    if (surf.numsamples >= kMaxSamples)
        return;
    mlhsample_t& sample = surf.samples[surf.numsamples++];
    sample.index = index;
    VectorCopy(position, sample.position);
    const int64_t lightofs = g_dfaces[facenum].lightofs;
    const int64_t block = (int64_t)width * height;
    for (int style = 0; style < kStyles; style++) {
        sample.light[style] = -1;
        if (!surf.present[style])
            continue;
        int64_t at = lightofs + (index + block * surf.slot[style]) * 3;
        // Only bytes inside the lump are ever copied from or to.
        if (at >= 0 && at + 3 <= g_lightdatasize)
            sample.light[style] = at;
    }
}

// Examines the faces of a node at the point where the trace crosses its
// plane: the first lit face whose texture extents hold the point gives the
// sample. True when one was found.
bool MLH_ExamineFaces(mdllight_t* ml, const bspnode_t& node, const vec_t* mid)
{
    for (int i = 0; i < node.numfaces; i++) {
        const int facenum = node.firstface + i;
        const dface_t& f = g_dfaces[facenum];
        if (!strncmp(GetTextureByNumber(f.texinfo), "sky", 3) || f.lightofs == -1)
            continue;
        const bsptexinfo_t& tex = g_texinfo[f.texinfo];
        const float sf = CalculatePointVecsProduct(mid, tex.vecs[0]);
        const float tf = CalculatePointVecsProduct(mid, tex.vecs[1]);
        if (!(std::fabs(sf) < 1e9f) || !(std::fabs(tf) < 1e9f))
            continue;
        const int s = (int)sf, t = (int)tf;
        int mins[2], size[2];
        MLH_CalcExtents(facenum, mins, size);
        const int ds = s - mins[0], dt = t - mins[1];
        if (ds >= 0 && ds <= size[0] && dt >= 0 && dt <= size[1]) {
            MLH_AddSample(ml, facenum, size[0] / 16 + 1, size[1] / 16 + 1, ds / 16, dt / 16, mid);
            return true;
        }
    }
    return false;
}

// The downward trace through the world's drawing tree from node 0: the
// near side of each crossed plane first, then the faces on the plane, then
// the far side; the first face found ends the whole walk. Kept on an
// explicit stack and limited to one visit per node, which every tree
// allows: a level whose nodes lead round in a circle (or share subtrees
// without end) has the trace stopped instead of running for ever.
void MLH_GetSamples_r(mdllight_t* ml, int startnode, const vec_t* start, const vec_t* end)
{
    struct Pending {  // a crossed node whose faces and far side are still to come
        int node;
        int farside;
        vec3_t mid, end;
    };
    std::vector<Pending> pending;
    int node = startnode;
    vec3_t a0, b0;
    VectorCopy(start, a0);
    VectorCopy(end, b0);
    int64_t visits = 0;
    for (;;) {
        if (node >= 0) {
            if (node >= g_numnodes || ++visits > g_numnodes)
                return;
            const bspnode_t& n = g_dnodes[node];
            const dplane_t& plane = g_dplanes[n.planenum];
            const vec_t a = DotProduct(a0, plane.normal) - plane.dist;
            const vec_t b = DotProduct(b0, plane.normal) - plane.dist;
            const int side = a < 0;
            if ((b < 0) == side) {
                node = n.children[side];
                continue;
            }
            Pending p;
            p.node = node;
            p.farside = !side;
            const vec_t frac = a / (a - b);
            for (int k = 0; k < 3; k++)
                p.mid[k] = a0[k] + (b0[k] - a0[k]) * frac;
            VectorCopy(b0, p.end);
            pending.push_back(p);
            VectorCopy(p.mid, b0);
            node = n.children[side];
            continue;
        }
        // A leaf ends this branch: back to the nearest crossed plane.
        if (pending.empty())
            return;
        Pending p = pending.back();
        pending.pop_back();
        if (MLH_ExamineFaces(ml, g_dnodes[p.node], p.mid)) {
            VectorCopy(p.mid, ml->floor);
            return;
        }
        node = g_dnodes[p.node].children[p.farside];
        VectorCopy(p.mid, a0);
        VectorCopy(p.end, b0);
    }
}

void MLH_mdllightCreate(mdllight_t* ml)
{
    ml->numsurfaces = 0;
    VectorCopy(ml->origin, ml->floor);
    vec3_t end;
    VectorCopy(ml->origin, end);
    end[2] -= kTraceDepth;
    if (g_numnodes > 0)
        MLH_GetSamples_r(ml, 0, ml->origin, end);
}

}  // namespace

int MLH_CopyLight(const vec_t* from, const vec_t* to)
{
    // About 140 KB each: kept off the stack.
    std::vector<mdllight_t> ends(2);
    mdllight_t& src = ends[0];
    mdllight_t& dst = ends[1];
    VectorCopy(from, src.origin);
    MLH_mdllightCreate(&src);
    VectorCopy(to, dst.origin);
    MLH_mdllightCreate(&dst);
    if (src.numsurfaces == 0 || dst.numsurfaces == 0)
        return -1;
    const mlhsurface_t& srcsurf = src.surfaces[0];
    const mlhsample_t& srcsample = srcsurf.samples[0];
    int count = 0;
    for (int i = 0; i < dst.numsurfaces; i++) {
        const mlhsurface_t& surf = dst.surfaces[i];
        for (int j = 0; j < surf.numsamples; j++) {
            const mlhsample_t& sample = surf.samples[j];
            for (int style = 0; style < kStyles; style++) {
                if (!surf.present[style] || !srcsurf.present[style])
                    continue;
                if (sample.light[style] < 0 || srcsample.light[style] < 0)
                    continue;
                memmove(g_dlightdata + sample.light[style], g_dlightdata + srcsample.light[style], 3);
                Developer(DEVELOPER_LEVEL_SPAM, "Mdl Light Hack: face (%d) sample (%d) style (%d) position (%f,%f,%f)\n",
                          surf.face, sample.index, style, (double)sample.position[0], (double)sample.position[1],
                          (double)sample.position[2]);
            }
            count++;
        }
    }
    Developer(DEVELOPER_LEVEL_MESSAGE, "Mdl Light Hack: %d sample light copied from (%f,%f,%f) to (%f,%f,%f)\n", count,
              (double)src.floor[0], (double)src.floor[1], (double)src.floor[2], (double)dst.floor[0],
              (double)dst.floor[1], (double)dst.floor[2]);
    return count;
}

void MdlLightHack()
{
    int entities = 0;
    int samples = 0;
    bool any = false;
    for (int i = 0; i < g_numentities; i++) {
        const entity_t* ent = &g_entities[i];
        const char* target = ValueForKey(ent, "vorq_copylight");
        if (!*target)
            continue;
        any = true;
        const entity_t* from = FindTargetEntity(target);
        if (!from) {
            Warning("target entity '%s' not found", target);
            continue;
        }
        vec3_t to, origin;
        GetVectorForKey(ent, "origin", to);
        GetVectorForKey(from, "origin", origin);
        int n = MLH_CopyLight(origin, to);
        if (n == -1) {
            Warning("can not copy light from (%f,%f,%f)", (double)origin[0], (double)origin[1], (double)origin[2]);
            continue;
        }
        entities++;
        samples += n;
    }
    if (any)
        Log("Adjust mdl light: modified %d samples for %d entities\n", samples, entities);
}
