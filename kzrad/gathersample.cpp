// Direct light at a point: the light of every style that reaches a point of
// a surface from the direct light sources in leaves its leaf can see.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"

// Adds up the direct light that reaches one sample point, keeping the styles apart. For each leaf
// the point can see, a light goes through its cosine and distance terms, then a trace, then the
// opaque list, which may tint it or move it to another style, and it ends in a per-style
// accumulator. Once all leaves are done, the accumulators above the coring threshold go into the
// caller's style slots. Style warnings and dropped light go to a list or record set for the
// thread, or else to shared globals under the thread lock.
int stylewarningcount = 0;
// The count at which the next message is printed. It doubles with each message, so messages come
// at totals 1, 2, 4, 8 and so on.
int stylewarningnext = 1;
// While this is null, dropped light raises the shared maximum instead. The record is not owned
// here and must outlive its use as the sink.
static thread_local discardedlight_t* t_discardsink = nullptr;
static thread_local std::vector<stylewarning_t>* t_stylewarnings = nullptr;

// Sends the calling thread's warnings to the list, and null brings back direct printing. Only the
// pointer is kept, so the list must live until the sink is changed; other threads are not
// affected.
void SetStyleWarningSink(std::vector<stylewarning_t>* sink)
{
    t_stylewarnings = sink;
}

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

// May be called with a null position, which is printed as question marks.
void TooManyStylesWarning(const vec_t* pos)
{
    stylewarning_t w;
    if (pos) {
        w.known = true;
        VectorCopy(pos, w.pos);
    }
    if (t_stylewarnings) {
        // No lock is taken on this path, so two threads must not share one list.
        t_stylewarnings->push_back(w);
        return;
    }
    // Guards the count and the next threshold, which all threads without a list of their own
    // share.
    ThreadLock();
    CountStyleWarning(w);
    ThreadUnlock();
}

// Replays collected warnings into the shared count. It takes no lock itself, and the order of the
// list decides which positions get printed.
void PrintStyleWarnings(const std::vector<stylewarning_t>& list)
{
    for (const stylewarning_t& w : list)
        CountStyleWarning(w);
}

