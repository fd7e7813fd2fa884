// Direct light at a point: the light of every style that reaches a point of
// a surface from the direct light sources in leaves its leaf can see; and
// the record of the brightest light a work item drops, merged in item order.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"

void RecordDiscardedLight(discardedlight_t& d, vec_t light, const vec_t* pos)
{
    if (light > d.light + 1e-5f) {
        d.light = light;
        VectorCopy(pos, d.pos);
    }
}

void MergeDiscardedLight(std::vector<discardedlight_t>& records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const discardedlight_t& a, const discardedlight_t& b) { return a.item < b.item; });
    for (const discardedlight_t& d : records)
        if (d.light > g_maxdiscardedlight + 1e-5f) {
            g_maxdiscardedlight = d.light;
            VectorCopy(d.pos, g_maxdiscardedpos);
        }
    records.clear();
}

int stylewarningcount = 0;
int stylewarningnext = 1;

// The caller holds the lock or is the only thread running.
static void CountStyleWarning(const stylewarning_t& w)
{
    // Silent warnings are counted too. After the message at 4 the next one is due at 8, so
    // warnings 5 to 7 only raise the count.
    if (++stylewarningcount >= stylewarningnext) {
        stylewarningnext *= 2;
        if (w.known)
            Warning("Too many direct light styles on a face(%f,%f,%f)", w.pos[0], w.pos[1], w.pos[2]);
        else
            Warning("Too many direct light styles on a face(?,?,?)");
        Warning(" total %d warnings for too many styles", stylewarningcount);
    }
}

void TooManyStylesWarning(samplesink_t& sink, const vec_t* pos)
{
    stylewarning_t w;
    if (pos) {
        w.known = true;
        VectorCopy(pos, w.pos);
    }
    sink.stylewarnings.push_back(w);
}

// Replays collected warnings into the shared count. It takes no lock itself, and the order of the
// list decides which positions get printed.
void PrintStyleWarnings(const std::vector<stylewarning_t>& list)
{
    for (const stylewarning_t& w : list)
        CountStyleWarning(w);
}

static const vec3_t zero3 = {0, 0, 0};

// The receiver cosine with the angular fade of the lit face's texture.
static inline vec_t Faded(vec_t c, bool fade, vec_t power, vec_t scale)
{
    // The clamp keeps the base of the power from being negative, which would give NaN for a
    // fractional exponent. With power 2 and scale 1.5, a cosine of 0.5 becomes 0.375.
    return fade ? scale * (vec_t)std::pow(std::max(c, 0.0f), power) : c;
}

// The style the light of `style` lands in after crossing the opaque list:
// -1 when an entity with a shadow style of its own takes it elsewhere.
static inline int StyleThroughOpaque(int style, int opaquestyle)
{
    if (opaquestyle == -1)
        return style;
    // Light of style 0 takes on the entity's style, and light already of that style keeps it.
    // Behind an entity of style 5, style 0 becomes 5 while style 3 gives -1 and is lost.
    return style == 0 || style == opaquestyle ? opaquestyle : -1;
}

// Whether sky light from direction dir (pointing from the sky down) reaches
// pos: the receiver cosine above 1e-5, a clear trace to a sky leaf and the
// opaque entities before the sky passed. Gives the cosine, the tint and the
// style the light lands in; false when nothing arrives.
static bool SkyReaches(const vec_t* pos, const vec_t* normal, const vec_t* dir, int lightstyle, vec_t& c,
                       float (&transparency)[3], int& style)
{
    // The direction points away from the sky, so the sign is turned to make a surface that faces
    // the sky positive.
    c = -DotProduct(normal, dir);
    if (c <= 1e-5f)
        return false;
    vec3_t far, skyhit;
    VectorMA(pos, -131072.0f, dir, far);
    if (TestLine(pos, far, skyhit) != CONTENTS_SKY)
        return false;
    int opaquestyle = -1;
    // The segment stops at the sky hit rather than at the far point, so entities beyond the sky
    // surface cannot block the light.
    if (TestSegmentAgainstOpaqueList(pos, skyhit, transparency, opaquestyle))
        return false;
    style = StyleThroughOpaque(lightstyle, opaquestyle);
    return style >= 0;
}

