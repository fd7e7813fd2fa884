// kzcsg driver: command line, settings of the run, compile-parameter keys,
// the run order of the brush stages and the level file.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <unistd.h>

#include "bspfile.h"
#include "csg.h"
#include "extents.h"
#include "filelib.h"
#include "options.h"
#include "scriplib.h"
#include "settings.h"
#include "threads.h"

// Turns one map into hull face files, a plane file and a level, or with g_onlyents just refreshes
// the entities of an existing level. KzcsgMain fills the global settings from the arguments, loads
// the map, then either goes straight to WriteBSP or first runs RunBrushStages, whose brushes and
// planes must exist before the level is written. Stages pass results on through globals such as
// g_entities, g_mapbrushes and the out streams, so their order matters. Files made on the way are
// listed, and an exit handler deletes them when the fatal flag is set. ResetCsgForTest puts the
// state back between runs in one process.
bool g_onlyents = DEFAULT_ONLYENTS;
bool g_wadtextures = DEFAULT_WADTEXTURES;
bool g_noclip = DEFAULT_NOCLIP;
bool g_bClipNazi = DEFAULT_CLIPNAZI;
// Null means that no file was given. This and the three other char* settings own heap copies and
// are changed through SetString, which frees the old value, so they must not be pointed at a
// literal or into argv.
char* g_hullfile = nullptr;
bool g_skyclip = DEFAULT_SKYCLIP;
double g_tiny_threshold = DEFAULT_TINY_THRESHOLD;
// The overlap stage runs only for values above 0 and up to 100; anything else turns it off.
float g_BrushUnionThreshold = DEFAULT_BRUSH_UNION_THRESHOLD;
char* g_nullfile = nullptr;
char* g_wadcfgfile = nullptr;
char* g_wadcfgname = nullptr;
bool g_bWadAutoDetect = DEFAULT_WADAUTODETECT;
bool g_bUseNullTex = DEFAULT_NULLTEX;
bool g_nullifytrigger = DEFAULT_NULLIFYTRIGGER;
// Stored as the negative of the setting users see, hence the inverted default here and the
// inverted rows in the tables.
bool g_nolightopt = !DEFAULT_LIGHTOPT;
double g_scalesize = DEFAULT_SCALESIZE;
bool g_viewsurface = false;
bool g_resetlog = true;

std::vector<std::string> g_WadInclude;
// Empty until ComputeWorldBounds has run, which needs the brushes built by CreateAllBrushes.
BoundingBox world_bounds;

// One stream per hull. A null entry means not open, and both CloseHullFiles and
// RemoveOutputOnFailure rely on that to avoid closing a stream twice.
FILE* out[NUM_HULLS] = {nullptr, nullptr, nullptr, nullptr};
FILE* out_detailbrush[NUM_HULLS] = {nullptr, nullptr, nullptr, nullptr};
FILE* out_view[NUM_HULLS] = {nullptr, nullptr, nullptr, nullptr};

namespace {

// Files this run has created; removed again when the run fails, so a failed
// compile leaves no half-written output behind.
std::vector<std::string> s_createdfiles;
bool s_exit_handlers = false;  // registered once per process

// Exit handler that does its work only when the run ended with fatal set; after a normal end the
// listed files stay.
void RemoveOutputOnFailure()
{
    if (!fatal)
        return;
    // Streams are closed before the files are removed, because some systems refuse to delete an
    // open file and buffered data would otherwise still be waiting to be written.
    for (int h = 0; h < NUM_HULLS; h++) {
        FILE** lists[3] = {&out[h], &out_detailbrush[h], &out_view[h]};
        for (FILE** f : lists) {
            if (*f) {
                fclose(*f);
                *f = nullptr;
            }
        }
    }
    for (const std::string& path : s_createdfiles)
        remove(path.c_str());
    s_createdfiles.clear();
}

// Replaces an owned string with a heap copy of value, or with null when value is null. The old
// string is freed before value is read, so value must not point into target itself.
void SetString(char*& target, const char* value)
{
    free(target);
    target = value ? strdup(value) : nullptr;
    if (value && !target)
        kzassume(false, assume_NoMemory);
}

// Registered with atexit by KzcsgMain, so the wad paths are released on an error exit as well as
// on a normal return.
void CSGCleanup()
{
    FreeWadPaths();
}

}  // namespace

// Adds a copy of the path to the removal list. Call it once the file really is this run's own: an
// older file listed too early would be deleted if the run then failed.
void NoteCreatedFile(const char* path)
{
    s_createdfiles.push_back(path);
}

