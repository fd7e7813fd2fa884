// kzrad driver: options, the settings table, the settings derived after the
// entities and the run order of main.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "assume.h"
#include "bakedtex.h"
#include "bspfile.h"
#include "entities.h"
#include "extents.h"
#include "filelib.h"
#include "levelvocab.h"
#include "messages.h"
#include "options.h"
#include "rad.h"
#include "settings.h"
#include "threads.h"

// Settings shared by the whole run: ParseRadOptions fills them and DeriveSettings computes further
// fields from them.
radsettings_t g_rad;
// Path of the .bsp file. The level is loaded from it and the result is written back to it, so the
// input file is replaced.
char g_source[_MAX_PATH];

// Prints the option list and ends the process with exit code 1. Callers depend on it not
// returning: they go on to use the value they have just refused.
void Usage()
{
    Banner();
    Log("\n-= %s Options =-\n\n", g_Program);
    Log("    -console #      : Set to 0 to turn off the pop-up console (default is 1)\n");
    Log("    -lang file      : localization file\n");
    Log("    -waddir folder  : Search this folder for wad files.\n");
    Log("    -fast           : Fast rad\n");
    Log("    -vismatrix value: Set vismatrix method to normal, sparse or off .\n");
    Log("    -extra          : Improve lighting quality by doing 9 point oversampling\n");
    Log("    -bounce #       : Set number of radiosity bounces\n");
    Log("    -ambient r g b  : Set ambient world light (0.0 to 1.0, r g b)\n");
    Log("    -limiter #      : Set light clipping threshold (-1=None)\n");
    Log("    -circus         : Enable 'circus' mode for locating unlit lightmaps\n");
    Log("    -nospread       : Disable sunlight spread angles for this compile\n");
    Log("    -nopaque        : Disable the opaque vorq_lightflags for this compile\n\n");
    Log("    -smooth #       : Set smoothing threshold for blending (in degrees)\n");
    Log("    -smooth2 #      : Set smoothing threshold between different textures\n");
    Log("    -chop #         : Set radiosity patch size for normal textures\n");
    Log("    -texchop #      : Set radiosity patch size for texture light faces\n\n");
    Log("    -notexscale     : Do not scale radiosity patches with texture scale\n");
    Log("    -coring #       : Set lighting threshold before blackness\n");
    Log("    -dlight #       : Set direct lighting threshold\n");
    Log("    -dscale #       : Set direct lighting scale\n");
    Log("    -nolerp         : Disable radiosity interpolation, nearest point instead\n\n");
    Log("    -fade #         : Set global fade (larger values = shorter lights)\n");
    Log("    -texlightgap #  : Set global gap distance for texlights\n");
    Log("    -scale #        : Set global light scaling\n");
    Log("    -gamma #        : Set global gamma\n\n");
    Log("    -sky #          : Set ambient sunlight contribution in the shade outside\n");
    Log("    -lights file    : Manually specify a lights.rad file to use\n");
    Log("    -noskyfix       : Disable light_environment being global\n");
    Log("    -incremental    : Use or create an incremental transfer list file\n\n");
    Log("    -dump           : Dumps light patches to a file for kzrad debugging info\n\n");
    Log("    -texdata #      : Alter maximum texture memory limit (in kb)\n");
    Log("    -lightdata #    : Alter maximum lighting memory limit (in kb)\n");
    Log("    -chart          : display bsp statitics\n");
    Log("    -low | -high    : run program an altered priority level\n");
    Log("    -nolog          : Do not generate the compile logfiles\n");
    Log("    -threads #      : manually specify the number of threads to run\n");
    Log("    -estimate       : display estimated time during compile\n");
    Log("    -verbose        : compile with verbose messages\n");
    Log("    -noinfo         : Do not show tool configuration information\n");
    Log("    -dev #          : compile with developer message\n\n");
    Log("   -colourgamma r g b  : Sets different gamma values for r, g, b\n");
    Log("   -colourscale r g b  : Sets different lightscale values for r, g ,b\n");
    Log("   -colourjitter r g b : Adds noise, independent colours, for dithering\n");
    Log("   -jitter r g b       : Adds noise, monochromatic, for dithering\n");
    Log("   -customshadowwithbounce : Enables custom shadows with bounce light\n");
    Log("   -rgbtransfers           : Enables RGB Transfers (for custom shadows)\n\n");
    Log("   -minlight #    : Minimum final light (integer from 0 to 255)\n");
    Log("   -compress #    : compress transfer (");
    // The number printed beside each type name is its index in the table, which is also the value
    // that -compress accepts; -rgbcompress works the same way with its own table.
    for (int i = 0; i < float_type_count; i++)
        Log(" %d=%s", i, float_type_string[i]);
    Log(" )\n");
    Log("   -rgbcompress # : compress RGB transfer (");
    for (int i = 0; i < vector_type_count; i++)
        Log(" %d=%s", i, vector_type_string[i]);
    Log(" )\n");
    Log("   -softsky #     : Smooth skylight. (0=off 1=on)\n");
    Log("   -depth #       : Thickness of translucent objects.\n");
    Log("   -blockopaque # : Remove the black areas around opaque entities.(0=off 1=on)\n");
    Log("   -notextures    : Don't load textures.\n");
    Log("   -texreflectgamma # : Gamma that relates reflectivity to texture color bits.\n");
    Log("   -texreflectscale # : Reflectivity for 255-white texture.\n");
    Log("   -blur #        : Enlarge lightmap sample to blur the lightmap.\n");
    Log("   -noemitterrange: Don't fix pointy texlights.\n");
    Log("   -nobleedfix    : Don't fix wall bleeding problem for large blur value.\n");
    Log("   -drawpatch     : Export light patch positions to file 'mapname_patch.pts'.\n");
    Log("   -drawsample x y z r    : Export light sample positions in an area to file 'mapname_sample.pts'.\n");
    Log("   -drawedge      : Export smooth edge positions to file 'mapname_edge.pts'.\n");
    Log("   -drawlerp      : Show bounce light triangulation status.\n");
    Log("   -drawnudge     : Show nudged samples.\n");
    Log("   -drawoverload  : Highlight fullbright spots\n");
    Log("    mapfile       : The mapfile to compile\n\n");
    KzExit(1);
}