// The texel vector of one axis of a face's projection inside its plane.
static void TexelVector(const float* axis, const float* other, const vec_t* normal, vec_t* out)
{
    vec3_t c;
    // The cross product lies in the face's plane at right angles to the other axis, so a step
    // along it leaves the other texture coordinate unchanged. Dividing by d makes the step exactly
    // one texel. With axis (2,0,0), other (0,2,0) and normal (0,0,1), c is (2,0,0), d is 4 and the
    // result is (0.5,0,0).
    CrossProduct(other, normal, c);
    const vec_t d = DotProduct(c, axis);
    // An axis with no usable extent in the plane gives a zero vector, which drops out of the gap
    // test later on.
    if (std::fabs(d) < 1e-5f)
        VectorClear(out);
    else
        VectorScale(c, 1 / d, out);
}

namespace {

// The light of every style gathered at one point before it is stored. An
// entry is zeroed when its style is first met, so a style never met holds
// no light and costs nothing.
struct styleadds_t {
    vec3_t light[ALLSTYLES];
    uint64_t touched[ALLSTYLES / 64] = {0, 0, 0, 0};

    bool Met(int style) const { return (touched[style >> 6] & ((uint64_t)1 << (style & 63))) != 0; }
    vec_t* Add(int style)
    {
        uint64_t& word = touched[style >> 6];
        const uint64_t bit = (uint64_t)1 << (style & 63);
        if (!(word & bit)) {
            word |= bit;
            VectorClear(light[style]);
        }
        return light[style];
    }
};

// What every light of one gather needs of the point: where it is, the
// receiver's normal, the angular fade of the lit face's texture and the
// texel vectors of the face the texture-light gap is measured on.
struct gatherpoint_t {
    const vec_t* pos;
    const vec_t* normal;
    vec_t power = 1, conescale = 1;
    bool fade = false;
    vec3_t texel_s, texel_t;
};

void InitGatherPoint(gatherpoint_t& g, const vec_t* pos, const vec_t* normal, int miptex, int texlightgap_surfacenum)
{
    g.pos = pos;
    g.normal = normal;
    const dplane_t* gapplane = getPlaneFromFaceNumber(texlightgap_surfacenum);
    const bsptexinfo_t& gapinfo = g_texinfo[g_dfaces[texlightgap_surfacenum].texinfo];
    vec3_t sax, tax;
    VectorCopy(gapinfo.vecs[0], sax);
    VectorCopy(gapinfo.vecs[1], tax);
    TexelVector(sax, tax, gapplane->normal, g.texel_s);
    TexelVector(tax, sax, gapplane->normal, g.texel_t);
    if (miptex >= 0 && miptex < (int)g_lightingconeinfo.size()) {
        g.power = g_lightingconeinfo[miptex][0];
        g.conescale = g_lightingconeinfo[miptex][1];
    }
    g.fade = g.power != 1 || g.conescale != 1;
}

// A sky light: its sun directions in the pass of its lights, and the
// diffuse light of the sky normals of `skylevel` in the sky pass.
void AddSkyLight(const gatherpoint_t& g, const lightsource_t* l, int step, int skypass, int skylevel,
                 styleadds_t& adds)
{
    if (l->topatch == (step != 0) && !VectorCompare(l->intensity, zero3, 0) && l->numsunnormals > 0)
        for (int j = 0; j < l->numsunnormals; j++) {
            vec_t c;
            float transparency[3];
            int s;
            if (!SkyReaches(g.pos, g.normal, l->sunnormals[j], l->style, c, transparency, s))
                continue;
            const vec_t v = Faded(c, g.fade, g.power, g.conescale) * l->sunnormalweights[j];
            vec_t* a = adds.Add(s);
            for (int k = 0; k < 3; k++)
                a[k] += l->intensity[k] * v * transparency[k];
        }
    if (step == skypass && g_rad.indirect_sun > 0 &&
        (!VectorCompare(l->diffuse_intensity, zero3, 0.004) || !VectorCompare(l->diffuse_intensity2, zero3, 0.004)))
        for (int j = 0; j < g_numskynormals[skylevel]; j++) {
            const vec_t* v = g_skynormals[skylevel][j];
            vec_t c;
            float transparency[3];
            int s;
            if (!SkyReaches(g.pos, g.normal, v, l->style, c, transparency, s))
                continue;
            const vec_t f = std::clamp((1 - DotProduct(l->normal, v)) / 2, 0.0f, 1.0f);
            const vec_t w =
                g_skynormalsizes[skylevel][j] * g_rad.indirect_sun * 0.5f * Faded(c, g.fade, g.power, g.conescale);
            vec_t* a = adds.Add(s);
            for (int k = 0; k < 3; k++)
                a[k] += (l->diffuse_intensity[k] * (1 - f) + l->diffuse_intensity2[k] * f) * w * transparency[k];
        }
}

// A texture light's value at the point: the cone and gap of its patch,
// and near the patch (inside its emitter range) the sight area of its
// polygon blended in, traced from a point of the patch in front of the
// receiver (target). False when nothing arrives.
bool SurfaceLightValue(const gatherpoint_t& g, const lightsource_t* l, const vec_t* delta, vec_t dist, vec_t dist2,
                       vec_t c, vec_t (&target)[3], vec_t& value)
{
    const bool behind = c <= 1e-5f;
    const vec_t cf = behind ? c : Faded(c, g.fade, g.power, g.conescale);
    const vec_t e = -DotProduct(delta, l->normal);
    const vec_t gap = l->texlightgap;
    if (gap > 0 && dist * e - gap * std::fabs(DotProduct(l->normal, g.texel_s)) -
                           gap * std::fabs(DotProduct(l->normal, g.texel_t)) < -0.04f)
        return false;
    if (dist * e <= 0.04f)
        return false;
    vec_t range = l->patch_emitter_range;
    if (l->stopdot <= 0) {
        value = cf * e / dist2;
    } else {
        const vec_t s2 = 1 - l->stopdot2 * l->stopdot2;
        range *= s2 < 1e-5f ? 2.0f : std::min(2.0f, 1 / std::sqrt(s2));
        if (e > l->stopdot2 + 1e-5f) {
            value = e > l->stopdot ? cf * e / dist2 : cf * e * (e - l->stopdot2) / (dist2 * (l->stopdot - l->stopdot2));
        } else {
            value = 0;
            if (range <= dist)
                return false;
        }
    }
    value = std::min(value, 0.4f / l->patch_area);
    if (dist >= range - 0.04f)
        return !behind;
    if (behind)
        value = 0;
    const patch_s* p = l->patch;
    GetAlternateOrigin(g.pos, g.normal, p, target);
    vec_t area;
    if (l->stopdot <= 0) {
        area = CalcSightArea(g.pos, g.normal, p->winding, p->emitter_level, g.power, g.conescale);
    } else {
        const int level = l->stopdot2 >= 0.8f ? p->emitter_level + 1 : p->emitter_level;
        area = CalcSightArea_SpotLight(g.pos, g.normal, p->winding, getPlaneFromFaceNumber(p->facenum)->normal,
                                       l->stopdot, l->stopdot2, level, g.power, g.conescale);
    }
    const vec_t t = 2 * (dist / range - 0.5f);
    const vec_t a = t < 0 ? 1 : (t < 1 ? 1 - t : 0);
    const vec_t b = t < 0 ? 0 : (t < 1 ? t : 1);
    value = value * b + (area / l->patch_area) * a;
    return true;
}

// A point, spot or texture light's value at the point before the trace,
// and where the trace ends (target, the light's origin unless a texture
// light says otherwise). False when nothing arrives.
bool DirectLightValue(const gatherpoint_t& g, const lightsource_t* l, vec_t (&target)[3], vec_t& value)
{
    vec3_t delta;
    VectorCopy(l->origin, target);
    VectorSubtract(l->origin, g.pos, delta);
    if (l->type == emit_surface)
        VectorMA(delta, -0.5f, l->normal, delta);
    vec_t dist = VectorLength(delta), dist2;
    vec_t c;
    if (dist < 1e-5f) {
        VectorClear(delta);
        c = 0;
        dist = dist2 = 1;
    } else {
        VectorScale(delta, 1 / dist, delta);
        c = DotProduct(g.normal, delta);
        dist2 = dist * dist;
        if (dist < 1) {
            dist = 1;
            dist2 = 1;
        }
    }
    value = 0;
    switch (l->type) {
    case emit_point:
        if (c <= 1e-5f)
            return false;
        value = Faded(c, g.fade, g.power, g.conescale) / (l->fade * dist2);
        return true;
    case emit_spotlight: {
        if (c <= 1e-5f)
            return false;
        const vec_t e = -DotProduct(delta, l->normal);
        if (e <= l->stopdot2)
            return false;
        value = Faded(c, g.fade, g.power, g.conescale) * e / (l->fade * dist2);
        if (e <= l->stopdot)
            value *= (e - l->stopdot2) / (l->stopdot - l->stopdot2);
        return true;
    }
    case emit_surface:
        return SurfaceLightValue(g, l, delta, dist, dist2, c, target, value);
    default:
        kzassume(false, assume_BAD_LIGHT_TYPE);
    }
    return false;
}

// The light's value added in the style it lands in, when the way from the
// point to target is clear of the world and of opaque entities.
void AddTracedLight(const gatherpoint_t& g, const lightsource_t* l, const vec_t* target, vec_t value,
                    styleadds_t& adds)
{
    if (TestLine(g.pos, target) != CONTENTS_EMPTY)
        return;
    float transparency[3];
    int opaquestyle = -1;
    if (TestSegmentAgainstOpaqueList(g.pos, target, transparency, opaquestyle))
        return;
    const int s = StyleThroughOpaque(l->style, opaquestyle);
    if (s < 0)
        return;
    vec_t* a = adds.Add(s);
    for (int k = 0; k < 3; k++)
        a[k] += l->intensity[k] * value * transparency[k];
}

}  // namespace