// ---------------------------------------------------------------------------
// Usage and options
// ---------------------------------------------------------------------------
static void Usage()
{
    Banner();
    Log("\n-= %s Options =-\n\n", g_Program);
    Log("    -console #       : Set to 0 to turn off the pop-up console (default is 1)\n");
    Log("    -lang file       : localization file\n");
    Log("    -nowadtextures   : include all used textures into bsp\n");
    Log("    -wadinclude file : place textures used from wad specified into bsp\n");
    Log("    -noclip          : don't create clipping hull\n");
    Log("    -clipeconomy     : turn clipnode economy mode on\n");
    Log("    -nullfile file   : specify list of entities to retexture with NULL\n");
    Log("    -onlyents        : do an entity update from .map to .bsp\n");
    Log("    -noskyclip       : disable automatic clipping of SKY brushes\n");
    Log("    -tiny #          : minimum brush face surface area before it is discarded\n");
    Log("    -brushunion #    : threshold to warn about overlapping brushes\n\n");
    Log("    -hullfile file   : Reads in custom collision hull dimensions\n");
    Log("    -wadcfgfile file : wad configuration file\n");
    Log("    -wadconfig name  : use the old wad configuration approach (select a group from wad.cfg)\n");
    Log("    -texdata #       : Alter maximum texture memory limit (in kb)\n");
    Log("    -lightdata #     : Alter maximum lighting memory limit (in kb)\n");
    Log("    -chart           : display bsp statitics\n");
    Log("    -low | -high     : run program an altered priority level\n");
    Log("    -nolog           : don't generate the compile logfiles\n");
    Log("    -noresetlog      : Do not delete log file\n");
    Log("    -threads #       : manually specify the number of threads to run\n");
    Log("    -estimate        : display estimated time during compile\n");
    Log("    -verbose         : compile with verbose messages\n");
    Log("    -noinfo          : Do not show tool configuration information\n");
    Log("    -nonulltex       : Turns off null texture stripping\n");
    Log("    -nonullifytrigger: don't remove 'aaatrigger' texture\n");
    Log("    -nolightopt      : don't optimize engine light entities\n");
    Log("    -dev #           : compile with developer message\n\n");
    Log("    -wadautodetect   : Force auto-detection of wadfiles\n");
    Log("    -scale #         : Scale the world. Use at your own risk.\n");
    Log("    mapfile          : The mapfile to compile\n\n");
    // The option checks count on this call not returning; after a missing value they would
    // otherwise go on to read argv[++i].
    KzExit(1);
}

// Compares without regard to case. A name that is not in the table returns false and leaves
// g_cliptype as it was.
static bool SetClipTypeFromName(const char* name)
{
    static const struct {
        const char* name;
        cliptype type;
    } names[] = {{"smallest", clip_smallest}, {"normalized", clip_normalized}, {"simple", clip_simple},
                 {"precise", clip_precise}, {"legacy", clip_legacy}};
    for (const auto& n : names) {
        if (!strcasecmp(name, n.name)) {
            g_cliptype = n.type;
            return true;
        }
    }
    return false;
}

// Writes the options into the global settings and returns the map name, or null if none was given.
// The result points into argv and is not a copy, so argv must stay alive as long as the name is
// used.
const char* ParseCsgOptions(int argc, char** argv)
{
    const char* mapname = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // Options that take a value test this before they step to it. With argc 4 and i 3 the
        // value would be argv[4], past the last argument.
        bool last = i + 1 >= argc;
        auto is = [&](const char* name) { return strcasecmp(a, name) == 0; };

        // Shared options are tried first, so a name accepted there never reaches the chain below.
        if (ParseSharedOption(argc, argv, i, Usage))
            continue;
        if (is("-skyclip")) {
            g_skyclip = true;
        } else if (is("-noskyclip")) {
            g_skyclip = false;
        } else if (is("-noclip")) {
            g_noclip = true;
        } else if (is("-onlyents")) {
            g_onlyents = true;
        } else if (is("-nonulltex")) {
            g_bUseNullTex = false;
        } else if (is("-clipeconomy")) {
            g_bClipNazi = true;
        } else if (is("-cliptype")) {
            if (last) {
                Log("Error: -cliptype: incorrect usage of parameter\n");
                Usage();
            }
            SetClipTypeFromName(argv[++i]);
        } else if (is("-nullfile")) {
            if (last) {
                Log("Error: -nullfile: expected path to null ent file following parameter\n");
                Usage();
            }
            SetString(g_nullfile, argv[++i]);
        } else if (is("-wadautodetect")) {
            g_bWadAutoDetect = true;
        } else if (is("-nowadtextures")) {
            g_wadtextures = false;
        } else if (is("-wadinclude")) {
            if (last)
                Usage();
            // Adds to the list instead of replacing it, so the option may be repeated and the
            // entry put in by KzcsgMain stays first.
            g_WadInclude.push_back(argv[++i]);
        } else if (is("-brushunion")) {
            if (last)
                Usage();
            g_BrushUnionThreshold = (float)atof(argv[++i]);
        } else if (is("-tiny")) {
            if (last)
                Usage();
            g_tiny_threshold = (float)atof(argv[++i]);
        } else if (is("-hullfile")) {
            if (last)
                Usage();
            SetString(g_hullfile, argv[++i]);
        } else if (is("-wadcfgfile")) {
            if (last)
                Usage();
            SetString(g_wadcfgfile, argv[++i]);
        } else if (is("-wadconfig")) {
            if (last)
                Usage();
            SetString(g_wadcfgname, argv[++i]);
        } else if (is("-scale")) {
            if (last)
                Usage();
            g_scalesize = atof(argv[++i]);
            // atof accepts words such as "inf" and "nan", which would spoil every scaled
            // coordinate, so these fall back to the default. Zero and negative numbers are kept,
            // and the settings table shows them as "None".
            if (!std::isfinite(g_scalesize))
                g_scalesize = DEFAULT_SCALESIZE;
        } else if (is("-noresetlog")) {
            g_resetlog = false;
        } else if (is("-nolightopt")) {
            g_nolightopt = true;
        } else if (is("-viewsurface")) {
            g_viewsurface = true;
        } else if (is("-nonullifytrigger")) {
            // Reached by an unknown dash option and also by a second plain name: for "a.map b.map"
            // the first becomes mapname and the second is reported as unknown.
            g_nullifytrigger = false;
        } else if (a[0] == '-' || mapname) {
            Log("Unknown option \"%s\"\n", a);
            Usage();
        } else {
            mapname = a;
        }
    }
    return mapname;
}