// A method other than the two matrix kinds is shown as None, so a newly added method needs its own
// case to appear in the settings table.
const char* VisMethodName(eVisMethods method)
{
    switch (method) {
    case eMethodVismatrix: return "Normal";
    case eMethodSparseVismatrix: return "Sparse";
    default: return "None";
    }
}

// ---------------------------------------------------------------------------
// Option values

namespace {

// The option list of the run, walked left to right.
struct OptionReader {
    int argc;
    char** argv;
    // A reference to the loop counter of ParseRadOptions. Each value read here moves that counter,
    // so the loop does not take the value for an option or a map name.
    int& i;

    const char* name() const { return argv[i]; }
    // The next argument as the option's value; none left prints the usage.
    const char* Value()
    {
        if (i + 1 >= argc)
            Usage();
        return argv[++i];
    }
    // A number read with strtod. A value that is not finite is refused with
    // `message` (or, without one, a message naming the option) and the usage.
    float Number(const char* message = nullptr)
    {
        const char* text = Value();
        // Parsing stops at the first character that does not fit: "12abc" reads as 12, and text
        // without a leading number reads as 0. Only the range is tested below.
        double v = strtod(text, nullptr);
        // The limit lies just under the largest float, so a double that passes still converts to a
        // finite float. NaN and infinity, which strtod accepts as words, are refused by the first
        // test.
        if (!std::isfinite(v) || std::fabs(v) > 3.4e38) {
            if (message)
                Log("%s", message);
            else
                Log("expected a finite number for '%s'\n", argv[i - 1]);
            // Value has already moved i onto the number, which is why the message above names the
            // argument at i - 1.
            Usage();
        }
        return (float)v;
    }
    // A number that later divides or is an exponent: 0 and below refused.
    float Positive(const char* message)
    {
        float v = Number(message);
        if (v <= 0) {
            Log("%s", message);
            Usage();
        }
        return v;
    }
    // A base-10 integer, clamped to the int range.
    int Integer()
    {
        errno = 0;
        // strtoll stops at the limits of long long when the text is too large, and the tests below
        // narrow that to int. For example 3000000000 becomes 2147483647 instead of wrapping to a
        // negative number.
        long long v = strtoll(Value(), nullptr, 10);
        if (v > INT_MAX)
            v = INT_MAX;
        if (v < INT_MIN)
            v = INT_MIN;
        return (int)v;
    }
    // Three numbers that follow the option; fewer stop the run with the
    // option's Error text. `positive`: each must be above 0, as for -scale
    // and -gamma (a negative scale or gamma turns light into NaN, a zero
    // one every sample black or white).
    void Colour(float out[3], const char* option, bool positive = false)
    {
        // Checks for all three values before any is read. With the option at index 1 they occupy
        // 2, 3 and 4, so argc must be at least 5.
        if (i + 3 >= argc)
            Error("expected three color values after '%s'\n", option);
        for (int c = 0; c < 3; c++) {
            double v = strtod(argv[++i], nullptr);
            if (!std::isfinite(v) || std::fabs(v) > 3.4e38) {
                Log("expected three finite color values after '%s'\n", option);
                Usage();
            }
            // Tested only for options that ask for it. Ambient light and the jitter options take
            // zero and negative numbers as well.
            if (positive && !(v > 0)) {
                Log("expected three color values above 0 after '%s'\n", option);
                Usage();
            }
            out[c] = (float)v;
        }
    }
};

}  // namespace

