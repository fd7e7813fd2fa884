// Face lightmaps: the samples of every face, their light per style, and
// the four styles a face keeps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "extents.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"
#include "winding.h"

facesamples_t facelight[MAX_MAP_FACES];

namespace {

// Texture frame of a face: O + s T0 + t T1 lies on the face plane.
struct faceframe_t {
    vec3_t normal;
    vec_t dist;
    vec3_t T[2];
    vec3_t origin;
};

void PrintFacePolygon(int facenum)
{
    Winding w(g_dfaces[facenum], (vec_t)0.04);
    for (uint32_t i = 0; i < w.m_NumPoints; i++)
        Log("(%4.3f %4.3f %4.3f) ", (double)w.m_Points[i][0], (double)w.m_Points[i][1], (double)w.m_Points[i][2]);
    Log("\n");
}

void FaceFrame(int facenum, faceframe_t& fr)
{
    const dface_t& f = g_dfaces[facenum];
    const dplane_t& p = g_dplanes[f.planenum];
    if (f.side) {
        VectorScale(p.normal, -1, fr.normal);
        fr.dist = -p.dist;
    } else {
        VectorCopy(p.normal, fr.normal);
        fr.dist = p.dist;
    }
    const bsptexinfo_t& tx = g_texinfo[f.texinfo];
    vec3_t axis[2], texnormal;
    for (int i = 0; i < 2; i++)
        for (int c = 0; c < 3; c++)
            axis[i][c] = tx.vecs[i][c];
    CrossProduct(axis[1], axis[0], texnormal);
    vec_t len = std::sqrt(DotProduct(texnormal, texnormal));
    if (len < 1e-5)
        VectorClear(texnormal);
    else
        VectorScale(texnormal, 1 / len, texnormal);
    vec_t distscale = DotProduct(texnormal, fr.normal);
    if (distscale == 0) {
        ThreadLock();
        Log("Malformed face (%d) normal @ \n", facenum);
        PrintFacePolygon(facenum);
        ThreadUnlock();
        kzassume(false, assume_MALFORMED_TEXTURE_FACE);
    }
    if (distscale < 0) {
        VectorScale(texnormal, -1, texnormal);
        distscale = -distscale;
    }
    for (int i = 0; i < 2; i++) {
        int j = 1 - i;
        vec3_t cross;
        CrossProduct(axis[j], fr.normal, cross);
        vec_t d = DotProduct(axis[i], cross);
        VectorScale(cross, d != 0 ? 1 / d : 0, fr.T[i]);
    }
    for (int c = 0; c < 3; c++)
        fr.origin[c] = -tx.vecs[0][3] * fr.T[0][c] - tx.vecs[1][3] * fr.T[1][c];
    vec_t move = -(DotProduct(fr.normal, fr.origin) - fr.dist) / distscale;
    for (int c = 0; c < 3; c++)
        fr.origin[c] += texnormal[c] * move;
}

}  // namespace

void ReduceFaceSlots(const vec_t peaks[], int numslots, int chosen[MAXLIGHTMAPS])
{
    std::vector<vec_t> left(peaks, peaks + numslots);
    chosen[0] = 0;
    for (int k = 1; k < MAXLIGHTMAPS; k++) {
        int best = -1;
        for (int slot = 1; slot < numslots; slot++)
            if (left[(size_t)slot] > 1e-5 && (best < 0 || left[(size_t)slot] > left[(size_t)best]))
                best = slot;
        chosen[k] = best;
        if (best >= 0)
            left[(size_t)best] = 0;
    }
}