// ---------------------------------------------------------------------------
// Compile-parameter keys
// ---------------------------------------------------------------------------
static void ParamRow(const char* name, const char* value)
{
    Log("%-31s [ %19s ]\n", name, value);
}

// An on/off key: 1 sets `state` to on_value, -1 to the opposite; any
// other value only logs the current state. The row shows whether the
// setting the row names is on.
static void SwitchKey(entity_t* ent, const char* key, const char* row, bool& state, bool on_value, bool row_on_when)
{
    if (!MapHasParamFromEnt(ent, key))
        return;
    // The state is turned into "is the thing the key names in force", switched, and turned back.
    // For csg_noclip set to 1 with g_noclip false, on_value is true, so the input is false and
    // named becomes true; g_noclip is then true, and since row_on_when is false the clipping hull
    // row reads off.
    bool named = SwitchKeyState(IntForKey(ent, key), state == on_value);
    state = named == on_value;
    ParamRow(row, OnOff(state == row_on_when));
}

// Applies the keys found on ent to the same globals that ParseCsgOptions sets, so whichever of the
// two runs later wins. A key that is absent changes nothing and logs no row.
void GetParamsFromEnt(entity_t* ent)
{
    // Shared keys are read before the ignore test, so they still apply when the CSG keys are
    // skipped.
    GetSharedParamsFromEnt(ent);
    if (ParamsIgnored(ent, PARAMS_IGNORE_CSG)) {
        Log("- CSG parameters ignored -\n");
        return;
    }

    if (MapHasParamFromEnt(ent, "csg")) {
        // 1 asks for a full compile, 2 for an entity update and -1 cancels the stage. Other
        // values, 0 included, keep the current mode, and the row then reports it.
        int v = IntForKey(ent, "csg");
        if (v == 1)
            g_onlyents = false;
        else if (v == 2)
            g_onlyents = true;
        else if (v == -1)
            CancelStageFromParams();
        ParamRow("Entities only", OnOff(g_onlyents));
    }
    // "csg_nowadtextures" 1 turns the archive textures off
    SwitchKey(ent, "csg_nowadtextures", "WAD textures", g_wadtextures, false, true);
    SwitchKey(ent, "csg_noclip", "Clipping hull generation", g_noclip, true, false);
    SwitchKey(ent, "csg_clipeconomy", "Clipping economy mode", g_bClipNazi, true, true);
    if (MapHasParamFromEnt(ent, "csg_cliptype")) {
        // -1 selects the smallest type and 1 to 4 are cast straight to cliptype, so the order of
        // that enum is part of the map format. Other numbers keep the current type.
        int v = IntForKey(ent, "csg_cliptype");
        if (v == -1)
            g_cliptype = clip_smallest;
        else if (v >= 1 && v <= 4)
            g_cliptype = (cliptype)v;
        ParamRow("Clipping hull type", GetClipTypeString(g_cliptype));
    }
    if (MapHasParamFromEnt(ent, "csg_hullfile")) {
        SetString(g_hullfile, ValueForKey(ent, "csg_hullfile"));
        ParamRow("Custom hull file", g_hullfile);
    }
    SwitchKey(ent, "csg_noskyclip", "Sky brush clipping", g_skyclip, false, true);
    if (MapHasParamFromEnt(ent, "csg_tiny")) {
        // Read as a whole number, so fractions can be given only with -tiny. Zero or less leaves
        // the threshold alone and logs nothing.
        int v = IntForKey(ent, "csg_tiny");
        if (v > 0) {
            g_tiny_threshold = v;
            Log("%-31s [ %19d ]\n", "Minimum surface area", v);
        }
    }
    if (MapHasParamFromEnt(ent, "csg_brushunion")) {
        int v = IntForKey(ent, "csg_brushunion");
        if (v > 0) {
            g_BrushUnionThreshold = (float)v;
            Log("%-31s [ %19d ]\n", "Brush union threshold", v);
        }
    }
    if (MapHasParamFromEnt(ent, "csg_nullfile")) {
        SetString(g_nullfile, ValueForKey(ent, "csg_nullfile"));
        ParamRow("NULL texture substitutions file", g_nullfile);
    }
    if (MapHasParamFromEnt(ent, "csg_wadcfgfile")) {
        SetString(g_wadcfgfile, ValueForKey(ent, "csg_wadcfgfile"));
        ParamRow("WAD configuration file", g_wadcfgfile);
    }
    if (MapHasParamFromEnt(ent, "csg_wadcfgname")) {
        SetString(g_wadcfgname, ValueForKey(ent, "csg_wadcfgname"));
        ParamRow("WAD configuration name", g_wadcfgname);
    }
    SwitchKey(ent, "csg_wadautodetect", "WAD auto-detect", g_bWadAutoDetect, true, true);
    SwitchKey(ent, "csg_nonulltex", "Strip null texture faces", g_bUseNullTex, false, true);
    SwitchKey(ent, "csg_nullifytrigger", "Strip trigger texture faces", g_nullifytrigger, true, true);
    SwitchKey(ent, "csg_nolightopt", "Optimize engine light entities", g_nolightopt, true, false);
    if (MapHasParamFromEnt(ent, "csg_scale")) {
        double v = atof(ValueForKey(ent, "csg_scale"));
        // Text that is not a number gives 0 from atof and fails the first test, as does NaN; the
        // second test stops infinity. The scale then stays as it was.
        if (v > 0 && std::isfinite(v)) {
            g_scalesize = (float)v;
            Log("%-31s [ %19.3f ]\n", "Scale the world", g_scalesize);
        }
    }
    Log("\n");
}