namespace {

// Warnings of the options: they are printed while the command line is read,
// before the log is open, and written into the log once it is.
std::vector<const char*> s_option_warnings;

// Prints at once and remembers the message for the log. Only the pointer is stored, so the text
// must stay valid until LogOptionWarnings has run; string literals do.
void OptionWarning(const char* message)
{
    Warning("%s", message);
    s_option_warnings.push_back(message);
}

void LogOptionWarnings()
{
    // Writes to the log file only, because the console has already shown these lines. Without a
    // log nothing is written, but the list is emptied all the same, so a second call would not
    // repeat them.
    if (CompileLog) {
        for (const char* message : s_option_warnings)
            fprintf(CompileLog, "%s%s\n", Localize("Warning: "), Localize(message));
        fflush(CompileLog);
    }
    s_option_warnings.clear();
}

}  // namespace

// Fills g_rad from the arguments and returns the map name, which points into argv and is not a
// copy. Names are compared without regard to case. When an option is repeated, or two options set
// the same field, the later one wins. Bad values end the run through Usage or Error.
const char* ParseRadOptions(int argc, char** argv)
{
    const char* mapname = nullptr;
    s_option_warnings.clear();
    radsettings_t& s = g_rad;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // The shared options come first, so an argument taken there never reaches the chain below.
        // A new option of this program must not reuse one of their names.
        if (ParseSharedOption(argc, argv, i, Usage))
            continue;
        OptionReader o{argc, argv, i};
        auto is = [&](const char* option) { return !strcasecmp(arg, option); };
        if (is("-waddir")) {
            AddWadFolder(o.Value());
        } else if (is("-fast")) {
            s.fastmode = true;
        } else if (is("-vismatrix")) {
            const char* v = o.Value();
            if (!strcasecmp(v, "normal"))
                s.method = eMethodVismatrix;
            else if (!strcasecmp(v, "sparse"))
                s.method = eMethodSparseVismatrix;
            else if (!strcasecmp(v, "off"))
                s.method = eMethodNoVismatrix;
            else
                Error("Unknown vismatrix type: '%s'", v);
        } else if (is("-extra")) {
            s.extra = true;
        } else if (is("-bounce")) {
            int v = o.Integer();
            // Integer clamps instead of wrapping, so an enormous number arrives as a large int and
            // is refused here as well. Zero is allowed and turns the bounces off.
            if (v < 0 || v > MAX_RAD_BOUNCE) {
                Log("Unexpectedly large value (>1000) for '-bounce'\n");
                Usage();
            }
            s.numbounce = v;
        } else if (is("-ambient")) {
            o.Colour(s.ambient, "-ambient");
            // The option takes a fraction, while the field holds light units: 0.5 is stored as 64.
            // The settings table shows the scaled number.
            for (float& c : s.ambient)
                c *= 128;
        } else if (is("-limiter")) {
            s.limitthreshold = o.Number();
        } else if (is("-circus")) {
            s.circus = true;
        } else if (is("-nospread")) {
            s.allow_spread = false;
        } else if (is("-nopaque") || is("-noopaque")) {
            // Both spellings are accepted; the usage text lists only the first.
            s.allow_opaques = false;
        } else if (is("-smooth")) {
            s.smoothing_value = o.Number();
        } else if (is("-smooth2")) {
            s.smoothing_value_2 = o.Number();
        } else if (is("-chop")) {
            const char* message = "expected value greater than 1 for '-chop'\n";
            // The message is handed to Number so that a value that is not finite gets the same
            // text as one that is too small. A value of exactly 1 passes.
            s.chop = o.Number(message);
            if (s.chop < 1) {
                Log("%s", message);
                Usage();
            }
            // Small patch sizes are only warned about and still used. The warning goes through
            // OptionWarning because the log is not open yet at this point.
            if (s.chop < 32)
                OptionWarning("Chop values below 32 are not recommended.");
        } else if (is("-texchop")) {
            const char* message = "expected value greater than 1 for '-texchop'\n";
            s.texchop = o.Number(message);
            if (s.texchop < 1) {
                Log("%s", message);
                Usage();
            }
            if (s.texchop < 16)
                OptionWarning("texchop values below 16 are not recommended.");
        } else if (is("-notexscale")) {
            s.texscale = false;
        } else if (is("-nosubdivide")) {
            s.subdivide = false;
        } else if (is("-coring")) {
            s.coring = o.Number();
        } else if (is("-dlight")) {
            s.dlight_threshold = o.Number();
        } else if (is("-dscale")) {
            s.direct_scale = o.Number();
        } else if (is("-nolerp")) {
            s.lerp_enabled = 0;
        } else if (is("-fade")) {
            s.fade = o.Positive("-fade must be a positive number\n");
        } else if (is("-texlightgap")) {
            s.texlightgap = o.Number();
        } else if (is("-scale")) {
            float v = o.Positive("-scale must be a positive number\n");
            // One number fills all three channels. -colourscale writes the same array, so
            // whichever comes later on the command line decides; -gamma and -colourgamma are
            // related in the same way.
            VectorFill(s.colour_lightscale, v);
        } else if (is("-gamma")) {
            float v = o.Positive("-gamma must be a positive number\n");
            VectorFill(s.colour_qgamma, v);
        } else if (is("-sky")) {
            s.indirect_sun = o.Number();
        } else if (is("-lights")) {
            s.user_lights = o.Value();
        } else if (is("-noskyfix")) {
            s.sky_lighting_fix = false;
        } else if (is("-incremental")) {
            s.incremental = true;
        } else if (is("-dump")) {
            s.dumppatches = true;
        } else if (is("-colourgamma")) {
            o.Colour(s.colour_qgamma, "-colourgamma", true);
        } else if (is("-colourscale")) {
            o.Colour(s.colour_lightscale, "-colourscale", true);
        } else if (is("-colourjitter")) {
            o.Colour(s.colour_jitter_hack, "-colourjitter");
        } else if (is("-jitter")) {
            o.Colour(s.jitter_hack, "-jitter");
        } else if (is("-customshadowwithbounce")) {
            s.customshadow_with_bouncelight = true;
        } else if (is("-rgbtransfers")) {
            s.rgb_transfers = true;
        } else if (is("-minlight")) {
            int v = o.Integer();
            // The clamp must come before the cast. A value of 300 becomes 255 here, whereas a bare
            // cast to eight bits would keep only the low bits and give 44.
            s.minlight = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        } else if (is("-compress")) {
            int v = o.Integer();
            // The value is later used as an index into the table of type names in RadSettings, so
            // anything outside the table has to be refused here.
            if (v < 0 || v >= float_type_count)
                Usage();
            s.transfer_compress_type = v;
        } else if (is("-rgbcompress")) {
            int v = o.Integer();
            if (v < 0 || v >= vector_type_count)
                Usage();
            s.rgbtransfer_compress_type = v;
        } else if (is("-softsky")) {
            s.softsky = o.Integer() != 0;
        } else if (is("-depth")) {
            s.translucentdepth = o.Number();
        } else if (is("-blockopaque")) {
            s.blockopaque = o.Integer();
        } else if (is("-notextures")) {
            s.notextures = true;
        } else if (is("-texreflectgamma")) {
            s.texreflectgamma = o.Positive("-texreflectgamma must be a positive number\n");
        } else if (is("-texreflectscale")) {
            s.texreflectscale = o.Number();
        } else if (is("-blur")) {
            s.blur = o.Number();
            // Only the upper bound is enforced here. Values below 1 are accepted and raised to 1
            // by DeriveSettings, in a separate field.
            if (s.blur > MAX_RAD_BLUR) {
                Log("expected value of at most %g for '-blur'\n", (double)MAX_RAD_BLUR);
                Usage();
            }
        } else if (is("-noemitterrange")) {
            s.noemitterrange = true;
        } else if (is("-nobleedfix")) {
            s.bleedfix = false;
        } else if (is("-drawpatch")) {
            s.drawpatch = true;
        } else if (is("-drawsample")) {
            // Three coordinates and a radius must follow. Testing for all four first means that
            // too short a command line leaves no partly filled origin behind.
            if (i + 4 >= argc)
                Usage();
            for (int c = 0; c < 3; c++)
                s.drawsample_origin[c] = o.Number();
            s.drawsample_radius = o.Number();
            s.drawsample = true;
        } else if (is("-drawedge")) {
            s.drawedge = true;
        } else if (is("-drawlerp")) {
            s.drawlerp = true;
        } else if (is("-drawnudge")) {
            s.drawnudge = true;
        } else if (is("-drawoverload")) {
            s.drawoverload = true;
        } else if (is("-bscale")) {
            Error("'-bscale' is obsolete.");
        } else if (arg[0] == '-' || mapname) {
            // This has to stay behind the named options. It catches anything unknown that starts
            // with a dash, and also a second plain argument, since only one map can be compiled.
            // The map name itself may stand anywhere among the options.
            Log("Unknown option \"%s\"\n", arg);
            Usage();
        } else {
            mapname = arg;
        }
    }
    if (!mapname) {
        Log("No mapname specified\n");
        Usage();
    }
    return mapname;
}

