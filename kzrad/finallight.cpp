// The light lump: styles and offsets per face, the final conversion of
// sample light to bytes, and the removal of black style blocks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "entities.h"
#include "levelvocab.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"

// Starts at 0, so only positive light is ever recorded; the position belongs to that same record
// and changes with it.
vec_t g_maxdiscardedlight = 0;
vec3_t g_maxdiscardedpos = {0, 0, 0};

namespace {

// The range test comes before g_texinfo is indexed. The offset, conversion and reduction stages
// all skip faces by this one test, which keeps them agreed on which faces own light data.
bool NoLightmap(int facenum)
{
    const dface_t& f = g_dfaces[facenum];
    return f.texinfo < 0 || f.texinfo >= g_numtexinfo || (g_texinfo[f.texinfo].flags & TEX_SPECIAL);
}

// Records a dropped light when it is the brightest so far. Callers on the
// pool hold the lock.
void RecordDiscarded(vec_t value, const vec_t* pos)
{
    // The margin lets an earlier record stand against one that is brighter only by rounding.
    if (value > g_maxdiscardedlight + 1e-5) {
        g_maxdiscardedlight = value;
        VectorCopy(pos, g_maxdiscardedpos);
    }
}

// Counts up to the first 255, which relies on the styles being packed from the front.
int UsedSlots(const dface_t& f)
{
    int n = 0;
    while (n < MAXLIGHTMAPS && f.styles[n] != 255)
        n++;
    return n;
}

// A uniform number in [0, 2^31) fixed by face, sample and channel, so the
// dithering gives the same bytes on every run and for any thread count.
uint32_t JitterNumber(int facenum, int sample, int channel)
{
    // The channel takes the low three bits and the sample the bits above, with the face in the
    // upper half, so different inputs give different keys for any sample number below 2^29. The
    // mixing steps after it are reversible and keep the keys distinct.
    uint64_t x = ((uint64_t)(uint32_t)facenum << 32) ^ ((uint64_t)(uint32_t)sample << 3) ^ (uint64_t)channel;
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // Keeps the top 31 bits, so dividing by 2147483648 gives a number from 0 up to but not
    // including 1.
    return (uint32_t)(x >> 33);
}

// Starts at p, runs once along each of the twelve edges of an octahedron that reaches one unit out
// on every axis, and returns to p, so joining the points in order draws the whole shape.
void WriteMarker(FILE* f, const vec_t* p)
{
    static const int offsets[15][3] = {{0, 0, 0},  {1, 0, 0}, {0, 1, 0},  {-1, 0, 0}, {0, -1, 0},
                                       {1, 0, 0},  {0, 0, 1}, {-1, 0, 0}, {0, 0, -1}, {0, -1, 0},
                                       {0, 0, 1},  {0, 1, 0}, {0, 0, -1}, {1, 0, 0},  {0, 0, 0}};
    for (const int* o : offsets)
        fprintf(f, "%g %g %g\n", (double)(p[0] + o[0]), (double)(p[1] + o[1]), (double)(p[2] + o[2]));
}

// -drawsample: every style-0 sample near the chosen point. Written while
// other faces are converted; it reads positions only.
void WriteSamplePoints(const facelights_t& facelights)
{
    char name[4096];
    MapFileName(name, sizeof name, "_sample.pts");
    Log("Writing '%s' ...\n", name);
    FILE* f = fopen(name, "w");
    if (!f) {
        Log("Error.\n");
        return;
    }
    // Squared once here, so the distance test needs no square root per sample.
    vec_t r2 = g_rad.drawsample_radius * g_rad.drawsample_radius;
    for (int facenum = 0; facenum < g_numfaces; facenum++) {
        const facesamples_t& fl = facelights.faces[(size_t)facenum];
        if (!fl.samples[0])
            continue;
        for (int j = 0; j < fl.numsamples; j++) {
            vec3_t d;
            VectorSubtract(fl.samples[0][j].pos, g_rad.drawsample_origin, d);
            if (DotProduct(d, d) <= r2)
                WriteMarker(f, fl.samples[0][j].pos);
        }
    }
    fclose(f);
    Log("OK.\n");
}

}  // namespace

