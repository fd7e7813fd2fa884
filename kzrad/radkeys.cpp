// The lighting tool's keys of the map's info_compile_parameters entity: they
// override the options while the entity text is parsed, before any setting
// is used.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "entities.h"
#include "messages.h"
#include "options.h"
#include "rad.h"

namespace {

void RowText(const char* label, const char* value)
{
    // Labels are padded on the right to 31 characters and values on the left to 19, so the
    // brackets of successive rows line up. These are minimum widths: a longer text, such as a long
    // folder path, widens its row and is not cut.
    Log("%-31s [ %19s ]\n", label, value);
}

// Uses the same column widths as RowText, so number and text rows form one table; a change to one
// format has to be made in both.
void RowInt(const char* label, int value)
{
    Log("%-31s [ %19d ]\n", label, value);
}

void RowFloat(const char* label, float value)
{
    // The longest finite float printed with three decimals takes a sign, 39 digits, a point and 3
    // more digits, 44 characters in all, so 64 bytes hold it with its terminator.
    char text[64];
    safe_snprintf(text, sizeof text, "%3.3f", value);
    RowText(label, text);
}

// A switch key: 1 sets the state the key names, -1 the opposite, other
// values keep it. The row shows the state after the key.
void SwitchKey(const entity_t* ent, const char* key, const char* label, bool& state)
{
    if (!MapHasParamFromEnt(ent, key))
        return;
    // The current state is passed in as the fallback, which is how a value other than 1 or -1
    // leaves it alone. The row is logged even then.
    state = SwitchKeyState(IntForKey(ent, key), state);
    RowText(label, OnOff(state));
}

// As SwitchKey for a setting whose sense is the opposite of the key's name
// (the key "rad_nospread" clears allow_spread).
void InvertedSwitchKey(const entity_t* ent, const char* key, const char* label, bool& setting)
{
    // Works on a flipped copy so that SwitchKey can apply the key in its own sense and log that
    // sense. With allow_spread true and rad_nospread 1, state starts false, becomes true and is
    // logged as on, and allow_spread ends up false.
    bool state = !setting;
    if (!MapHasParamFromEnt(ent, key))
        return;
    SwitchKey(ent, key, label, state);
    setting = !state;
}

// A value key read with FloatForKey. Returns false (nothing changed or
// logged) when the key is absent; a value that is not a finite number is
// refused with a warning.
bool FloatKey(const entity_t* ent, const char* key, float& value)
{
    if (!MapHasParamFromEnt(ent, key))
        return false;
    // The result is stored before it is tested, so a refused value has already overwritten the
    // caller's variable. Callers therefore pass a scratch variable and copy it into a setting only
    // after a true return.
    value = FloatForKey(ent, key);
    if (!std::isfinite(value)) {
        Warning("info_compile_parameters: %s has the value '%s', which is not a finite number; ignored", key,
                ValueForKey(ent, key));
        return false;
    }
    return true;
}

// Describes one three-number key for ReadColourKey. The constants below fill it by position, so
// reordering fields means reordering every initialiser. The range text is used as a format string
// and must contain the conversions of RANGE_VALUES, in that order.
struct ColourKey {
    const char* key;
    const char* label;
    const char* unrecognised;  // Error when no number is read
    const char* range;         // Error with the parsed values
    float low, high;           // allowed range of each value
    bool above_low;            // low itself is out of range (a scale or gamma of 0)
};

// A three-number key: Error when no number is read or a value is out of
// range (a value that is not finite is out of range); otherwise the values
// go to out and a row is logged. False when the key is absent.
bool ReadColourKey(const entity_t* ent, const ColourKey& k, float out[3], bool skip_all_zero = false)
{
    if (!MapHasParamFromEnt(ent, k.key))
        return false;
    // Numbers the text doesn't supply stay 0. "5" therefore reads as 5 0 0, which rad_jitter
    // accepts, while rad_colourscale refuses it because its green and blue are not above 0.
    float v[3] = {0, 0, 0};
    int n = sscanf(ValueForKey(ent, k.key), "%f %f %f", &v[0], &v[1], &v[2]);
    // sscanf gives 0 when the text doesn't start with a number and EOF, a negative value, when it
    // is empty; this test catches both.
    if (n < 1)
        Error("%s", k.unrecognised);
    bool bad[3];
    bool anybad = false;
    for (int c = 0; c < 3; c++) {
        // The test is written as "not inside the range" because every comparison with NaN is
        // false, so NaN comes out as bad. Infinity fails against high, which is finite in each of
        // the tables below. The flags are kept per channel so that the message can mark each
        // offending value.
        bad[c] = !((k.above_low ? v[c] > k.low : v[c] >= k.low) && v[c] <= k.high);
        anybad = anybad || bad[c];
    }
    if (anybad)
        Error(k.range, v[0], bad[0] ? "OUT OF RANGE" : "", v[1], bad[1] ? "OUT OF RANGE" : "", v[2],
              bad[2] ? "OUT OF RANGE" : "");
    // Lets an all-zero colour count as not given, so the caller keeps its earlier setting and no
    // row is logged. For rad_ambient, "0 0 0" is skipped but "0 0 0.1" is applied.
    if (skip_all_zero && v[0] <= 0 && v[1] <= 0 && v[2] <= 0)
        return false;
    // This is the first write to out, so an absent or skipped key leaves the caller's array as it
    // was.
    VectorCopy(v, out);
    char text[128];
    safe_snprintf(text, sizeof text, "%1.3f %1.3f %1.3f", v[0], v[1], v[2]);
    RowText(k.label, text);
    return true;
}

// Joined to the range texts by string literal concatenation. Its three pairs of %f and %s must
// match the value and flag arguments that ReadColourKey passes to Error.
#define RANGE_VALUES "\nParsed values:\n    Red [ %1.3f ] %s\n  Green [ %1.3f ] %s\n   Blue [ %1.3f ] %s\n"
#define NEEDS_AT_LEAST_0 " has unrecognised value\nThis setting needs 3 numeric values at least 0.0."
#define NEEDS_ABOVE_0 " has unrecognised value\nThis setting needs 3 numeric values above 0.0."

// Both ends of the range are allowed, so 0 and 1 pass while 1.01 is refused. The values are scaled
// by 128 where they are stored.
const ColourKey s_ambient = {
    "rad_ambient", "Ambient world light (R G B)",
    "info_compile_parameters: rad_ambient has unrecognised value\nThis setting needs 3 numeric values from 0.0 to 1.0.",
    "info_compile_parameters: rad_ambient values must be within the range of 0.0 to 1.0" RANGE_VALUES, 0, 1, false};
// A light scale or gamma of 0 is refused like the one-number keys and
// options do: it turns every sample black, or white.
const ColourKey s_colourscale = {
    "rad_colourscale", "Per-colour light scale (R G B)", "info_compile_parameters: rad_colourscale" NEEDS_ABOVE_0,
    "info_compile_parameters: rad_colourscale values must be above 0.0" RANGE_VALUES, 0, 3.4e38f, true};
const ColourKey s_colourgamma = {
    "rad_colourgamma", "Per-colour gamma (R G B)", "info_compile_parameters: rad_colourgamma" NEEDS_ABOVE_0,
    "info_compile_parameters: rad_colourgamma values must be above 0.0" RANGE_VALUES, 0, 3.4e38f, true};
// Zero is a valid jitter, so above_low is false here and in s_jitter; "0 0 0" is applied and can
// override a jitter set earlier by an option.
const ColourKey s_colourjitter = {
    "rad_colourjitter", "Colour jitter (R G B)", "info_compile_parameters: rad_colourjitter" NEEDS_AT_LEAST_0,
    "info_compile_parameters: rad_colourjitter values must be at least 0.0" RANGE_VALUES, 0, 3.4e38f, false};
const ColourKey s_jitter = {
    "rad_jitter", "Monochromatic jitter (R G B)", "info_compile_parameters: rad_jitter" NEEDS_AT_LEAST_0,
    "info_compile_parameters: rad_jitter values must be at least 0.0" RANGE_VALUES, 0, 3.4e38f, false};

}  // namespace