// ---------------------------------------------------------------------------
// Settings table and derived settings

static void RowText(const char* label, const char* value, const char* deflt)
{
    // The column widths match those in RowInt, so text and number rows line up. A change to one
    // needs the same change in the other.
    Log("%-31s [ %19s ] [ %19s ]\n", label, value, deflt);
}

static void RowNumber(const char* label, float value, const char* deflt)
{
    char text[64];
    // Numbers are turned into text first so that they share the row format of the text values,
    // with the default passed as ready-made text.
    safe_snprintf(text, sizeof text, "%3.3f", value);
    RowText(label, text, deflt);
}

static void RowColour(const char* label, const float v[3], const char* format, const char* deflt)
{
    char text[128];
    // format comes from the caller and must hold exactly three floating-point conversions, one for
    // each channel.
    safe_snprintf(text, sizeof text, format, v[0], v[1], v[2]);
    RowText(label, text, deflt);
}

static void RowInt(const char* label, int value, int deflt)
{
    Log("%-31s [ %19d ] [ %19d ]\n", label, value, deflt);
}

// Prints each setting beside its default. It runs after DeriveSettings, so changes made there show
// up: with -fast the bounces appear as 0 even if -bounce asked for more.
void RadSettings()
{
    if (!g_info)
        return;
    const radsettings_t& s = g_rad;
    // A freshly constructed object supplies the defaults for the first rows. Most rows below carry
    // their default as literal text, which must be edited by hand when a default in the settings
    // type changes.
    const radsettings_t d;
    char text[64];
    RowText("Fast mode", OnOff(s.fastmode), OnOff(d.fastmode));
    RowText("Extra mode", OnOff(s.extra), OnOff(d.extra));
    RowText("Visibility matrix", VisMethodName(s.method), VisMethodName(d.method));
    RowInt("Bounces", s.numbounce, d.numbounce);
    RowColour("Ambient world light (R G B)", s.ambient, "%1.3f %1.3f %1.3f", "0.000 0.000 0.000");
    // A negative threshold stands for no clipping, as the usage text says for -1, so it is shown
    // as None and not as a number.
    if (s.limitthreshold < 0)
        RowText("Light clipping threshold", "None", "188.000");
    else
        RowNumber("Light clipping threshold", s.limitthreshold, "188.000");
    RowText("Circus mode?", OnOff(s.circus), "off");
    // Rows worded as "Disable" or "Don't" show the negated flag when the field stores the enabled
    // state. Reading the field directly here would print the opposite of what the label says.
    RowText("Disable sunlight spread angles?", OnOff(!s.allow_spread), "off");
    RowText("Disable opaque light flags?", OnOff(!s.allow_opaques), "off");
    RowNumber("Smoothing t.hold for blending", s.smoothing_value, "50.000");
    // A negative value means no separate angle was given; DeriveSettings then reuses the first
    // threshold.
    if (s.smoothing_value_2 < 0)
        RowText("Smoothing t.hold diff textures", "N/A", "N/A");
    else
        RowNumber("Smoothing t.hold diff textures", s.smoothing_value_2, "N/A");
    RowNumber("Patch size for normal textures", s.chop, "64.000");
    RowNumber("Patch size for t-light faces", s.texchop, "32.000");
    RowText("Scale patches with texture?", OnOff(s.texscale), "on");
    RowText("Patch subdividing?", OnOff(s.subdivide), "on");
    RowNumber("Lighting threshold before black", s.coring, "0.010");
    RowNumber("Direct lighting threshold", s.dlight_threshold, "10.000");
    RowNumber("Direct lighting scale", s.direct_scale, "1.000");
    RowText("Disable interpolation?", OnOff(!s.lerp_enabled), "off");
    RowNumber("Global fade", s.fade, "1.000");
    RowNumber("Global gap distance for t-light", s.texlightgap, "0.000");
    RowColour("Global light scale (R G B)", s.colour_lightscale, "%1.3f %1.3f %1.3f", "2.000 2.000 2.000");
    RowColour("Global gamma (R G B)", s.colour_qgamma, "%1.3f %1.3f %1.3f", "0.550 0.550 0.550");
    RowNumber("Ambient sunlight shade contrib.", s.indirect_sun, "1.000");
    RowText("Disable sky light being global?", OnOff(!s.sky_lighting_fix), "off");
    RowText("Use incremental transfer list?", OnOff(s.incremental), "off");
    RowText("Dump light patches?", OnOff(s.dumppatches), "off");
    RowColour("Colour jitter (R G B)", s.colour_jitter_hack, "%3.1f %3.1f %3.1f", "0.0 0.0 0.0");
    RowColour("Monochromatic jitter (R G B)", s.jitter_hack, "%3.1f %3.1f %3.1f", "0.0 0.0 0.0");
    RowText("Custom shadows with bounces?", OnOff(s.customshadow_with_bouncelight), "off");
    RowText("Enable RBG transfers?", OnOff(s.rgb_transfers), "off");
    RowInt("Minimum final light", s.minlight, 0);
    RowText("Compress transfers?", float_type_string[s.transfer_compress_type], "16bit");
    RowText("Compress RGB transfers?", vector_type_string[s.rgbtransfer_compress_type], "32bit");
    RowText("Smooth skylight?", OnOff(s.softsky), "on");
    RowNumber("Thickness of translucent faces", s.translucentdepth, "2.000");
    RowText("Remove black around opaques?", OnOff(s.blockopaque != 0), "on");
    RowText("Don't load textures?", OnOff(s.notextures), "off");
    RowNumber("Reflection gamma", s.texreflectgamma, "1.760");
    RowNumber("Reflection scale", s.texreflectscale, "0.700");
    RowNumber("Blur size", s.blur, "1.500");
    RowText("Don't fix pointy t-lights?", OnOff(s.noemitterrange), "off");
    RowText("Don't fix wall bleeding?", OnOff(!s.bleedfix), "off");
    (void)text;
    Log("\n\n");
}