// Searches the models' face ranges; model 0 is the world and maps to entity 0. A face in no range
// also gets entity 0, and the result is null when there are no entities, so callers must check it.
entity_t* FaceEntity(int facenum)
{
    for (int m = 0; m < g_nummodels; m++) {
        const dmodel_t& mod = g_dmodels[m];
        if (facenum >= mod.firstface && facenum < mod.firstface + mod.numfaces)
            return m == 0 ? &g_entities[0] : EntityForModel(m);
    }
    return g_numentities > 0 ? &g_entities[0] : nullptr;
}

// The plain average of the corners, not weighted by area and without the model's offset. A face
// without edges gives the origin, which also avoids dividing by zero.
void FaceCentroid(int facenum, vec3_t out)
{
    const dface_t& f = g_dfaces[facenum];
    VectorClear(out);
    if (f.numedges <= 0)
        return;
    for (int k = 0; k < f.numedges; k++) {
        int se = g_dsurfedges[f.firstedge + k];
        int v = se >= 0 ? g_dedges[se].v[0] : g_dedges[-se].v[1];
        VectorAdd(out, g_dvertexes[v].point, out);
    }
    VectorScale(out, (vec_t)1.0 / f.numedges, out);
}

// Style 0 takes the first place whatever its light; the rest go to the brightest of 1 to 254, as
// 255 means empty. With total[3] = 40 and total[7] = 90 the result is 0, 7, 3, 255. Each pick is
// zeroed in total, so the caller finds only the dropped styles there afterwards.
void PickFaceStyles(vec_t total[MAX_STYLES_CORED], uint8_t styles[MAXLIGHTMAPS])
{
    styles[0] = 0;
    total[0] = 0;
    bool open = true;
    for (int k = 1; k < MAXLIGHTMAPS; k++) {
        int best = -1;
        vec_t bestval = 0;
        if (open) {
            for (int s = 1; s < 255; s++) {
                if (total[s] > bestval + 1e-5) {
                    best = s;
                    bestval = total[s];
                }
            }
        }
        if (best < 0) {
            open = false;
            styles[k] = 255;
            continue;
        }
        styles[k] = (uint8_t)best;
        total[best] = 0;
    }
}