// ---------------------------------------------------------------------------
// Settings table
// ---------------------------------------------------------------------------
static void SettingRow(const char* name, const char* value, const char* def)
{
    Log("%-31s [ %19s ] [ %19s ]\n", name, value, def);
}

// Called after LoadMapFile, so the table shows the values in force once the map has been read,
// next to the built-in defaults.
void PrintCsgSettings()
{
    if (!g_info)
        return;
    SettingsShared();
    char buf1[10], buf2[10];
    SettingRow("Entities only", OnOff(g_onlyents), OnOff(DEFAULT_ONLYENTS));
    SettingRow("WAD textures", OnOff(g_wadtextures), OnOff(DEFAULT_WADTEXTURES));
    // The row names the positive setting while the flag is negative, so value and default are both
    // inverted. The light entity row below does the same for its value.
    SettingRow("Clipping hull generation", OnOff(!g_noclip), OnOff(!DEFAULT_NOCLIP));
    SettingRow("Clipping economy mode", OnOff(g_bClipNazi), OnOff(DEFAULT_CLIPNAZI));
    SettingRow("Clipping hull type", GetClipTypeString(g_cliptype), GetClipTypeString(DEFAULT_CLIPTYPE));
    SettingRow("Custom hull file", g_hullfile ? g_hullfile : "None", "None");
    SettingRow("Sky brush clipping", OnOff(g_skyclip), OnOff(DEFAULT_SKYCLIP));
    snprintf(buf1, sizeof(buf1), "%3.3f", g_tiny_threshold);
    snprintf(buf2, sizeof(buf2), "%3.3f", DEFAULT_TINY_THRESHOLD);
    SettingRow("Minimum surface area", buf1, buf2);
    snprintf(buf1, sizeof(buf1), "%3.3f", (double)g_BrushUnionThreshold);
    snprintf(buf2, sizeof(buf2), "%3.3f", (double)DEFAULT_BRUSH_UNION_THRESHOLD);
    SettingRow("Brush union threshold", buf1, buf2);
    SettingRow("NULL texture substitutions file", g_nullfile ? g_nullfile : "None", "None");
    SettingRow("WAD configuration file", g_wadcfgfile ? g_wadcfgfile : "None", "None");
    SettingRow("WAD configuration name", g_wadcfgname ? g_wadcfgname : "None", "None");
    SettingRow("WAD auto-detect", OnOff(g_bWadAutoDetect), OnOff(DEFAULT_WADAUTODETECT));
    SettingRow("Strip null texture faces", OnOff(g_bUseNullTex), OnOff(DEFAULT_NULLTEX));
    SettingRow("Strip trigger texture faces", OnOff(g_nullifytrigger), OnOff(DEFAULT_NULLIFYTRIGGER));
    SettingRow("Optimize engine light entities", OnOff(!g_nolightopt), OnOff(DEFAULT_LIGHTOPT));
    if (g_scalesize > 0)
        snprintf(buf1, sizeof(buf1), "%3.3f", g_scalesize);
    else
        safe_strncpy(buf1, "None", sizeof(buf1));
    SettingRow("Scale the world", buf1, "None");
    Log("\n\n");
}

