// Options shared by the compile tools, the shared keys of the map's
// info_compile_parameters entity and the shared settings table.
#pragma once
#include "filelib.h"
#include "bspfile.h"
#include "entities.h"

// Which shared options a tool accepts (lumpex takes a subset).
enum shared_option_bits : unsigned {
    SHOPT_THREADS = 1u << 0,
    SHOPT_PRIORITY = 1u << 1,    // -low, -high
    SHOPT_DEV = 1u << 2,
    SHOPT_VERBOSE = 1u << 3,
    SHOPT_ESTIMATE = 1u << 4,
    SHOPT_CHART = 1u << 5,
    SHOPT_NOINFO = 1u << 6,
    SHOPT_NOLOG = 1u << 7,
    SHOPT_TEXDATA = 1u << 8,
    SHOPT_LIGHTDATA = 1u << 9,
    SHOPT_LANG = 1u << 10,
    SHOPT_CONSOLE = 1u << 11,
    SHOPT_ALL = (1u << 12) - 1,
    SHOPT_LUMPEX = SHOPT_TEXDATA | SHOPT_LIGHTDATA | SHOPT_CHART | SHOPT_NOINFO | SHOPT_LANG | SHOPT_CONSOLE,
    // -threads is checked but not stored (kzbsp runs on one thread).
    SHOPT_THREADS_CHECK_ONLY = 1u << 16
};

extern bool g_chart;   // -chart: lump statistics table
extern bool g_info;    // settings tables shown (-noinfo turns them off)

// Tries the shared option at argv[i] (names compared without case). When it
// is one of the accepted ones, applies it, advances i to its value when it
// takes one, and returns true; the caller's loop then goes on with i + 1.
// A missing or refused value calls usage, which prints the tool's usage text
// and exits with code 1 (if it returns, the run ends with code 1 anyway).
bool ParseSharedOption(int argc, char** argv, int& i, void (*usage)(), unsigned accepted = SHOPT_ALL);

// Bits of the compile-parameters entity's "spawnflags": each makes one
// consumer's keys ignored.
#define PARAMS_IGNORE_SHARED 1
#define PARAMS_IGNORE_CSG 2
#define PARAMS_IGNORE_BSP 4
#define PARAMS_IGNORE_VIS 8
#define PARAMS_IGNORE_RAD 16
// True when the entity has "spawnflags" with that bit value set.
bool ParamsIgnored(const entity_t* ent, int bit);

// The rule of a switch key of the compile-parameters entity: 1 turns the
// setting that the key names on, -1 off, and any other value keeps `state`.
// Returns the state after the key. A key named after the opposite of a
// setting ("nolog" for the log) passes and gets the opposite.
bool SwitchKeyState(int value, bool state);

// Applies the shared keys of the compile-parameters entity and logs them.
void GetSharedParamsFromEnt(entity_t* ent);
// A stage key set to -1: Fatal with the cancel message (assume message 54)
// naming g_Program, then CheckFatal ends the run.
[[noreturn]] void CancelStageFromParams();

// Prints the shared settings table unless g_info is off.
void SettingsShared();
const char* OnOff(bool value);   // "on" / "off"

// Room kept after the map path for the longest name built from it (the map
// source's ".map", "%s_surface%i.pts", ...) in a file-name buffer.
#define MAX_MAP_SUFFIX 32   // [Units: characters]
// The longest map path accepted: every name built from it then fits.
#define MAX_MAP_PATH (_MAX_PATH - 1 - MAX_MAP_SUFFIX)   // [Units: characters]

// Shared start-up helpers: the map name from a path (copied, slashes
// flipped, extension removed) and the "Arguments: " line of the merged list.
// A path longer than MAX_MAP_PATH ends the run before any file is opened.
void SetMapName(const char* path);
void LogArguments(int argc, char** argv);

// The start-up that kzbsp and kzvis share once their options are parsed:
// map name, log (closed at exit), thread count and priority, the begin
// lines with the command line as typed (argc, argv) and the merged
// arguments (argcnew, argvnew), the error-file check, the texture-extent
// self-test and the lump buffers (freed at exit).
void BeginCompileRun(const char* mapname, int argc, char** argv, int argcnew, char** argvnew);