// Each offset follows from the sizes of the faces before it, so the faces are handled one after
// another. Once it is done, FinalLightFace can fill any face's bytes independently of the others.
void PrecompLightmapOffsets(const triangulations_t& triangulations, const directlights_t& lights,
                            facelights_t& facelights)
{
    g_lightdatasize = 0;
    static vec_t total[MAX_STYLES_CORED];
    vec3_t direct[MAX_STYLES_CORED];
    vec3_t patch[MAX_STYLES_CORED];
    for (int facenum = 0; facenum < g_numfaces; facenum++) {
        if (NoLightmap(facenum))
            continue;
        dface_t& f = g_dfaces[facenum];
        facesamples_t& fl = facelights.faces[(size_t)facenum];
        memset(direct, 0, sizeof direct);
        for (int k = 0; k < MAXLIGHTMAPS && f.styles[k] != 255; k++) {
            if (!fl.samples[k])
                continue;
            vec_t* d = direct[f.styles[k]];
            for (int j = 0; j < fl.numsamples; j++)
                for (int c = 0; c < 3; c++)
                    d[c] = std::max(d[c], fl.samples[k][j].light[c]);
        }
        // The light of each style that the face's triangulations bring
        // from its patches and their neighbours.
        memset(patch, 0, sizeof patch);
        int numpatches = 0;
        const int* patches = nullptr;
        GetTriangulationPatches(triangulations, facenum, &numpatches, &patches);
        // Takes each channel's peak over the patches. Together with the sample peaks this
        // estimates how bright a style can get on the face, even one that reaches it only through
        // patches.
        for (int i = 0; i < numpatches; i++) {
            const patch_s& p = g_patches[patches[i]];
            for (int k = 0; k < MAXLIGHTMAPS && p.total_styles[k] != 255; k++)
                for (int c = 0; c < 3; c++)
                    patch[p.total_styles[k]][c] = std::max(patch[p.total_styles[k]][c], p.total_light[k][c]);
        }
        // Where a dropped style is reported: the centroid with the model's
        // offset, as the patches placed it.
        const vec_t* centroid = g_face_centroids[facenum];
        for (int s = 0; s < MAX_STYLES_CORED; s++) {
            // Adds channel by channel and then takes the largest: direct {10, 0, 0} with patch {0,
            // 0, 8} gives 10, not 18.
            total[s] = std::max(direct[s][0] + patch[s][0],
                                std::max(direct[s][1] + patch[s][1], direct[s][2] + patch[s][2]));
            // Written as a negated test so that a NaN total fails it too and is set to 0. A zeroed
            // style cannot be picked, except style 0, which PickFaceStyles keeps regardless.
            if (!(total[s] > lights.corings[s] * 0.01f)) {
                RecordDiscarded(total[s], centroid);
                total[s] = 0;
            }
        }
        uint8_t oldstyles[MAXLIGHTMAPS];
        lightsample_t* old[MAXLIGHTMAPS];
        // PickFaceStyles overwrites f.styles, and a style may move to another slot, so the old
        // styles and arrays are kept for matching by style number.
        memcpy(oldstyles, f.styles, sizeof oldstyles);
        memcpy(old, fl.samples, sizeof old);
        PickFaceStyles(total, f.styles);
        int used = 0;
        for (int k = 0; k < MAXLIGHTMAPS; k++) {
            fl.samples[k] = nullptr;
            if (f.styles[k] == 255)
                continue;
            used++;
            lightsample_t* from = nullptr;
            bool same = false;
            for (int o = 0; o < MAXLIGHTMAPS && oldstyles[o] != 255; o++)
                if (oldstyles[o] == f.styles[k] && old[o]) {
                    from = old[o];
                    same = true;
                    break;
                }
            // A style without samples of its own borrows the points of the old first slot, and its
            // light is cleared below. Going from styles {0, 5} to {0, 9, 5}, slot 1 gets those
            // points with no light and slot 2 gets the old samples of style 5.
            if (!from)
                from = old[0];
            // Each slot gets its own copy, even when two start from the same source, so the old
            // arrays can all be deleted below.
            lightsample_t* copy = new lightsample_t[(size_t)std::max(fl.numsamples, 1)];
            if (from)
                memcpy(copy, from, sizeof(lightsample_t) * (size_t)fl.numsamples);
            else
                memset(copy, 0, sizeof(lightsample_t) * (size_t)std::max(fl.numsamples, 1));
            if (!same)
                for (int j = 0; j < fl.numsamples; j++)
                    VectorClear(copy[j].light);
            fl.samples[k] = copy;
        }
        for (int s = 0; s < MAX_STYLES_CORED; s++)
            RecordDiscarded(total[s], centroid);
        for (int k = 0; k < MAXLIGHTMAPS; k++)
            delete[] old[k];
        f.lightofs = g_lightdatasize;
        // Three bytes per sample and style: 36 samples with two styles take 216. The sum stays in
        // 64 bits until the limit check has passed, and only then becomes an int.
        int64_t size = (int64_t)g_lightdatasize + (int64_t)fl.numsamples * 3 * used;
        kzassume(size <= g_max_map_lightdata, assume_MAX_MAP_LIGHTING);
        g_lightdatasize = (int)size;
    }
    // The pool stage writes these bytes; the buffer must not move then.
    ReserveLightData(g_lightdatasize);
}

// Scales in place, so a second call would apply the factor again.
void ScaleDirectLights(facelights_t& facelights)
{
    for (int facenum = 0; facenum < g_numfaces; facenum++) {
        const facesamples_t& fl = facelights.faces[(size_t)facenum];
        for (int k = 0; k < MAXLIGHTMAPS; k++) {
            if (!fl.samples[k])
                continue;
            for (int j = 0; j < fl.numsamples; j++)
                VectorScale(fl.samples[k][j].light, g_rad.direct_light_scale, fl.samples[k][j].light);
        }
    }
}