int FindOrAddStyleSlot(uint8_t* slots, int limit, uint8_t style)
{
    int slot = 0;
    while (slot < limit && slots[slot] != style && slots[slot] != 255)
        slot++;
    if (slot == limit)
        return -1;
    slots[slot] = style;
    return slot;
}

namespace {

// Every style above a tenth of its coring level into the caller's slots
// (a new style takes the first free slot); the light of the others is
// recorded in the sink as dropped. 255 marks an empty slot and is never a
// style of its own.
void StoreStyles(const float* corings, samplesink_t& sink, const vec_t* pos, styleadds_t& adds, vec3_t* sample,
                 uint8_t* styles)
{
    for (int style = 0; style < ALLSTYLES - 1; style++) {
        if (!adds.Met(style)) {
            // No light of this style: only a negative coring threshold
            // stores it, and nothing is dropped.
            if (!(0 > 0.1f * corings[style]))
                continue;
            VectorClear(adds.light[style]);
        }
        const vec_t* light = adds.light[style];
        const vec_t m = std::max(light[0], std::max(light[1], light[2]));
        if (m > 0.1f * corings[style]) {
            const int slot = FindOrAddStyleSlot(styles, ALLSTYLES, (uint8_t)style);
            if (slot < 0) {
                TooManyStylesWarning(sink, pos);
                return;
            }
            VectorAdd(sample[slot], light, sample[slot]);
        } else {
            RecordDiscardedLight(sink.discard, m, pos);
        }
    }
}

}  // namespace

