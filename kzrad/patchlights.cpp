// Patch light added to the lightmap samples: for every face, the faces
// whose samples lie on it, and the light interpolated from its patches at
// each of those samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bspfile.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"

const vec3_t totallight_default = {0, 0, 0};

std::vector<std::vector<int>> g_dependentfacelights;

namespace {

bool NoLightmapFace(int facenum)
{
    const dface_t& f = g_dfaces[facenum];
    return f.texinfo < 0 || f.texinfo >= g_numtexinfo || (g_texinfo[f.texinfo].flags & TEX_SPECIAL);
}

// The brightest sample light each face's call left unchanged (below the
// coring level), merged in face order after the run so the report never
// depends on which thread came first.
std::vector<discardedlight_t> s_discarded;

bool SamePoint(const vec_t* a, const vec_t* b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

}  // namespace

const vec_t* GetTotalLight(const patch_s* patch, int style)
{
    for (int k = 0; k < MAXLIGHTMAPS && patch->total_styles[k] != 255; k++)
        if (patch->total_styles[k] == style)
            return patch->total_light[k];
    return totallight_default;
}

void CreateFacelightDependencyList(const facelights_t& facelights)
{
    g_dependentfacelights.assign((size_t)g_numfaces, {});
    for (int g = 0; g < g_numfaces; g++) {
        if (NoLightmapFace(g))
            continue;
        const facesamples_t& fl = facelights.faces[(size_t)g];
        for (int k = 0; k < MAXLIGHTMAPS && g_dfaces[g].styles[k] != 255; k++) {
            const lightsample_t* samples = fl.samples[k];
            if (!samples)
                continue;
            for (int j = 0; j < fl.numsamples; j++) {
                const int f = samples[j].surface;
                if (f < 0 || f >= g_numfaces)
                    continue;
                // Faces are visited in order, so g can only be the last one
                // listed.
                std::vector<int>& list = g_dependentfacelights[(size_t)f];
                if (list.empty() || list.back() != g)
                    list.push_back(g);
            }
        }
    }
    // Newest first, as a list grown at its head.
    for (std::vector<int>& list : g_dependentfacelights)
        std::reverse(list.begin(), list.end());
    s_discarded.assign((size_t)g_numfaces, {});
    for (int f = 0; f < g_numfaces; f++)
        s_discarded[(size_t)f].item = f;
}

void FreeFacelightDependencyList()
{
    // The light AddPatchLights left out, in face order.
    MergeDiscardedLight(s_discarded);
    std::vector<discardedlight_t>().swap(s_discarded);
    std::vector<std::vector<int>>().swap(g_dependentfacelights);
}

void AddPatchLights(const triangulations_t& triangulations, const directlights_t& lights, facelights_t& facelights,
                    interpolationscratch_t& scratch, int facenum)
{
    if (NoLightmapFace(facenum) || (size_t)facenum >= g_dependentfacelights.size())
        return;
    discardedlight_t& discarded = s_discarded[(size_t)facenum];
    for (int g : g_dependentfacelights[(size_t)facenum]) {
        const dface_t& face = g_dfaces[g];
        const facesamples_t& fl = facelights.faces[(size_t)g];
        for (int j = 0; j < fl.numsamples; j++) {
            // The slots whose sample j lies on this face. Those at the
            // position of the first share one query (the weights depend
            // only on the point); any other is asked on its own.
            lightsample_t* smp[MAXLIGHTMAPS];
            int styles[MAXLIGHTMAPS];
            vec3_t add[MAXLIGHTMAPS];
            int count = 0;
            for (int k = 0; k < MAXLIGHTMAPS && face.styles[k] != 255; k++)
                if (fl.samples[k] && fl.samples[k][j].surface == facenum) {
                    smp[count] = &fl.samples[k][j];
                    styles[count++] = face.styles[k];
                }
            if (!count)
                continue;
            bool together = true;
            for (int i = 1; i < count; i++)
                together = together && SamePoint(smp[i]->pos, smp[0]->pos);
            if (together)
                InterpolateSampleLight(triangulations, scratch, smp[0]->pos, facenum, count, styles, add);
            else
                for (int i = 0; i < count; i++)
                    InterpolateSampleLight(triangulations, scratch, smp[i]->pos, facenum, 1, &styles[i], &add[i]);
            for (int i = 0; i < count; i++) {
                vec3_t sum;
                VectorAdd(smp[i]->light, add[i], sum);
                // A sum that is not finite is never kept nor reported.
                if (!std::isfinite(sum[0]) || !std::isfinite(sum[1]) || !std::isfinite(sum[2]))
                    continue;
                const vec_t m = std::max(sum[0], std::max(sum[1], sum[2]));
                if (m >= lights.corings[styles[i]])
                    VectorCopy(sum, smp[i]->light);
                else
                    RecordDiscardedLight(discarded, m, smp[i]->pos);
            }
        }
    }
}
