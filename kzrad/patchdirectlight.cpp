// The direct light of a face's patches, while the face's lightmap is built:
// the sample light over each patch's area, the fast lights gathered at the
// patch origin, and the four styles each patch keeps.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bspfile.h"
#include "rad.h"
#include "winding.h"

namespace {

// The work sums of one patch while its face is built: entry k of each sum
// holds the light of styles[k].
struct patchwork_t {
    patch_s* patch;
    uint8_t styles[ALLSTYLES];
    std::vector<colour_t> sample, total, direct;
    int numstyles;

    // The entry of a style, added when missing; -1 when all are taken.
    int Entry(uint8_t style)
    {
        for (int k = 0; k < numstyles; k++)
            if (styles[k] == style)
                return k;
        if (numstyles == ALLSTYLES - 1)
            return -1;
        styles[numstyles] = style;
        Grow(numstyles + 1);
        return numstyles - 1;
    }
    void Grow(int n)
    {
        numstyles = n;
        sample.resize((size_t)n, colour_t{0, 0, 0});
        total.resize((size_t)n, colour_t{0, 0, 0});
        direct.resize((size_t)n, colour_t{0, 0, 0});
    }
};

// Slot 0 and the three brightest further entries into out (255 and zero
// for none); the light of entries left over is recorded as discarded.
void ReducePatchStyles(const patchwork_t& w, const std::vector<colour_t>& light, uint8_t styles[MAXLIGHTMAPS],
                       vec3_t out[MAXLIGHTMAPS], discardedlight_t& discard)
{
    std::vector<vec_t> peaks((size_t)w.numstyles);
    for (int k = 0; k < w.numstyles; k++)
        peaks[(size_t)k] = MaxChannel(light[(size_t)k]);
    int chosen[MAXLIGHTMAPS];
    ReduceFaceSlots(peaks.data(), w.numstyles, chosen);
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        if (chosen[k] < 0) {
            styles[k] = 255;
            VectorClear(out[k]);
            continue;
        }
        styles[k] = w.styles[chosen[k]];
        for (int c = 0; c < 3; c++)
            out[k][c] = light[(size_t)chosen[k]][(size_t)c];
        peaks[(size_t)chosen[k]] = 0;
    }
    for (int k = 1; k < w.numstyles; k++)
        RecordDiscardedLight(discard, peaks[(size_t)k], w.patch->origin);
}

}  // namespace