void GatherSampleLight(const directlights_t& lights, samplesink_t& sink, const vec3_t pos, const uint8_t* pvs,
                       const vec3_t normal, vec3_t* sample, uint8_t* styles, int step, int miptex,
                       int texlightgap_surfacenum)
{
    gatherpoint_t g;
    InitGatherPoint(g, pos, normal, miptex, texlightgap_surfacenum);
    const int skypass = g_rad.fastmode ? 1 : (g_rad.softsky ? 1 : 0);
    const int skylevel = g_rad.softsky ? 7 : 4;
    bool sky_used = false;
    styleadds_t adds;
    for (int i : lights.lightleafs) {
        if (i == 0 ? !g_rad.sky_lighting_fix : !(pvs[(i - 1) >> 3] & (1 << ((i - 1) & 7))))
            continue;
        for (const lightsource_t* l = lights.directlights[i]; l; l = l->next) {
            if (l->type == emit_skylight) {
                // Without the sky fix only the first sky light met counts.
                if (!g_rad.sky_lighting_fix) {
                    if (sky_used)
                        continue;
                    sky_used = true;
                }
                AddSkyLight(g, l, step, skypass, skylevel, adds);
                continue;
            }
            if (l->topatch != (step != 0) || VectorCompare(l->intensity, zero3, 0))
                continue;
            vec3_t target;
            vec_t value;
            if (DirectLightValue(g, l, target, value))
                AddTracedLight(g, l, target, value, adds);
        }
    }
    StoreStyles(lights.corings, sink, pos, adds, sample, styles);
}