// Applies each key that is present on top of the values already in g_rad; an absent key leaves its
// setting untouched. The shared parameters are read first, so they take effect even when the RAD
// keys are ignored.
void GetParamsFromEnt(entity_t* ent)
{
    GetSharedParamsFromEnt(ent);
    if (ParamsIgnored(ent, PARAMS_IGNORE_RAD)) {
        Log("- RAD parameters ignored -\n");
        return;
    }
    radsettings_t& s = g_rad;
    // Scratch value for the FloatKey calls, with no initial value. In each condition FloatKey
    // comes before the comparison, so f is read only after a successful return has filled it.
    float f;

    if (MapHasParamFromEnt(ent, "rad")) {
        switch (IntForKey(ent, "rad")) {
        case 1: s.fastmode = false; s.extra = false; break;
        case 2: s.fastmode = true; s.extra = false; break;
        case 3: s.fastmode = false; s.extra = true; break;
        // Clears both modes and also cancels the stage, then falls through to default, which only
        // leaves the switch. Values not listed keep both modes, and the two rows are logged in
        // every case.
        case -1:
            s.fastmode = false;
            s.extra = false;
            CancelStageFromParams();
        default: break;
        }
        RowText("Fast mode", OnOff(s.fastmode));
        RowText("Extra mode", OnOff(s.extra));
    }
    if (MapHasParamFromEnt(ent, "rad_waddir")) {
        AddWadFolder(ValueForKey(ent, "rad_waddir"));
        RowText("WAD search directory", ValueForKey(ent, "rad_waddir"));
    }
    if (MapHasParamFromEnt(ent, "rad_vismatrix")) {
        switch (IntForKey(ent, "rad_vismatrix")) {
        case -1: s.method = eMethodVismatrix; break;
        case 1: s.method = eMethodSparseVismatrix; break;
        case 2: s.method = eMethodNoVismatrix; break;
        default: break;
        }
        RowText("Visibility matrix", VisMethodName(s.method));
    }
    if (MapHasParamFromEnt(ent, "rad_bounce")) {
        int v = IntForKey(ent, "rad_bounce");
        // A count above the limit is refused, not lowered to it, and the earlier count stays. Zero
        // and negative values are passed over with no row or warning.
        if (v > MAX_RAD_BOUNCE) {
            Warning("info_compile_parameters: rad_bounce %d is above the largest bounce count %d; ignored", v,
                    MAX_RAD_BOUNCE);
        } else if (v > 0) {
            s.numbounce = v;
            RowInt("Bounces", v);
        }
    }
    float ambient[3];
    // Read into a local array first because the setting is stored on a scale 128 times larger: 0.5
    // becomes 64. The logged row shows the unscaled numbers.
    if (ReadColourKey(ent, s_ambient, ambient, true))
        VectorScale(ambient, 128.0f, s.ambient);
    // rad_limiter counts when its value is not empty, so 0 applies.
    if (*ValueForKey(ent, "rad_limiter")) {
        f = FloatForKey(ent, "rad_limiter");
        if (!std::isfinite(f)) {
            Warning("info_compile_parameters: rad_limiter has the value '%s', which is not a finite number; ignored",
                    ValueForKey(ent, "rad_limiter"));
        } else {
            // Negative values are stored as given and shown as "None", so unlike most number keys
            // here this one accepts them.
            s.limitthreshold = f;
            if (f < 0)
                RowText("Light clipping threshold", "None");
            else
                RowFloat("Light clipping threshold", f);
        }
    }
    SwitchKey(ent, "rad_circus", "Circus mode?", s.circus);
    InvertedSwitchKey(ent, "rad_nospread", "Disable sunlight spread angles?", s.allow_spread);
    InvertedSwitchKey(ent, "rad_noopaque", "Disable opaque light flags?", s.allow_opaques);
    // Zero or a negative number keeps the earlier threshold silently; the same pattern serves most
    // of the number keys below.
    if (FloatKey(ent, "rad_smooth", f) && f > 0) {
        s.smoothing_value = f;
        RowFloat("Smoothing t.hold for blending", f);
    }
    if (FloatKey(ent, "rad_smooth2", f) && f > 0) {
        s.smoothing_value_2 = f;
        RowFloat("Smoothing t.hold diff textures", f);
    }
    // Patch sizes below 1 are passed over, so 0.5 leaves the earlier chop in force.
    if (FloatKey(ent, "rad_chop", f) && f >= 1) {
        s.chop = f;
        RowFloat("Patch size for normal textures", f);
    }
    if (FloatKey(ent, "rad_texchop", f) && f >= 1) {
        s.texchop = f;
        RowFloat("Patch size for t-light faces", f);
    }
    // Not done with InvertedSwitchKey because the row's label asks about scaling itself, not about
    // disabling it: the key set to 1 shows as off.
    if (MapHasParamFromEnt(ent, "rad_notexscale")) {
        int v = IntForKey(ent, "rad_notexscale");
        if (v == 1)
            s.texscale = false;
        else if (v == -1)
            s.texscale = true;
        RowText("Scale patches with texture?", OnOff(s.texscale));
    }
    SwitchKey(ent, "rad_subdivide", "Patch subdividing?", s.subdivide);
    if (FloatKey(ent, "rad_coring", f) && f > 0) {
        s.coring = f;
        RowFloat("Lighting threshold before black", f);
    }
    if (FloatKey(ent, "rad_dlight", f) && f > 0) {
        s.dlight_threshold = f;
        RowFloat("Direct lighting threshold", f);
    }
    if (FloatKey(ent, "rad_dscale", f) && f > 0) {
        s.direct_scale = f;
        RowFloat("Direct lighting scale", f);
    }
    if (MapHasParamFromEnt(ent, "rad_nolerp")) {
        // The setting is a number, so it is turned into a bool for SwitchKey and written back as 0
        // or 1. When the key is present, even with an unlisted value, another non-zero number
        // becomes 1.
        bool disabled = s.lerp_enabled == 0;
        SwitchKey(ent, "rad_nolerp", "Disable interpolation?", disabled);
        s.lerp_enabled = disabled ? 0 : 1;
    }
    if (FloatKey(ent, "rad_fade", f) && f > 0) {
        s.fade = f;
        RowFloat("Global fade", f);
    }
    if (MapHasParamFromEnt(ent, "rad_texlightgap")) {
        int v = IntForKey(ent, "rad_texlightgap");
        if (v > 0) {
            s.texlightgap = (float)v;
            RowFloat("Global gap distance for t-light", (float)v);
        }
    }
    // Must come before rad_colourscale: this fills all three channels, then the per-colour key
    // replaces them. With rad_scale 2 and rad_colourscale "1 1 0.5" the result is 1 1 0.5; in the
    // other order it would be 2 2 2.
    if (FloatKey(ent, "rad_scale", f) && f > 0) {
        VectorFill(s.colour_lightscale, f);
        RowFloat("Global light scale", f);
    }
    ReadColourKey(ent, s_colourscale, s.colour_lightscale);
    // Follows the same order as the light scale, so rad_colourgamma wins over rad_gamma when both
    // are given.
    if (FloatKey(ent, "rad_gamma", f) && f > 0) {
        VectorFill(s.colour_qgamma, f);
        RowFloat("Global gamma", f);
    }
    ReadColourKey(ent, s_colourgamma, s.colour_qgamma);
    if (FloatKey(ent, "rad_sky", f) && f > 0) {
        s.indirect_sun = f;
        RowFloat("Ambient sunlight shade contrib.", f);
    }
    if (MapHasParamFromEnt(ent, "rad_lights")) {
        s.user_lights = ValueForKey(ent, "rad_lights");
        RowText("Light textures file", s.user_lights.c_str());
    }
    InvertedSwitchKey(ent, "rad_noskyfix", "Disable sky light being global?", s.sky_lighting_fix);
    SwitchKey(ent, "rad_incremental", "Use incremental transfer list?", s.incremental);
    SwitchKey(ent, "rad_dump", "Dump light patches?", s.dumppatches);
    ReadColourKey(ent, s_colourjitter, s.colour_jitter_hack);
    ReadColourKey(ent, s_jitter, s.jitter_hack);
    SwitchKey(ent, "rad_customshadowwithbounce", "Custom shadows with bounces?", s.customshadow_with_bouncelight);
    SwitchKey(ent, "rad_rgbtransfers", "Enable RGB transfers?", s.rgb_transfers);
    if (FloatKey(ent, "rad_minlight", f)) {
        // Converting a float outside the int range is undefined, so the ends are clamped first.
        // 2147483647.0f rounds to 2147483648, one past the largest int, which is why the test is
        // >= and not >. Fractions are cut off, so 0.9 becomes 0 and is passed over.
        int v = f >= 2147483647.0f ? 2147483647 : f <= -2147483647.0f ? -2147483647 : (int)f;
        if (v > 0) {
            // Limited to 255 before the cast, since a uint8_t would wrap 256 round to 0.
            s.minlight = (uint8_t)(v > 255 ? 255 : v);
            RowInt("Minimum final light", s.minlight);
        }
    }
    if (MapHasParamFromEnt(ent, "rad_compresstransfers")) {
        switch (IntForKey(ent, "rad_compresstransfers")) {
        case -1: s.transfer_compress_type = eFloat32; break;
        case 1: s.transfer_compress_type = eFloat16; break;
        case 2: s.transfer_compress_type = eFloat8; break;
        default: break;
        }
        // The type indexes the name table, so the entries of float_type_string must stay in step
        // with the enum. The row reports the type in force, even if the value was not a listed
        // one.
        RowText("Compress transfers?", float_type_string[s.transfer_compress_type]);
    }
    if (MapHasParamFromEnt(ent, "rad_compressrgbtransfers")) {
        switch (IntForKey(ent, "rad_compressrgbtransfers")) {
        case -1: s.rgbtransfer_compress_type = eVector96; break;
        case 1: s.rgbtransfer_compress_type = eVector48; break;
        case 2: s.rgbtransfer_compress_type = eVector32; break;
        case 3: s.rgbtransfer_compress_type = eVector24; break;
        default: break;
        }
        RowText("Compress RGB transfers?", vector_type_string[s.rgbtransfer_compress_type]);
    }
    SwitchKey(ent, "rad_softsky", "Smooth skylight?", s.softsky);
    if (FloatKey(ent, "rad_depth", f) && f > 0) {
        s.translucentdepth = f;
        RowFloat("Thickness of translucent faces", f);
    }
    if (MapHasParamFromEnt(ent, "rad_blockopaque")) {
        bool on = s.blockopaque != 0;
        SwitchKey(ent, "rad_blockopaque", "Remove black around opaques?", on);
        // Written back only for 1 and -1, so that other values leave the stored number exactly as
        // it was, without reducing it to 0 or 1.
        if (IntForKey(ent, "rad_blockopaque") == 1 || IntForKey(ent, "rad_blockopaque") == -1)
            s.blockopaque = on ? 1 : 0;
    }
    SwitchKey(ent, "rad_notextures", "Don't load textures?", s.notextures);
    if (FloatKey(ent, "rad_texreflectgamma", f) && f > 0) {
        s.texreflectgamma = f;
        RowFloat("Reflection gamma", f);
    }
    if (FloatKey(ent, "rad_texreflectscale", f) && f > 0) {
        s.texreflectscale = f;
        RowFloat("Reflection scale", f);
    }
    if (FloatKey(ent, "rad_blur", f) && f > 0) {
        // Like the bounce count, a blur above the limit is refused with a warning and the earlier
        // blur stays; the limit itself is accepted.
        if (f > MAX_RAD_BLUR) {
            Warning("info_compile_parameters: rad_blur %g is above the largest blur %g; ignored", (double)f,
                    (double)MAX_RAD_BLUR);
        } else {
            s.blur = f;
            RowFloat("Blur size.", f);
        }
    }
    SwitchKey(ent, "rad_noemitterrange", "Don't fix pointy t-lights?", s.noemitterrange);
    InvertedSwitchKey(ent, "rad_nobleedfix", "Don't fix wall bleeding?", s.bleedfix);
    Log("\n");
}