void BuildFacelights(int facenum)
{
    dface_t& f = g_dfaces[facenum];
    facesamples_t& fl = facelight[facenum];
    f.lightofs = -1;
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        delete[] fl.samples[k];
        fl.samples[k] = nullptr;
    }
    fl.numsamples = 0;
    if (g_texinfo[f.texinfo].flags & TEX_SPECIAL) {
        memset(f.styles, 255, sizeof f.styles);
        return;
    }
    // Face style slots: style 0 first; further styles join as lights of
    // other styles reach the samples.
    uint8_t slotstyles[MAX_STYLES_CORED];
    memset(slotstyles, 255, sizeof slotstyles);
    slotstyles[0] = 0;
    int numslots = 1;

    faceframe_t fr;
    FaceFrame(facenum, fr);

    int mins[2], maxs[2];
    GetFaceExtents(facenum, mins, maxs);
    int size[2] = {maxs[0] - mins[0], maxs[1] - mins[1]};
    if (size[0] > MAX_LIGHTMAP_EXTENT || size[1] > MAX_LIGHTMAP_EXTENT || size[0] < 0 || size[1] < 0) {
        ThreadLock();
        PrintOnce("\nfor Face %d (texture %s) at ", facenum, GetTextureByNumber(f.texinfo));
        PrintFacePolygon(facenum);
        ThreadUnlock();
        Error("Bad surface extents (%d x %d)\nCheck the file VORQProblems.html for a detailed explanation of this "
              "problem",
              size[0], size[1]);
    }
    int64_t numsamples = (int64_t)(size[0] + 1) * (size[1] + 1);
    kzassume(numsamples < 4226, assume_MAX_SINGLEMAP);

    // The sample points on the face plane, lit half a unit in front of it.
    std::vector<std::vector<lightsample_t>> slots((size_t)numslots,
                                                  std::vector<lightsample_t>((size_t)numsamples));
    for (int j = 0; j <= size[1]; j++)
        for (int i = 0; i <= size[0]; i++) {
            vec_t s = (vec_t)((mins[0] + i) * 16), t = (vec_t)((mins[1] + j) * 16);
            lightsample_t smp = {};
            smp.surface = facenum;
            for (int c = 0; c < 3; c++)
                smp.pos[c] = fr.origin[c] + s * fr.T[0][c] + t * fr.T[1][c];
            for (auto& slot : slots)
                slot[(size_t)(i + (size[0] + 1) * j)] = smp;
        }

    // Ambient light on style 0.
    if (g_rad.ambient[0] || g_rad.ambient[1] || g_rad.ambient[2])
        for (lightsample_t& smp : slots[0])
            VectorAdd(smp.light, g_rad.ambient, smp.light);

    // The four styles the face keeps: style 0 and the brightest others.
    std::vector<vec_t> peaks(slots.size(), 0);
    vec3_t centroid;
    FaceCentroid(facenum, centroid);
    for (size_t k = 0; k < slots.size(); k++) {
        for (const lightsample_t& smp : slots[k])
            peaks[k] = std::max(peaks[k], std::max(smp.light[0], std::max(smp.light[1], smp.light[2])));
        if (k > 0 && peaks[k] <= g_rad.corings[slotstyles[k]] * 0.1f) {
            ThreadLock();
            if (peaks[k] > g_maxdiscardedlight + 1e-5) {
                g_maxdiscardedlight = peaks[k];
                VectorCopy(centroid, g_maxdiscardedpos);
            }
            ThreadUnlock();
            peaks[k] = 0;
        }
    }
    int chosen[MAXLIGHTMAPS];
    ReduceFaceSlots(peaks.data(), (int)peaks.size(), chosen);
    fl.numsamples = (int)numsamples;
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        if (chosen[k] < 0) {
            f.styles[k] = 255;
            continue;
        }
        f.styles[k] = slotstyles[chosen[k]];
        fl.samples[k] = new lightsample_t[(size_t)numsamples];
        memcpy(fl.samples[k], slots[(size_t)chosen[k]].data(), sizeof(lightsample_t) * (size_t)numsamples);
        peaks[(size_t)chosen[k]] = 0;
    }
    for (size_t k = 1; k < peaks.size(); k++)
        if (peaks[k] > g_maxdiscardedlight + 1e-5) {
            ThreadLock();
            if (peaks[k] > g_maxdiscardedlight + 1e-5) {
                g_maxdiscardedlight = peaks[k];
                VectorCopy(centroid, g_maxdiscardedpos);
            }
            ThreadUnlock();
        }
}

void FreeFacelights()
{
    for (int i = 0; i < MAX_MAP_FACES; i++) {
        for (int k = 0; k < MAXLIGHTMAPS; k++) {
            delete[] facelight[i].samples[k];
            facelight[i].samples[k] = nullptr;
        }
        facelight[i].numsamples = 0;
    }
}