// Computes the fields that depend on other settings and leaves their sources in place, apart from
// the two that fast mode overrides. It must run after the last change to the source values, or the
// derived ones go out of date.
void DeriveSettings(radsettings_t& s)
{
    // Done here and not while parsing, so -fast wins over -bounce and -softsky whatever their
    // order on the command line.
    if (s.fastmode) {
        s.numbounce = 0;
        s.softsky = false;
    }
    // Converts the angle in degrees to its cosine: 60 becomes 0.5 and 0 becomes 1. A wider angle
    // therefore gives a smaller threshold, which matters for the direction of any comparison with
    // it.
    s.smoothing_threshold = (float)cos(s.smoothing_value * (Q_PI / 180.0));
    if (s.smoothing_value_2 < 0)
        s.smoothing_threshold_2 = s.smoothing_threshold;
    else
        s.smoothing_threshold_2 = (float)cos(s.smoothing_value_2 * (Q_PI / 180.0));
    // With -drawlerp the direct light is scaled to zero, so it does not mix with the status
    // colours that InterpolateSampleLight puts in place of the bounced light.
    s.direct_light_scale = s.drawlerp ? 0 : s.direct_scale;
    // The blur used for sampling is never below 1: 0.5 becomes 1, while 1.5 stays. s.blur keeps
    // the value as given, and that is what the settings table prints.
    s.sample_blur = s.blur < 1 ? 1 : s.blur;
}