// ---------------------------------------------------------------------------
// Models, model sharing and the level file
// ---------------------------------------------------------------------------
void ReuseModel()
{
    // Runs from the end because entities may be moved towards it. A move shifts only slots from i
    // upwards, which have been visited, so the next index still holds an entity not yet handled.
    for (int i = g_numentities - 1; i >= 1; i--) {
        entity_t* ent = &g_entities[i];
        std::string target = ValueForKey(ent, "vorq_usemodel");
        if (target.empty())
            continue;
        int found = -1;
        for (int j = 1; j < g_numentities; j++) {
            const entity_t* t = &g_entities[j];
            // An entity that borrows a model itself cannot be a target. This rules out chains and
            // self-references, and makes the result independent of the order of handling. With
            // duplicate targetnames the first match is used.
            if (*ValueForKey(t, "vorq_usemodel"))
                continue;
            if (target == ValueForKey(t, "targetname")) {
                found = j;
                break;
            }
        }
        if (found < 0) {
            // "null" is special only when no usable entity has that targetname; the entity then
            // loses its model. Any other unmatched name is an error.
            if (!strcasecmp(target.c_str(), "null"))
                DeleteKey(ent, "model");
            else
                Error("vorq_usemodel: can not find target entity '%s', or that entity is also using 'vorq_usemodel'.\n",
                      target.c_str());
            continue;
        }
        std::string model = ValueForKey(&g_entities[found], "model");
        SetKeyValue(ent, "model", model.c_str());
        if (found > i) {
            // move the entity to just behind its target
            entity_t moved = *ent;
            // With i 2 and found 5, entities 3, 4 and 5 slide to 2, 3 and 4 and the saved one goes
            // into 5, so its target sits at 4 directly before it.
            for (int k = i; k < found; k++)
                g_entities[k] = g_entities[k + 1];
            g_entities[found] = moved;
        }
    }
}

// Used by entity updates, where WriteMiptex does not run: takes the "wad" value from the first
// entity of the loaded level and puts it on entity 0 of the map. It has to run before
// UnparseEntities_CSG so that the value gets into the new entity text.
void LoadWadValue()
{
    // Works on a private copy that must outlive the parsing below. A negative size counts as
    // empty.
    std::vector<char> text(g_dentdata, g_dentdata + (g_entdatasize > 0 ? g_entdatasize : 0));
    std::string wad;
    // Bounded by the size, because the entity data need not end in a zero byte.
    size_t length = strnlen(text.data(), text.size());
    if (length > 0) {
        // Ensures a zero byte at text[length] even when the data had none; length itself does not
        // count it.
        text.push_back('\0');
        ParseFromMemory(text.data(), (int)length);
        if (GetToken(true)) {
            if (strcmp(g_token, "{"))
                Error("ParseEntity: { not found");
            for (;;) {
                if (!GetToken(true))
                    Error("ParseEntity: EOF without closing brace");
                if (!strcmp(g_token, "}"))
                    break;
                keyvalue_t* ep = ParseEpair();
                // If the key occurs more than once, the last value wins.
                if (!strcmp(ep->key, "wad"))
                    wad = ep->value;
                // The pair belongs to this loop: its strings come from the C allocator and the
                // record from new, so each needs its own kind of release.
                free(ep->key);
                free(ep->value);
                delete ep;
            }
        }
    }
    if (wad.empty())
        Log("Wad files required to run the map: (None)\n");
    else
        Log("Wad files required to run the map: \"%s\"\n", wad.c_str());
    SetKeyValue(&g_entities[0], "wad", wad.c_str());
}

void WriteBSP()
{
    // Brush entities get numbers in entity order, entity 0 being left out. If entities 1 and 3
    // have brushes and 2 has none, they get "*1" and "*2". An entity update relies on this too:
    // the map's brush entities must be in the same order as when the level was built.
    int model = 1;
    for (int i = 1; i < g_numentities; i++) {
        entity_t* ent = &g_entities[i];
        if (ent->numbrushes <= 0)
            continue;
        char value[32];
        snprintf(value, sizeof(value), "*%i", model++);
        SetKeyValue(ent, "model", value);
    }
    // Follows the numbering and not the other way round, since it copies finished "model" values
    // and may reorder entities whose numbers must stay fixed.
    ReuseModel();
    SetLightStyles();
    if (!g_onlyents) {
        WriteMiptex();
        // Listed only once written: a run that fails before keeps the
        // archive of an earlier run (left in place without logging).
        char wa[_MAX_PATH];
        MapFileName(wa, sizeof(wa), ".wa_");
        NoteCreatedFile(wa);
    }
    else
        LoadWadValue();
    // Comes after every change to the entity keys; a key set later would not reach the written
    // text.
    UnparseEntities_CSG();
    if (g_chart)
        PrintBSPFileSizes();
    // The level file replaces the old one only once it is complete, as the
    // last step of the run, so it is never listed for removal: a failed
    // entity update keeps the level it was to update.
    char path[_MAX_PATH];
    MapFileName(path, sizeof(path), ".bsp");
    WriteBSPFile(path);
}