int FinalLightChannel(double v)
{
    // floor(v + 0.5), not yet clamped to a byte: the block of a style other
    // than 0 is the difference of two such values, and only that difference
    // is clamped. A huge light (no limiter) saturates at FINAL_LIGHT_MAX,
    // never a wrapped integer.
    double r = std::floor(v + 0.5);
    // The negated test also turns NaN into 0, which a plain r <= 0 would let through to the
    // conversion.
    if (!(r > 0))
        return 0;
    if (r >= FINAL_LIGHT_MAX)
        return FINAL_LIGHT_MAX;
    return (int)r;
}

// The order matters: minlight_f is applied before gamma and the limiter and is changed by them,
// while g_rad.minlight comes last and is a floor on the result.
void FinalLightValue(const vec_t in[3], vec_t minlight_f, int out[3])
{
    vec_t v[3];
    for (int c = 0; c < 3; c++) {
        v[c] = in[c] * g_rad.colour_lightscale[c];
        if (v[c] < minlight_f)
            v[c] = minlight_f;
    }
    // Gamma works relative to 256, which maps to itself: with an exponent of 0.5, 64 becomes 128.
    for (int c = 0; c < 3; c++)
        if (g_rad.colour_qgamma[c] != 1.0f)
            v[c] = (vec_t)(256.0 * std::pow(v[c] / 256.0, (double)g_rad.colour_qgamma[c]));
    // A scale or gamma can take a channel past the float range; it stays the
    // largest finite value, so the limiter's division keeps it bright instead
    // of turning it into NaN (a black sample).
    for (int c = 0; c < 3; c++)
        if (!(v[c] <= std::numeric_limits<vec_t>::max()))
            v[c] = std::numeric_limits<vec_t>::max();
    vec_t largest = std::max(v[0], std::max(v[1], v[2]));
    // A negative threshold turns the limiter off. With drawoverload, samples over the threshold
    // keep their light and the others are dimmed to a tenth, so the overloaded ones stand out.
    bool limited = g_rad.limitthreshold >= 0 && largest > g_rad.limitthreshold;
    if (limited) {
        if (!g_rad.drawoverload) {
            // One factor for all channels keeps the hue: with a threshold of 200, {400, 100, 50}
            // becomes {200, 50, 25}.
            vec_t scale = g_rad.limitthreshold / largest;
            VectorScale(v, scale, v);
        }
    } else if (g_rad.drawoverload) {
        VectorScale(v, (vec_t)0.1, v);
    }
    for (int c = 0; c < 3; c++) {
        if (v[c] < g_rad.minlight)
            v[c] = g_rad.minlight;
        out[c] = FinalLightChannel(v[c]);
    }
}

// A channel with its dither noise, truncated like the conversion to int;
// noise of any size gives a value the byte clamp saturates, never an
// integer out of range.
static int JitteredChannel(double v)
{
    return (int)std::clamp(v, -1024.0, 1024.0);
}