// Only prints advice and changes nothing. The test for vis data reads a size that belongs to the
// loaded level, so this must come after LoadBSPFile.
void WarnSettings(const radsettings_t& s)
{
    if (s.direct_scale != 1)
        Warning("dscale value should be 1.0 for final compile.\nIf you need to adjust the bounced light, use the "
                "'-texreflectscale' and '-texreflectgamma' options instead.");
    // The comparison is exact, which works because 2 has an exact float value. One differing
    // channel is enough to give the warning.
    if (s.colour_lightscale[0] != 2 || s.colour_lightscale[1] != 2 || s.colour_lightscale[2] != 2)
        Warning("light scale value should be 2.0 for final compile.\nValues other than 2.0 will result in "
                "incorrect interpretation of light_environment's brightness when the engine loads the map.");
    if (g_visdatasize == 0)
        Warning("No vis information.");
}

// ---------------------------------------------------------------------------
// main

int KzradMain(int argc, char** argv)
{
    // Set before anything can fail, since Usage prints this name in its heading.
    safe_strncpy(g_Program, "kzrad", sizeof g_Program);
    g_assume_64bit_advice = true;
    SetCompileParamsHook(GetParamsFromEnt);
    // Start out as the real command line, so these hold valid arguments even if ParseParamFile
    // leaves them alone. From here on the options are read from the new pair, while
    // BeginCompileRun receives both.
    int argcnew = argc;
    char** argvnew = argv;
    ParseParamFile(argc, argv, argcnew, argvnew);
    if (InitConsole(argcnew, argvnew) < 0)
        Usage();
    if (argcnew <= 1) {
        if (argcnew < 1)
            Log("No mapname specified\n");
        Usage();
    }
    const char* mapname = ParseRadOptions(argcnew, argvnew);

    BeginCompileRun(mapname, argc, argv, argcnew, argvnew);
    // Has to follow BeginCompileRun: the warnings collected while parsing can only be written once
    // the log is open.
    LogOptionWarnings();
    compress_compatability_test();
    // Timing starts after the option handling and ends after the file is written, so the reported
    // time covers loading, lighting and saving.
    const double start = I_FloatTime();

    MapFileName(g_source, sizeof g_source, ".bsp");
    LoadBSPFile(g_source);
    ValidateLevel();
    ParseEntities();
    // Placed after ParseEntities so that the thresholds are derived from settings that entity
    // parsing may still have changed, and before RadSettings so that the table shows the final
    // values.
    DeriveSettings(g_rad);
    const radsettings_t& settings = g_rad;  // only read from here on

    if (g_info) {
        SettingsShared();
        RadSettings();
    }

    // Comes before LoadTextures, so the textures are loaded from a level that has been through
    // this step. EmbedLightmapInTextures is the matching step near the end.
    DeleteEmbeddedLightmaps();
    LoadTextures();
    // An empty string means that -lights was not given, and this is passed on as a null pointer
    // instead of an empty file name.
    LoadRadFiles(g_Mapname, g_rad.user_lights.empty() ? nullptr : g_rad.user_lights.c_str(), argv[0]);
    ReadCustomChopValue();
    ReadCustomSmoothValue();
    ReadTranslucentTextures();
    ReadLightingCone();

    WarnSettings(settings);

    // The lighting itself. The textures, light files and custom values read above must be in place
    // by now, and the patches and opaque lists are freed only after it returns.
    RadWorld(settings);

    FreePatches();
    DeleteOpaqueNodes();
    FreeOpaqueList();
    // Must stay ahead of WriteBSPFile, because whatever it changes in the level is saved only by
    // that call. The size chart also comes after it and so reflects the final data.
    EmbedLightmapInTextures();

    if (g_chart)
        PrintBSPFileSizes();
    WriteBSPFile(g_source);
    LogTimeElapsed((float)(I_FloatTime() - start));
    return 0;
}