// ---------------------------------------------------------------------------
// Stages of the run
// ---------------------------------------------------------------------------
// A file argument is looked for beside the map, then beside the program.
static void ResolveFileArgument(char*& file, const char* programpath)
{
    if (!file)
        return;
    std::string path = ExtractFilePath(g_Mapname) + file;
    if (q_exists(path.c_str())) {
        SetString(file, path.c_str());
        return;
    }
    path = ExtractFilePath(programpath) + file;
    if (q_exists(path.c_str()))
        SetString(file, path.c_str());
}

// Marks every brush of selected entities as noclip. KzcsgMain calls it before RunBrushStages so
// that the marks are in place when the brushes are built.
void ClipEconomy()
{
    int count = 0;
    for (int i = 1; i < g_numentities; i++) {
        entity_t* ent = &g_entities[i];
        // A skin of -16 exempts an entity from all the rules below, whatever its class and flags.
        if (ent->numbrushes <= 0 || IntForKey(ent, "skin") == -16)
            continue;
        const char* c = ValueForKey(ent, "classname");
        int flags = IntForKey(ent, "spawnflags");
        auto is = [&](const char* name) { return strcmp(c, name) == 0; };
        bool discard = false;
        // Names are compared with case, and flags are tested bit by bit: a func_door with
        // spawnflags 9 is discarded because 9 & 8 is not zero. With spawnflags 0 it is discarded
        // only if its skin is not zero.
        if (is("env_bubbles") || is("func_illusionary"))
            discard = true;
        else if ((flags & 8) && (is("func_train") || is("func_door") || is("func_water") || is("func_door_rotating") ||
                                 is("func_pendulum") || is("func_tracktrain") || is("func_vehicle")))
            discard = true;
        else if (!(flags & 8) && IntForKey(ent, "skin") != 0 && (is("func_door") || is("func_water")))
            discard = true;
        else if ((flags & 2) && is("func_conveyor"))
            discard = true;
        else if ((flags & 1) && is("func_rot_button"))
            discard = true;
        else if ((flags & 64) && is("func_rotating"))
            discard = true;
        if (!discard)
            continue;
        for (int b = 0; b < ent->numbrushes; b++)
            g_mapbrushes[ent->firstbrush + b].noclip = 1;
        count++;
    }
    Log("%i entities discarded from clipping hulls\n", count);
}

// Brushes without faces in hull 0 are passed over, so they cannot stretch the box. The casts to
// int affect only the log line.
static void ComputeWorldBounds()
{
    world_bounds.reset();
    for (int i = 0; i < g_nummapbrushes; i++)
        if (g_mapbrushes[i].hulls[0].faces)
            world_bounds.add(g_mapbrushes[i].hulls[0].bounds);
    Verbose("World bounds: (%i %i %i) to (%i %i %i)\n", (int)world_bounds.mins[0], (int)world_bounds.mins[1],
            (int)world_bounds.mins[2], (int)world_bounds.maxs[0], (int)world_bounds.maxs[1], (int)world_bounds.maxs[2]);
    Verbose("%5i map planes\n", g_nummapplanes);
}

// Adds "model_center" to brush entities that have a "light_origin". It must run after
// CreateAllBrushes, which supplies the hull 0 bounds, and before WriteBSP writes the keys out.
static void SetModelCenters()
{
    for (int i = 1; i < g_numentities; i++) {
        entity_t* ent = &g_entities[i];
        if (ent->numbrushes <= 0 || !*ValueForKey(ent, "light_origin"))
            continue;
        BoundingBox bounds;
        for (int j = 0; j < ent->numbrushes; j++) {
            const brush_t* b = &g_mapbrushes[ent->firstbrush + j];
            // Helper brushes are not part of the visible model and would pull the centre away from
            // it.
            if (b->contents == CONTENTS_ORIGIN || b->contents == CONTENTS_BOUNDINGBOX)
                continue;
            bounds.add(b->hulls[0].bounds);
        }
        char value[128];
        // The midpoint of each axis is cut towards zero: 0 to 65 gives 32, and -3 to 0 gives -1.
        snprintf(value, sizeof(value), "%i %i %i", (int)((bounds.mins[0] + bounds.maxs[0]) * 0.5),
                 (int)((bounds.mins[1] + bounds.maxs[1]) * 0.5), (int)((bounds.mins[2] + bounds.maxs[2]) * 0.5));
        SetKeyValue(ent, "model_center", value);
    }
}

// Opens a file for writing and lists it for removal on failure. The failure text is used as a
// format and must hold one %s for the path. Listing follows the successful open, so a path that
// could not be opened is not listed.
static FILE* CreateOutput(const char* path, const char* failure)
{
    // A new file rather than the old one cut to nothing: the file system
    // then need not write a truncated and rewritten file out when it closes
    // (the old files are removed at the start anyway when logging is on).
    unlink(path);
    FILE* f = fopen(path, "w");
    if (!f)
        Error(failure, path);
    NoteCreatedFile(path);
    return f;
}