// Needs the offsets and the buffer from PrecompLightmapOffsets. It writes only the byte range of
// its own face, so faces can be converted in any order.
void FinalLightFace(const facelights_t& facelights, int facenum)
{
    // Tying the dump to face 0 makes it happen once per pass over the faces.
    if (facenum == 0 && g_rad.drawsample)
        WriteSamplePoints(facelights);
    if (NoLightmap(facenum))
        return;
    dface_t& f = g_dfaces[facenum];
    const facesamples_t& fl = facelights.faces[(size_t)facenum];
    int used = UsedSlots(f);
    if (!used || fl.numsamples <= 0)
        return;
    vec_t minlight_f = 0;
    if (const entity_t* ent = FaceEntity(facenum))
        minlight_f = FloatForKey(ent, "_minlight") * 128;
    std::vector<std::array<vec_t, 3>> base((size_t)fl.numsamples);
    std::vector<std::array<int, 3>> baseresult((size_t)fl.numsamples);
    bool colourjitter = g_rad.colour_jitter_hack[0] || g_rad.colour_jitter_hack[1] || g_rad.colour_jitter_hack[2];
    bool jitter = g_rad.jitter_hack[0] || g_rad.jitter_hack[1] || g_rad.jitter_hack[2];
    for (int k = 0; k < used; k++) {
        const lightsample_t* samples = fl.samples[k];
        for (int j = 0; j < fl.numsamples; j++) {
            if (f.styles[0] != 0)
                Warning("wrong f->styles[0]");
            vec3_t v;
            for (int c = 0; c < 3; c++)
                v[c] = samples ? std::max(samples[j].light[c], (vec_t)0) : 0;
            if (k == 0)
                VectorCopy(v, base[(size_t)j].data());
            else
                VectorAdd(v, base[(size_t)j].data(), v);
            int r[3];
            FinalLightValue(v, minlight_f, r);
            // Gamma and the limiter are not linear, so a style is converted together with style 0
            // and stores only what it adds. If style 0 alone gives 150 and both together are
            // limited to 200, the block holds 50.
            if (k > 0) {
                for (int c = 0; c < 3; c++)
                    r[c] -= baseresult[(size_t)j][(size_t)c];
            } else {
                // Saved before the dither is added, so the noise of style 0 does not leak into the
                // differences of the other styles.
                for (int c = 0; c < 3; c++)
                    baseresult[(size_t)j][(size_t)c] = r[c];
                if (colourjitter)
                    for (int c = 0; c < 3; c++) {
                        // Each channel draws its own number, which shifts the colour; a setting of
                        // 4 moves a channel by -2 to 2.
                        double u = JitterNumber(facenum, j, c);
                        r[c] = JitteredChannel(r[c] + (u * (1.0 / 2147483648.0) - 0.5) * g_rad.colour_jitter_hack[c]);
                    }
                if (jitter) {
                    // One draw shared by the three channels, so equal settings change the
                    // brightness rather than the hue.
                    float u = (float)JitterNumber(facenum, j, 3);
                    for (int c = 0; c < 3; c++)
                        r[c] = JitteredChannel(r[c] + g_rad.jitter_hack[c] * (u * (1.0f / 2147483648.0f) - 0.5f));
                }
            }
            // A face's blocks follow each other style by style: sample j of slot k lies k whole
            // blocks plus j samples after lightofs.
            uint8_t* out = g_dlightdata + f.lightofs + ((int64_t)k * fl.numsamples + j) * 3;
            for (int c = 0; c < 3; c++)
                out[c] = (uint8_t)std::clamp(r[c], 0, 255);
        }
    }
}

// Runs after the conversion. The data is packed into the same buffer, so the source is copied
// first and the blocks are read through the old offsets.
void ReduceLightmap(const facelights_t& facelights)
{
    std::vector<uint8_t> old(g_dlightdata, g_dlightdata + g_lightdatasize);
    g_lightdatasize = 0;
    for (int facenum = 0; facenum < g_numfaces; facenum++) {
        if (NoLightmap(facenum))
            continue;
        dface_t& f = g_dfaces[facenum];
        const entity_t* ent = FaceEntity(facenum);
        // A face of such an entity loses all its styles and copies no bytes, so the next face
        // starts at the same offset.
        if (ent && IntForKey(ent, "vorq_striprad")) {
            memset(f.styles, 255, sizeof f.styles);
            f.lightofs = g_lightdatasize;
            continue;
        }
        if (f.lightofs == -1)
            continue;
        uint8_t oldstyles[MAXLIGHTMAPS];
        memcpy(oldstyles, f.styles, sizeof oldstyles);
        int64_t oldofs = f.lightofs;
        int64_t block = (int64_t)facelights.faces[(size_t)facenum].numsamples * 3;
        f.lightofs = g_lightdatasize;
        memset(f.styles, 255, sizeof f.styles);
        int kept = 0;
        for (int k = 0; k < MAXLIGHTMAPS && oldstyles[k] != 255; k++) {
            int64_t from = oldofs + k * block;
            if (from < 0 || from + block > (int64_t)old.size())
                break;
            bool black = true;
            // Stops at the first nonzero byte; a block of no bytes counts as black and is dropped.
            for (int64_t b = 0; b < block && black; b++)
                black = old[(size_t)(from + b)] == 0;
            if (black)
                continue;
            ReserveLightData((int64_t)g_lightdatasize + block);
            memcpy(g_dlightdata + g_lightdatasize, old.data() + from, (size_t)block);
            g_lightdatasize += (int)block;
            // Styles are packed in the order their blocks are copied, so block and style numbers
            // still match. If the block of style 0 is black, another style moves into the first
            // place.
            f.styles[kept++] = oldstyles[k];
        }
    }
}