// Sets where GatherSampleLight records light below the threshold for the calling thread; null
// returns to the shared maximum.
void SetDiscardSink(discardedlight_t* record)
{
    t_discardsink = record;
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

// The caller's slots are added to, not cleared: an unused slot must hold style 255 and zero light
// on entry. Both arrays need room for ALLSTYLES entries, since the slot search may run that far. A
// step of 0 takes the lights not marked topatch, any other step those that are.
void GatherSampleLight(const vec3_t pos, const uint8_t* pvs, const vec3_t normal, vec3_t* sample, uint8_t* styles,
                       int step, int miptex, int texlightgap_surfacenum)
{
    // The accumulator of every style; an entry is zeroed when its style is
    // first met (a style never met holds no light).
    vec3_t adds[ALLSTYLES];
    uint64_t touched[ALLSTYLES / 64] = {0, 0, 0, 0};
    // Returns the accumulator of a style and clears it on first use, which saves clearing the
    // whole array for each sample. Style 70, for example, is bit 6 of word 1.
    auto add = [&adds, &touched](int style) -> vec_t* {
        uint64_t& word = touched[style >> 6];
        const uint64_t bit = (uint64_t)1 << (style & 63);
        if (!(word & bit)) {
            word |= bit;
            VectorClear(adds[style]);
        }
        return adds[style];
    };

    const dplane_t* gapplane = getPlaneFromFaceNumber(texlightgap_surfacenum);
    const bsptexinfo_t& gapinfo = g_texinfo[g_dfaces[texlightgap_surfacenum].texinfo];
    vec3_t sax, tax, texel_s, texel_t;
    VectorCopy(gapinfo.vecs[0], sax);
    VectorCopy(gapinfo.vecs[1], tax);
    TexelVector(sax, tax, gapplane->normal, texel_s);
    TexelVector(tax, sax, gapplane->normal, texel_t);

    // These defaults leave the cosine as it is, and they stay in force when miptex is outside the
    // table.
    vec_t power = 1, conescale = 1;
    if (miptex >= 0 && miptex < (int)g_lightingconeinfo.size()) {
        power = g_lightingconeinfo[miptex][0];
        conescale = g_lightingconeinfo[miptex][1];
    }
    const bool fade = power != 1 || conescale != 1;
    // The step in which the diffuse sky is added. It is chosen apart from the topatch mark, so sun
    // and diffuse light of one sky source may fall into different calls.
    const int skypass = g_rad.fastmode ? 1 : (g_rad.softsky ? 1 : 0);
    const int skylevel = g_rad.softsky ? 7 : 4;
    bool sky_used = false;

    for (int i : g_lightleafs) {
        // Leaf 0 has no bit in the visibility row, as bit 0 stands for leaf 1, so it must be
        // tested before the index is formed. Leaf 10 is bit 1 of byte 1.
        if (i == 0 ? !g_rad.sky_lighting_fix : !(pvs[(i - 1) >> 3] & (1 << ((i - 1) & 7))))
            continue;
        for (const lightsource_t* l = directlights[i]; l; l = l->next) {
            if (l->type == emit_skylight) {
                if (!g_rad.sky_lighting_fix) {
                    if (sky_used)
                        continue;
                    // Without the fix only the first sky light met counts. It is marked as used
                    // before the step is looked at, so a later one cannot take its place.
                    sky_used = true;
                }
                if (l->topatch == (step != 0) && !VectorCompare(l->intensity, zero3, 0) && l->numsunnormals > 0)
                    for (int j = 0; j < l->numsunnormals; j++) {
                        vec_t c;
                        float transparency[3];
                        int s;
                        if (!SkyReaches(pos, normal, l->sunnormals[j], l->style, c, transparency, s))
                            continue;
                        // The sun is spread over several directions, each with its own share, and
                        // each is traced separately so that a partly hidden sun gives partial
                        // light.
                        const vec_t v = Faded(c, fade, power, conescale) * l->sunnormalweights[j];
                        vec_t* a = add(s);
                        for (int k = 0; k < 3; k++)
                            a[k] += l->intensity[k] * v * transparency[k];
                    }
                if (step == skypass && g_rad.indirect_sun > 0 &&
                    (!VectorCompare(l->diffuse_intensity, zero3, 0.004) ||
                     !VectorCompare(l->diffuse_intensity2, zero3, 0.004)))
                    for (int j = 0; j < g_numskynormals[skylevel]; j++) {
                        const vec_t* v = g_skynormals[skylevel][j];
                        vec_t c;
                        float transparency[3];
                        int s;
                        if (!SkyReaches(pos, normal, v, l->style, c, transparency, s))
                            continue;
                        // Blends the two diffuse colours by the angle to the sun's direction: f is
                        // 0 when the sky direction equals it, 0.5 at a right angle and 1 when
                        // opposite.
                        const vec_t f = std::clamp((1 - DotProduct(l->normal, v)) / 2, 0.0f, 1.0f);
                        const vec_t w = g_skynormalsizes[skylevel][j] * g_rad.indirect_sun * 0.5f *
                                        Faded(c, fade, power, conescale);
                        vec_t* a = add(s);
                        for (int k = 0; k < 3; k++)
                            a[k] +=
                                (l->diffuse_intensity[k] * (1 - f) + l->diffuse_intensity2[k] * f) * w * transparency[k];
                    }
                // The code below needs a position and a distance, which sky light does not have.
                continue;
            }

            if (l->topatch != (step != 0) || VectorCompare(l->intensity, zero3, 0))
                continue;
            vec3_t target, delta;
            VectorCopy(l->origin, target);
            VectorSubtract(l->origin, pos, delta);
            // For surface lights, distance and angles are measured from a point half a unit back
            // along the emitter's normal. The trace target keeps the unshifted origin.
            if (l->type == emit_surface)
                VectorMA(delta, -0.5f, l->normal, delta);
            vec_t dist = VectorLength(delta), dist2;
            vec_t c;
            // The direction is undefined here. With zero cosines, point, spot and surface lights
            // all fail their tests below; the distance of 1 only keeps the terms defined.
            if (dist < 1e-5f) {
                VectorClear(delta);
                c = 0;
                dist = dist2 = 1;
            } else {
                VectorScale(delta, 1 / dist, delta);
                c = DotProduct(normal, delta);
                dist2 = dist * dist;
                // Caps the falloff close to a light: at half a unit the factor is 1 instead of 4.
                // The direction was already scaled with the true length.
                if (dist < 1) {
                    dist = 1;
                    dist2 = 1;
                }
            }
            vec_t value = 0;
            switch (l->type) {
            case emit_point:
                if (c <= 1e-5f)
                    continue;
                value = Faded(c, fade, power, conescale) / (l->fade * dist2);
                break;
            case emit_spotlight: {
                if (c <= 1e-5f)
                    continue;
                const vec_t e = -DotProduct(delta, l->normal);
                // At or outside the outer cone nothing arrives. This also keeps the ramp below
                // from dividing by zero, since it is never entered when both cone cosines are
                // equal.
                if (e <= l->stopdot2)
                    continue;
                value = Faded(c, fade, power, conescale) * e / (l->fade * dist2);
                // Fades linearly between the cones: with 0.9 inside, 0.7 outside and e at 0.8 the
                // factor is 0.5.
                if (e <= l->stopdot)
                    value *= (e - l->stopdot2) / (l->stopdot - l->stopdot2);
                break;
            }
            case emit_surface: {
                // A patch whose origin is behind the receiver may still reach in front of its
                // plane, so it is not dropped before the near range has been checked.
                const bool behind = c <= 1e-5f;
                const vec_t cf = behind ? c : Faded(c, fade, power, conescale);
                const vec_t e = -DotProduct(delta, l->normal);
                const vec_t g = l->texlightgap;
                // From a distance of 1 upwards, dist * e is the point's height over the emitter's
                // plane. The gap lowers it by g texels of the gap face along each texture axis. At
                // height 1, with g at 4 and one texel rising 0.5, 2 units come off and the light
                // is dropped.
                if (g > 0 && dist * e - g * std::fabs(DotProduct(l->normal, texel_s)) -
                                     g * std::fabs(DotProduct(l->normal, texel_t)) < -0.04f)
                    continue;
                if (dist * e <= 0.04f)
                    continue;
                vec_t range = l->patch_emitter_range;
                if (l->stopdot <= 0) {
                    value = cf * e / dist2;
                } else {
                    // Widens the near range for narrow cones by one over the sine of the outer
                    // angle, at most twofold. An outer cosine of 0.8 gives 1 / 0.6, about 1.67.
                    const vec_t s2 = 1 - l->stopdot2 * l->stopdot2;
                    range *= s2 < 1e-5f ? 2.0f : std::min(2.0f, 1 / std::sqrt(s2));
                    if (e > l->stopdot2 + 1e-5f) {
                        value = e > l->stopdot ? cf * e / dist2
                                               : cf * e * (e - l->stopdot2) / (dist2 * (l->stopdot - l->stopdot2));
                    } else {
                        value = 0;
                        // The patch origin's cone misses the point, but within range other parts
                        // of the patch may still light it, so the sight area gets to decide.
                        if (range <= dist)
                            continue;
                    }
                }
                // Limits the point-source form, which grows too large close to a big patch, so
                // that value times patch area is at most 0.4.
                value = std::min(value, 0.4f / l->patch_area);
                if (dist >= range - 0.04f) {
                    if (behind)
                        continue;
                } else {
                    // The cosine may be negative here, so only the area form may contribute.
                    if (behind)
                        value = 0;
                    const patch_s* p = l->patch;
                    // The centre of a patch that crosses the receiver's plane may be hidden from
                    // the point, so the trace gets a target on the part in front.
                    GetAlternateOrigin(pos, normal, p, target);
                    vec_t area;
                    if (l->stopdot <= 0) {
                        area = CalcSightArea(pos, normal, p->winding, p->emitter_level, power, conescale);
                    } else {
                        // Narrow cones use the next direction level. That level must have a filled
                        // table too, as the sight area is 0 without one.
                        const int level = l->stopdot2 >= 0.8f ? p->emitter_level + 1 : p->emitter_level;
                        area = CalcSightArea_SpotLight(pos, normal, p->winding,
                                                       getPlaneFromFaceNumber(p->facenum)->normal, l->stopdot,
                                                       l->stopdot2, level, power, conescale);
                    }
                    // Up to half the range the sight area counts alone, and from there it gives
                    // way linearly to the point-source form. With range 100 and distance 75, t is
                    // 0.5 and each form counts half.
                    const vec_t t = 2 * (dist / range - 0.5f);
                    const vec_t a = t < 0 ? 1 : (t < 1 ? 1 - t : 0);
                    const vec_t b = t < 0 ? 0 : (t < 1 ? t : 1);
                    value = value * b + (area / l->patch_area) * a;
                }
                break;
            }
            default:
                kzassume(false, assume_BAD_LIGHT_TYPE);
            }
            // The traces come last so that lights already ruled out by the arithmetic cost none.
            if (TestLine(pos, target) != CONTENTS_EMPTY)
                continue;
            float transparency[3];
            int opaquestyle = -1;
            if (TestSegmentAgainstOpaqueList(pos, target, transparency, opaquestyle))
                continue;
            const int s = StyleThroughOpaque(l->style, opaquestyle);
            if (s < 0)
                continue;
            vec_t* a = add(s);
            for (int k = 0; k < 3; k++)
                a[k] += l->intensity[k] * value * transparency[k];
        }
    }

    // 255 marks an empty slot and is never a style of its own.
    for (int style = 0; style < ALLSTYLES - 1; style++) {
        if (!(touched[style >> 6] & ((uint64_t)1 << (style & 63)))) {
            // No light of this style: only a negative coring threshold
            // stores it, and nothing is dropped.
            if (!(0 > 0.1f * g_rad.corings[style]))
                continue;
            VectorClear(adds[style]);
        }
        const vec_t m = std::max(adds[style][0], std::max(adds[style][1], adds[style][2]));
        // The strongest colour channel decides for the whole style. The comparison is strict, so
        // zero light with zero coring takes no slot.
        if (m > 0.1f * g_rad.corings[style]) {
            int slot = 0;
            // Slots are filled from the front, so the first 255 means that the style has no slot
            // yet.
            while (slot < ALLSTYLES && styles[slot] != style && styles[slot] != 255)
                slot++;
            if (slot == ALLSTYLES) {
                TooManyStylesWarning(pos);
                // Styles are stored in rising order, so the ones already stored stay and the
                // higher ones are not stored either.
                return;
            }
            if (styles[slot] == 255)
                styles[slot] = (uint8_t)style;
            VectorAdd(sample[slot], adds[style], sample[slot]);
        } else if (t_discardsink) {
            RecordDiscardedLight(*t_discardsink, m, pos);
        } else if (m > g_maxdiscardedlight + 1e-5f) {
            ThreadLock();
            // Tested again under the lock, because another thread may have raised the maximum
            // since the first test.
            if (m > g_maxdiscardedlight + 1e-5f) {
                g_maxdiscardedlight = m;
                VectorCopy(pos, g_maxdiscardedpos);
            }
            ThreadUnlock();
        }
    }
}