// Large buffers for the face and detail-brush files: the CSG writes many
// small records, and every full buffer costs a write to the file system.
// The buffers are made once and never freed: a run that ends with an error
// leaves its files to be flushed by the C library after every destructor.
static const size_t kHullFileBuffer = (size_t)1 << 20;

// Must be called before anything is written to the stream, as setvbuf requires. A slot may be used
// again only after the stream that had it is closed.
static void BufferHullFile(FILE* f, int slot)
{
    static char* buffers[2 * NUM_HULLS] = {};
    if (!buffers[slot])
        buffers[slot] = new char[kHullFileBuffer];
    // a refused buffer only leaves the default one
    (void)setvbuf(f, buffers[slot], _IOFBF, kHullFileBuffer);
}

static void OpenHullFiles()
{
    char path[_MAX_PATH];
    for (int h = 0; h < NUM_HULLS; h++) {
        MapFileName(path, sizeof(path), ".p%i", h);
        out[h] = CreateOutput(path, "Couldn't open %s");
        // Each hull has two slots, 2h for the faces and 2h + 1 for the detail brushes, so hull 3
        // uses 6 and 7 and no two open streams share a buffer.
        BufferHullFile(out[h], 2 * h);
        MapFileName(path, sizeof(path), ".b%i", h);
        out_detailbrush[h] = CreateOutput(path, "Couldn't open %s");
        BufferHullFile(out_detailbrush[h], 2 * h + 1);
        // Without this option out_view stays null, and closing skips it.
        if (g_viewsurface) {
            MapFileName(path, sizeof(path), "_surface%i.pts", h);
            out_view[h] = CreateOutput(path, "Counldn't open %s");
        }
    }
    MapFileName(path, sizeof(path), ".hsz");
    WriteHullSizeFile(path);
}

static void CloseHullFiles()
{
    for (int h = 0; h < NUM_HULLS; h++) {
        FILE** lists[3] = {&out[h], &out_detailbrush[h], &out_view[h]};
        for (FILE** f : lists) {
            if (*f) {
                // The last buffered data is written during fclose, so a full disk may show only
                // here. The entry is cleared before Error because the exit handler would otherwise
                // close the same stream again.
                if (fclose(*f) != 0) {
                    *f = nullptr;
                    Error("File write failure");
                }
                *f = nullptr;
            }
        }
    }
}

// Builds the brushes, cuts them entity by entity into the hull files and copies the planes into
// the level's table. WriteBSP depends on that copy for a full compile.
static void RunBrushStages()
{
    Log("%s\n", Localize("CreateBrush:"));
    CreateAllBrushes();
    // Stops here if brush creation reported an error, before the later steps use its results.
    CheckFatal();

    ComputeWorldBounds();
    SetModelCenters();

    if (g_BrushUnionThreshold > 0 && g_BrushUnionThreshold <= 100) {
        // Prints "CalculateBrushUnions:", runs the pool and then the
        // messages in brush order.
        CalculateAllBrushUnions();
    }

    OpenHullFiles();
    // Entities go through in index order, the same order in which WriteBSP later numbers the
    // models.
    for (int i = 0; i < g_numentities; i++)
        CSGEntity(i);
    LogCSGCounts();
    CloseHullFiles();

    // The level's plane table mirrors the map planes index for index, so plane numbers stay valid
    // in both; only the values are narrowed to float.
    g_numplanes = g_nummapplanes;
    char path[_MAX_PATH];
    MapFileName(path, sizeof(path), ".pln");
    WritePlaneFile(path);
    for (int i = 0; i < g_nummapplanes; i++) {
        dplane_t* dp = &g_dplanes[i];
        const plane_t* mp = &g_mapplanes[i];
        for (int k = 0; k < 3; k++)
            dp->normal[k] = (float)mp->normal[k];
        dp->dist = (float)mp->dist;
        dp->type = mp->type;
    }
}

