/*
 * Collects the settings that the compile tools share into global variables, from two sources:
 * command-line options and keys of a map entity. ParseSharedOption handles one argument per call
 * and leaves the loop to its caller, while GetSharedParamsFromEnt goes through the entity's keys
 * in one pass and overwrites what the globals held. SettingsShared then prints those globals
 * beside their defaults, whichever source set them. BeginCompileRun expects the options to be
 * parsed already, since it applies the priority they stored.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "assume.h"
#include "bspfile.h"
#include "extents.h"
#include "filelib.h"
#include "messages.h"
#include "threads.h"

bool g_chart = false;
bool g_info = true;

const char* OnOff(bool value)
{
    return value ? "on" : "off";
}

// Base-10 leading number of text, clamped to the int range (0 when the
// text does not start with one).
static long long LeadingNumber(const char* text)
{
    errno = 0;
    // strtoll saturates at the long long limits, so even a number too long for 64 bits reaches the
    // clamps below: "99999999999999999999" gives 2147483647. Text after the digits is ignored, so
    // "12abc" gives 12.
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    return value;
}

[[noreturn]] static void CallUsage(void (*usage)())
{
    // A null usage is allowed and skips the help text. Callers go on after this call as if the
    // value were good, so it must not return.
    if (usage)
        usage();
    KzExit(1);
}

// A limit in KiB; the byte count must fit an int, so values whose product
// with 1024 would wrap are refused before multiplying.
static int KibLimit(const char* option, const char* value, void (*usage)())
{
    long long kib = LeadingNumber(value);
    // INT_MAX / 1024 is 2097151, which gives 2147482624 bytes; 2097152 would give 2^31, one more
    // than an int holds. Zero is accepted, also when it comes from text without a leading number.
    if (kib < 0 || kib > INT_MAX / 1024) {
        Log("Expected value between 0 and %d for '%s'\n", INT_MAX / 1024, option);
        CallUsage(usage);
    }
    return static_cast<int>(kib) * 1024;
}

bool ParseSharedOption(int argc, char** argv, int& i, void (*usage)(), unsigned accepted)
{
    const char* arg = argv[i];
    // An option whose bit is missing from accepted matches no branch, so the caller gets false,
    // just as for an unknown name.
    auto is = [&](const char* name, unsigned bit) { return (accepted & bit) && !strcasecmp(arg, name); };
    // The value of an option that takes one; a missing value ends the run.
    auto value = [&]() -> const char* {
        if (i + 1 >= argc)
            CallUsage(usage);
        // i is the caller's own index, so a branch must call value() exactly once for an option
        // with a value; a second call would swallow the next argument.
        return argv[++i];
    };

    if (is("-threads", SHOPT_THREADS)) {
        long long n = LeadingNumber(value());
        if (n < 1) {
            Log("Expected value of at least 1 for '-threads'\n");
            CallUsage(usage);
        }
        // With the check-only bit the number is still consumed and validated, but g_numthreads
        // keeps its value.
        if (!(accepted & SHOPT_THREADS_CHECK_ONLY))
            g_numthreads = static_cast<int>(n);
    } else if (is("-low", SHOPT_PRIORITY)) {
        // Only stored here; BeginCompileRun passes it to ThreadSetPriority. When both -low and
        // -high are given, the later one wins.
        g_threadpriority = eThreadPriorityLow;
    } else if (is("-high", SHOPT_PRIORITY)) {
        g_threadpriority = eThreadPriorityHigh;
    } else if (is("-dev", SHOPT_DEV)) {
        g_developer = static_cast<developer_level_e>(LeadingNumber(value()));
    } else if (is("-verbose", SHOPT_VERBOSE)) {
        g_verbose = true;
    } else if (is("-estimate", SHOPT_ESTIMATE)) {
        g_estimate = true;
    } else if (is("-chart", SHOPT_CHART)) {
        g_chart = true;
    } else if (is("-noinfo", SHOPT_NOINFO)) {
        g_info = false;
    } else if (is("-nolog", SHOPT_NOLOG)) {
        g_log = false;
    } else if (is("-texdata", SHOPT_TEXDATA)) {
        g_max_map_miptex = KibLimit("-texdata", value(), usage);
    } else if (is("-lightdata", SHOPT_LIGHTDATA)) {
        g_max_map_lightdata = KibLimit("-lightdata", value(), usage);
    } else if (is("-lang", SHOPT_LANG)) {
        LoadLangFile(value(), argv[0]);
    } else if (is("-console", SHOPT_CONSOLE)) {
        Warning("The option '-console #' is only valid for Windows.");
        // The value is read and dropped so that the caller does not take it for an argument of its
        // own.
        value();
    } else {
        return false;
    }
    return true;
}

bool ParamsIgnored(const entity_t* ent, int bit)
{
    // bit is a mask, not a bit index: spawnflags 17 (16 + 1) matches PARAMS_IGNORE_SHARED and
    // PARAMS_IGNORE_RAD.
    return MapHasParamFromEnt(ent, "spawnflags") && (IntForKey(ent, "spawnflags") & bit);
}

void CancelStageFromParams()
{
    Fatal(assume_TOOL_CANCEL, "%s was set to \"Off\" (-1) in info_compile_parameters entity, execution cancelled",
          g_Program);
    CheckFatal();
    KzExit(1);
}

static void RowText(const char* label, const char* value)
{
    // The label is padded to 31 characters, the width of the first heading column. A longer label
    // is not cut but pushes its value to the right.
    Log("%-31s [ %19s ]\n", label, value);
}

static void RowNumber(const char* label, int value)
{
    Log("%-31s [ %19d ]\n", label, value);
}

bool SwitchKeyState(int value, bool state)
{
    if (value == 1)
        return true;
    if (value == -1)
        return false;
    return state;
}

// A limit key in KiB only raises the limit; the product is formed in
// 32 bits as the lump format does, without wrapping.
static bool RaiseLimit(int kib, int& limit)
{
    if (kib <= 0 || kib > INT_MAX / 1024)
        return false;
    int bytes = kib * 1024;
    if (bytes > limit)
        limit = bytes;
    // True means that the key was valid, not that the limit grew. With a limit of 8388608 bytes, a
    // key of 4096 (4194304 bytes) changes nothing, yet the caller still logs the limit in force.
    return true;
}

static const char* PriorityText(q_threadpriority priority)
{
    switch (priority) {
    case eThreadPriorityLow:
        return "Low";
    case eThreadPriorityHigh:
        return "High";
    default:
        return "Normal";
    }
}

void GetSharedParamsFromEnt(entity_t* ent)
{
    Log("\n-= Compile settings detected from \"info_compile_parameters\" entity =-\n");
    Log("Setting                        |  Map value            \n");
    Log("-------------------------------|-----------------------\n");
    if (ParamsIgnored(ent, PARAMS_IGNORE_SHARED)) {
        Log("- Shared parameters ignored -\n");
        return;
    }
    if (MapHasParamFromEnt(ent, "verbose")) {
        g_verbose = SwitchKeyState(IntForKey(ent, "verbose"), g_verbose);
        RowText("Verbose", OnOff(g_verbose));
    }
    if (MapHasParamFromEnt(ent, "noinfo")) {
        // The key names the opposite of g_info, so the state is negated going in and coming out.
        // With g_info true, 1 gives !true and turns it off, while 0 hands back the false passed in
        // and g_info stays true.
        g_info = !SwitchKeyState(IntForKey(ent, "noinfo"), !g_info);
        RowText("noinfo", OnOff(!g_info));
    }
    if (MapHasParamFromEnt(ent, "nolog")) {
        g_log = !SwitchKeyState(IntForKey(ent, "nolog"), !g_log);
        RowText("Log", OnOff(g_log));
    }
    if (MapHasParamFromEnt(ent, "dev")) {
        int v = IntForKey(ent, "dev");
        // Values other than -1 and 1 to 6, including 0, leave the level alone; the row then shows
        // the level already in force.
        if (v == -1)
            g_developer = DEVELOPER_LEVEL_ALWAYS;
        else if (v >= 1 && v <= 6)
            g_developer = static_cast<developer_level_e>(v);
        RowNumber("Developer mode", g_developer);
    }
    if (MapHasParamFromEnt(ent, "estimate")) {
        g_estimate = SwitchKeyState(IntForKey(ent, "estimate"), g_estimate);
        RowText("Estimate times", OnOff(g_estimate));
    }
    if (MapHasParamFromEnt(ent, "chart")) {
        g_chart = SwitchKeyState(IntForKey(ent, "chart"), g_chart);
        RowText("Statistics chart", OnOff(g_chart));
    }
    if (MapHasParamFromEnt(ent, "threads")) {
        int v = IntForKey(ent, "threads");
        // Zero matches neither branch: the count stays and no row is logged.
        if (v > 0) {
            g_numthreads = v;
            RowNumber("CPU thread count", g_numthreads);
        } else if (v < 0) {
            g_numthreads = -1;
            RowText("CPU thread count", "Auto");
        }
    }
    if (MapHasParamFromEnt(ent, "priority")) {
        int v = IntForKey(ent, "priority");
        if (v >= 1 && v <= 3) {
            // Indexed by the key minus one, so the order matters: 1 is low, 2 normal, 3 high.
            static const q_threadpriority priorities[] = {eThreadPriorityLow, eThreadPriorityNormal,
                                                          eThreadPriorityHigh};
            ThreadSetPriority(priorities[v - 1]);
            RowText("CPU process priority", PriorityText(g_threadpriority));
        }
    }
    if (MapHasParamFromEnt(ent, "texdata")) {
        // The key is in KiB, but the row shows the limit in bytes.
        if (RaiseLimit(IntForKey(ent, "texdata"), g_max_map_miptex))
            RowNumber("Texture data memory limit", g_max_map_miptex);
    }
    if (MapHasParamFromEnt(ent, "lightdata")) {
        if (RaiseLimit(IntForKey(ent, "lightdata"), g_max_map_lightdata))
            RowNumber("Lighting data memory limit", g_max_map_lightdata);
    }
}

void SettingsShared()
{
    if (!g_info)
        return;
    Log("\n-= Current %s Settings =-\n", g_Program);
    Log("Setting                        |  Map value            |  Default value        \n");
    Log("-------------------------------|-----------------------|-----------------------\n");
    auto text = [](const char* label, const char* current, const char* def) {
        Log("%-31s [ %19s ] [ %19s ]\n", label, current, def);
    };
    auto number = [](const char* label, int current, int def) {
        Log("%-31s [ %19d ] [ %19d ]\n", label, current, def);
    };
    text("Verbose", OnOff(g_verbose), "off");
    text("Log", OnOff(g_log), "on");
    number("Developer mode", g_developer, 0);
    text("Estimate times", OnOff(g_estimate), "off");
    text("Statistics chart", OnOff(g_chart), "off");
    // Written out by hand because the default is a word beside a numeric current value, which
    // neither helper can print.
    Log("%-31s [ %19d ] [              Varies ]\n", "CPU thread count", g_numthreads);
    text("CPU process priority", PriorityText(g_threadpriority), "Normal");
    number("Texture data memory limit", g_max_map_miptex, DEFAULT_MAX_MAP_MIPTEX);
    number("Lighting data memory limit", g_max_map_lightdata, DEFAULT_MAX_MAP_LIGHTDATA);
    Log("\n");
}

void SetMapName(const char* path)
{
    // Refused whole rather than cut: a cut name would name other files.
    size_t length = strlen(path);
    if (length > MAX_MAP_PATH)
        Error("The map path is too long: %zu characters, at most %d leave room for the names of its files (%.48s...)",
              length, MAX_MAP_PATH, path);
    // The length was checked first, so the copy is not cut. The edits below work on g_Mapname and
    // leave the caller's path unchanged.
    safe_strncpy(g_Mapname, path, sizeof g_Mapname);
    FlipSlashes(g_Mapname);
    StripExtension(g_Mapname);
}

void LogArguments(int argc, char** argv)
{
    Log("Arguments: ");
    for (int i = 1; i < argc; ++i) {
        // Quotes keep an argument with spaces recognisable as one: my map is logged as "my map".
        if (strchr(argv[i], ' '))
            Log("\"%s\" ", argv[i]);
        else
            Log("%s ", argv[i]);
    }
    Log("\n");
}

void BeginCompileRun(const char* mapname, int argc, char** argv, int argcnew, char** argvnew)
{
    SetMapName(mapname);
    OpenLog(0);
    // Exit handlers run in reverse order of registration, so dtexdata_free, registered last, runs
    // before CloseLog and the log is still open while the buffers are released.
    atexit(CloseLog);
    ThreadSetDefault();
    ThreadSetPriority(g_threadpriority);
    LogStart(argc, argv);
    LogArguments(argcnew, argvnew);
    CheckForErrorLog();
    kzassume(CalcFaceExtents_test(), assume_first);
    dtexdata_init();
    atexit(dtexdata_free);
}