// The patches' direct light: the sample light over each patch's area, and
// the fast lights gathered at its origin.
void PatchDirectLight(const directlights_t& lights, const lightinfo_t& l, const uint8_t* slotstyles,
                      const std::vector<std::vector<colour_t>>& slots, finescratch_t& sc, samplesink_t& sink)
{
    const int facenum = l.facenum;
    std::vector<patchwork_t> work;
    for (patch_s* p = g_face_patches[(size_t)facenum]; p; p = p->next) {
        patchwork_t w;
        w.patch = p;
        memset(w.styles, 255, sizeof w.styles);
        w.styles[0] = 0;
        w.Grow(1);
        p->samples = 0;
        work.push_back(std::move(w));
    }
    if (work.empty())
        return;
    const int numslots = (int)slots.size();

    // Each patch polygon in texture coordinates, and its bounds.
    const bsptexinfo_t& tx = g_texinfo[g_dfaces[facenum].texinfo];
    std::vector<Winding> texpolys(work.size());
    std::vector<std::array<vec_t, 4>> bounds(work.size());
    for (size_t n = 0; n < work.size(); n++) {
        const Winding& pw = *work[n].patch->winding;
        Winding& tw = texpolys[n];
        tw = Winding(pw.m_NumPoints);
        for (uint32_t k = 0; k < pw.m_NumPoints; k++) {
            vec3_t p;
            VectorSubtract(pw.m_Points[k], g_face_offset[facenum], p);
            VectorSubtract(p, l.texorigin, p);
            tw.m_Points[k][0] = DotProduct(p, tx.vecs[0]);
            tw.m_Points[k][1] = DotProduct(p, tx.vecs[1]);
            tw.m_Points[k][2] = 0;
        }
        tw.RemoveColinearPoints((vec_t)0.04);
        std::array<vec_t, 4> bb = {1e30f, 1e30f, -1e30f, -1e30f};
        for (uint32_t k = 0; k < tw.m_NumPoints; k++)
            for (int a = 0; a < 2; a++) {
                bb[(size_t)a] = std::min(bb[(size_t)a], tw.m_Points[k][a]);
                bb[(size_t)a + 2] = std::max(bb[(size_t)a + 2], tw.m_Points[k][a]);
            }
        bounds[n] = bb;
    }

    // The samples' light over the part of each patch they cover.
    std::vector<int> slotentry((size_t)numslots);
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++) {
            const size_t k = (size_t)(i + cols * j);
            const vec_t s = (vec_t)((l.texmins[0] + i) * 16), t = (vec_t)((l.texmins[1] + j) * 16);
            const vec_t lo[2] = {s - 8, t - 8}, hi[2] = {s + 8, t + 8};
            for (size_t n = 0; n < work.size(); n++) {
                const std::array<vec_t, 4>& bb = bounds[n];
                // Wholly outside (beyond the clip epsilon): nothing to clip.
                if (bb[2] < lo[0] || bb[0] > hi[0] || bb[3] < lo[1] || bb[1] > hi[1])
                    continue;
                Winding w(texpolys[n]);
                const vec3_t normals[4] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
                const vec_t dists[4] = {lo[0], -hi[0], lo[1], -hi[1]};
                for (int c = 0; c < 4 && w.m_NumPoints > 0; c++)
                    w.Clip(normals[c], dists[c], false, (vec_t)0.04);
                if (w.m_NumPoints == 0)
                    continue;
                const vec_t area = w.getArea() / 256;
                patchwork_t& pw = work[n];
                pw.patch->samples += area;
                for (int slot = 0; slot < numslots; slot++) {
                    const int e = pw.Entry(slotstyles[slot]);
                    if (e < 0) {
                        TooManyStylesWarning(sink, nullptr);
                        continue;
                    }
                    for (int c = 0; c < 3; c++)
                        pw.sample[(size_t)e][(size_t)c] += area * slots[(size_t)slot][k][(size_t)c];
                }
            }
        }
    for (patchwork_t& pw : work) {
        if (pw.patch->samples <= 0.0016f) {
            pw.patch->samples = 0;
            continue;
        }
        for (int e = 0; e < pw.numstyles; e++)
            for (int c = 0; c < 3; c++)
                pw.direct[(size_t)e][(size_t)c] += pw.sample[(size_t)e][(size_t)c] / pw.patch->samples;
    }

    // The fast lights at each patch origin, front and (translucent) back.
    int lastofs = -2, lastbackofs = -2;
    uint8_t styles[ALLSTYLES];
    for (patchwork_t& pw : work) {
        patch_s* p = pw.patch;
        memcpy(styles, pw.styles, sizeof styles);
        LeafRow(&g_dleafs[p->leaf_number], sc.pvs, lastofs);
        memset(sc.gather, 0, sizeof sc.gather);
        GatherSampleLight(lights, sink, p->origin, sc.pvs.data(), l.facenormal, sc.gather, styles, 1, l.miptex,
                          facenum);
        if (l.translucent) {
            vec3_t backpos, backnormal;
            VectorMA(p->origin, -(g_rad.translucentdepth + 1), l.facenormal, backpos);
            VectorScale(l.facenormal, -1, backnormal);
            PointRow(backpos, sc.backpvs, lastbackofs);
            memset(sc.back, 0, sizeof sc.back);
            GatherSampleLight(lights, sink, backpos, sc.backpvs.data(), backnormal, sc.back, styles, 1, l.miptex,
                              facenum);
            for (int k = 0; k < ALLSTYLES && styles[k] != 255; k++)
                for (int c = 0; c < 3; c++)
                    sc.gather[k][c] =
                        (1 - l.translucent_colour[c]) * sc.gather[k][c] + l.translucent_colour[c] * sc.back[k][c];
        }
        const int used = CountSlots(styles);
        if (used > pw.numstyles) {
            memcpy(pw.styles, styles, sizeof styles);
            pw.Grow(used);
        }
        for (int k = 0; k < used; k++)
            for (int c = 0; c < 3; c++)
                pw.total[(size_t)k][(size_t)c] += sc.gather[k][c];
    }

    for (patchwork_t& pw : work) {
        ReducePatchStyles(pw, pw.total, pw.patch->total_styles, pw.patch->total_light, sink.discard);
        ReducePatchStyles(pw, pw.direct, pw.patch->direct_styles, pw.patch->direct_light, sink.discard);
    }
}