// Runs the whole tool and returns 0 on success. It may be called again in the same process after
// ResetCsgForTest, since the exit handlers are registered just once.
int KzcsgMain(int argc_in, char** argv_in)
{
    safe_strncpy(g_Program, "kzcsg", sizeof(g_Program));
    int argc;
    char** argv;
    ParseParamFile(argc_in, argv_in, argc, argv);
    if (InitConsole(argc, argv) != 0 || argc == 1)
        Usage();
    // Filled before the options are read, because -wadinclude appends to it. Clearing first keeps
    // a second call from piling up entries.
    g_WadInclude.clear();
    g_WadInclude.push_back("vorq.wad");
    InitDefaultHulls();

    const char* mapname = ParseCsgOptions(argc, argv);
    if (!mapname) {
        Log("No mapfile specified\n");
        Usage();
    }

    SetMapName(mapname);
    // At this point g_onlyents reflects only the command line, as the map has not been loaded. An
    // update run skips the reset because it builds on the results of an earlier compile.
    if (!g_onlyents)
        ResetTmpFiles();
    ResetErrorLog();
    if (!g_onlyents && g_resetlog)
        ResetLog();
    OpenLog(0);
    // Handlers registered with atexit run in reverse order: texture data is freed first, then the
    // wad paths, then failed output is removed, and the log closes last.
    if (!s_exit_handlers) {
        atexit(CloseLog);
        // registered after CloseLog, so it runs before the log closes
        atexit(RemoveOutputOnFailure);
    }
    LogStart(argc_in, argv_in);
    LogArguments(argc, argv);

    kzassume(CalcFaceExtents_test(), assume_first);
    if (!s_exit_handlers)
        atexit(CSGCleanup);
    dtexdata_init();
    if (!s_exit_handlers)
        atexit(dtexdata_free);
    s_exit_handlers = true;
    double start = I_FloatTime();

    ResolveFileArgument(g_hullfile, argv[0]);
    ResolveFileArgument(g_nullfile, argv[0]);
    ResolveFileArgument(g_wadcfgfile, argv[0]);

    LoadHullfile(g_hullfile);
    if (g_nullfile && g_bUseNullTex)
        properties_initialize(g_nullfile);

    // The name is copied because the slashes and the extension are changed in place, and mapname
    // still points into argv.
    char mappath[_MAX_PATH];
    safe_strncpy(mappath, mapname, sizeof(mappath));
    FlipSlashes(mappath);
    DefaultExtension(mappath, ".map");
    LoadMapFile(mappath);

    ThreadSetDefault();
    ThreadSetPriority(g_threadpriority);

    PrintCsgSettings();

    // An update takes geometry from the existing level and entities from the map just loaded, so
    // it ends here without wads or brush stages.
    if (g_onlyents) {
        char path[_MAX_PATH];
        MapFileName(path, sizeof(path), ".bsp");
        LoadBSPFile(path);
        WriteBSP();
        LogTimeElapsed((float)(I_FloatTime() - start));
        return 0;
    }

    LoadWadPaths(argv[0]);
    if (g_bWadAutoDetect)
        Log("Wadfiles not in use by the map will be excluded\n");
    Log("Wadinclude list :\n");
    for (const std::string& pattern : g_WadInclude)
        Log("[%s]\n", pattern.c_str());
    Log("\n");

    if (g_bClipNazi)
        ClipEconomy();

    RunBrushStages();

    WriteBSP();
    LogTimeElapsed((float)(I_FloatTime() - start));
    return 0;
}

// ---------------------------------------------------------------------------
// Test support
// ---------------------------------------------------------------------------
void ResetCsgForTest()
{
    for (int i = 0; i < g_nummapbrushes; i++) {
        brush_t* b = &g_mapbrushes[i];
        for (int h = 0; h < NUM_HULLS; h++) {
            // Hull faces and shapes are released while the brush still points to them; the
            // assignment after the loop then clears the stale pointers. This has to happen before
            // the count is set to 0, which bounds the loop.
            FreeHullFaces(b, h);
            delete[] b->hullshapes[h];
        }
        *b = brush_t();
    }
    g_nummapbrushes = 0;
    for (int i = 0; i < g_numbrushsides; i++)
        g_brushsides[i] = side_t();
    g_numbrushsides = 0;
    FreeEntities();
    ResetPlanes();
    ResetHullShapes();
    ResetHullSizes();
    g_nMapFileVersion = 0;
    g_numparsedentities = 0;
    g_numparsedbrushes = 0;
    g_onlyents = DEFAULT_ONLYENTS;
    g_wadtextures = DEFAULT_WADTEXTURES;
    g_noclip = DEFAULT_NOCLIP;
    g_bClipNazi = DEFAULT_CLIPNAZI;
    g_cliptype = DEFAULT_CLIPTYPE;
    // Passing null frees the string and leaves the pointer null.
    SetString(g_hullfile, nullptr);
    g_skyclip = DEFAULT_SKYCLIP;
    g_tiny_threshold = DEFAULT_TINY_THRESHOLD;
    g_BrushUnionThreshold = DEFAULT_BRUSH_UNION_THRESHOLD;
    SetString(g_nullfile, nullptr);
    SetString(g_wadcfgfile, nullptr);
    SetString(g_wadcfgname, nullptr);
    g_bWadAutoDetect = DEFAULT_WADAUTODETECT;
    g_bUseNullTex = DEFAULT_NULLTEX;
    g_nullifytrigger = DEFAULT_NULLIFYTRIGGER;
    g_nolightopt = !DEFAULT_LIGHTOPT;
    g_scalesize = DEFAULT_SCALESIZE;
    g_viewsurface = false;
    g_resetlog = true;
    g_WadInclude.clear();
    g_WadInclude.push_back("vorq.wad");
    world_bounds.reset();
    g_invisible_items.clear();
    ResetTextureTables();
    ResetCSGState();
    ResetLightStyles();
}
