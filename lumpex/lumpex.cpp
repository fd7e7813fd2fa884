// lumpex driver: options, the run order, and export and import of the
// entity text "%s.ent".
//
// lumpex opens no log (everything goes to standard output), checks no error
// file, runs on one thread, never parses the entity text into entities and
// rewrites the level file only after an import or a removal of baked
// textures. The level file is written completely before it replaces the old
// one, so a failed run leaves it as it was.
#include "lumpex.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "assume.h"
#include "bakedtex.h"
#include "bspfile.h"
#include "extents.h"
#include "filelib.h"
#include "levelvocab.h"
#include "messages.h"
#include "options.h"
#include "settings.h"

namespace {

// One value per kind of data, so export and import of the same kind exclude each other: with
// "-export -import" the later option wins and the entity mode ends as MODE_IMPORT.
enum mode_e { MODE_NONE = -1, MODE_EXPORT = 0, MODE_IMPORT = 1 };

// Filled by ParseOptions, printed by Settings and acted on by LumpexMain. Entities and textures
// have separate modes, so one run can export one and import the other.
mode_e s_entityMode = MODE_NONE;
bool s_parse = false;
mode_e s_textureMode = MODE_NONE;
bool s_textureParse = false;
bool s_writeExtentFile = false;
bool s_deleteRadTextures = false;

// Needed because the settings are statics: a second LumpexMain call in the same process would
// otherwise inherit the options of the first. A new setting must be reset here too.
void ResetSettings()
{
    s_entityMode = MODE_NONE;
    s_parse = false;
    s_textureMode = MODE_NONE;
    s_textureParse = false;
    s_writeExtentFile = false;
    s_deleteRadTextures = false;
}

// Does not return. LumpexMain relies on this when the level is missing, since the code after that
// check goes straight on to load it.
[[noreturn]] void Usage()
{
    Banner();
    Log("\n-= %s Options =-\n\n", g_Program);
    Log("    -console #      : Set to 0 to turn off the pop-up console (default is 1)\n");
    Log("    -lang file      : localization file\n");
    Log("    -export         : Export entity data\n");
    Log("    -import         : Import entity data\n\n");
    Log("    -parse          : Parse and format entity data\n\n");
    Log("    -textureexport  : Export texture data\n");
    Log("    -textureimport  : Import texture data\n");
    Log("    -textureparse   : Parse and format texture data\n\n");
    Log("    -writeextentfile : Create extent file for the map\n");
    Log("    -deleteembeddedlightmaps : Delete textures created by kzrad\n");
    Log("    -texdata #      : Alter maximum texture memory limit (in kb)\n");
    Log("    -lightdata #    : Alter maximum lighting memory limit (in kb)\n");
    Log("    -chart          : Display bsp statitics\n");
    Log("    -noinfo         : Do not show tool configuration information\n\n");
    Log("    mapfile         : The mapfile to process\n\n");
    KzExit(1);
}

void UsageCallback()
{
    Usage();
}

const char* ModeText(mode_e mode)
{
    return mode == MODE_EXPORT ? "Export" : mode == MODE_IMPORT ? "Import" : "N/A";
}

// The first column shows the value in force, the second the default, which has to match what
// ResetSettings assigns. With g_info off nothing is printed.
void Settings()
{
    if (!g_info)
        return;
    SettingsShared();
    Log("Mode                            [ %19s ] [ %19s ]\n", ModeText(s_entityMode), "N/A");
    Log("Parse                           [ %19s ] [ %19s ]\n", OnOff(s_parse), "off");
    Log("texture mode                    [ %19s ] [ %19s ]\n", ModeText(s_textureMode), "N/A");
    Log("texture parse                   [ %19s ] [ %19s ]\n", OnOff(s_textureParse), "off");
    Log("write extent file               [ %19s ] [ %19s ]\n", OnOff(s_writeExtentFile), "off");
    Log("delete rad textures             [ %19s ] [ %19s ]\n", OnOff(s_deleteRadTextures), "off");
    Log("\n\n");
}

// Names are compared without regard to case. The tool's own options are tried first, then the
// shared ones; what is left is an error if it starts with a dash and otherwise the map name.
void ParseOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!strcasecmp(arg, "-export")) {
            s_entityMode = MODE_EXPORT;
        } else if (!strcasecmp(arg, "-import")) {
            s_entityMode = MODE_IMPORT;
        } else if (!strcasecmp(arg, "-parse")) {
            s_parse = true;
        } else if (!strcasecmp(arg, "-textureexport")) {
            s_textureMode = MODE_EXPORT;
        } else if (!strcasecmp(arg, "-textureimport")) {
            s_textureMode = MODE_IMPORT;
        } else if (!strcasecmp(arg, "-textureparse")) {
            s_textureParse = true;
        } else if (!strcasecmp(arg, "-writeextentfile")) {
            s_writeExtentFile = true;
        } else if (!strcasecmp(arg, "-deleteembeddedlightmaps")) {
            s_deleteRadTextures = true;
        } else if (ParseSharedOption(argc, argv, i, UsageCallback, SHOPT_LUMPEX)) {
            // applied
        } else if (arg[0] == '-') {
            Log("Unknown option: '%s'\n", arg);
            Usage();
        } else {
            SetMapName(arg);
        }
    }
}

// The exit handlers are registered once per process, however often the
// driver runs (tests run it many times in one process).
void RegisterExitHandlers()
{
    // atexit would run a handler once per registration, so a repeated call must not register
    // again. Handlers run in reverse order: dtexdata_free first, then LogEnd.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    atexit(LogEnd);
    atexit(dtexdata_free);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entity text

void ExportEntities(bool parse)
{
    char name[_MAX_PATH];
    MapFileName(name, sizeof name, ".ent");
    // Removed before any parsing, so a parse error in ParseEntityData leaves no file from an
    // earlier export that could pass for the new one.
    unlink(name);

    char* saved = nullptr;
    int savedSize = 0;
    if (parse) {
        // The reformatting works in place; the level keeps its own text.
        savedSize = g_entdatasize;
        // Asks for at least one byte, since a zero-byte request could yield null and be mistaken
        // for lack of memory.
        saved = static_cast<char*>(Alloc(savedSize > 0 ? static_cast<size_t>(savedSize) : 1));
        kzassume(saved != nullptr, assume_NoMemory);
        if (savedSize > 0)
            memcpy(saved, g_dentdata, static_cast<size_t>(savedSize));
        // Two spaces of indent, carriage return and line feed, no terminator. One entity with the
        // pair "a" "b" becomes 3 + 11 + 3 = 17 bytes. A lump without entities gives length 0 and
        // ends the run through Error.
        ParseEntityData("  ", 2, "\r\n", 2, "", 0);
    }

    FILE* f = SafeOpenWrite(name);
    Log("\nWriting %s.\n", name);
    SafeWrite(f, g_dentdata, g_entdatasize);
    // Buffered bytes may reach the disk only at this point, so a full disk can first show up here.
    if (fclose(f) != 0)
        Error("File write failure");

    // Text and size go back together: a later step of the same run, such as a texture import, may
    // cause the level to be written with this lump.
    if (parse) {
        if (savedSize > 0)
            memcpy(g_dentdata, saved, static_cast<size_t>(savedSize));
        g_entdatasize = savedSize;
        Free(saved);
    }
}

void ImportEntities(bool parse)
{
    char name[_MAX_PATH];
    MapFileName(name, sizeof name, ".ent");
    FILE* f = SafeOpenRead(name);
    Log("\nReading %s.\n", name);

    // Stays -1 if the seek fails, so that case and a failing ftell share the error path below.
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        length = ftell(f);
    if (length < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        Error("File read failure");
    }
    // Rejected before the lump is touched; the last-byte test further down would otherwise read
    // index -1.
    if (length == 0) {
        fclose(f);
        Error("\nAssume '%s' failed\n at %s:%d\n %s\n\n", "g_entdatasize != 0", "lumpex/lumpex", 753,
              "No entity data.");
    }
    // A length equal to the buffer size is refused as well, which keeps one byte free for the NUL:
    // a file of size N - 1 puts it at index N - 1.
    if (length >= static_cast<long>(sizeof(g_dentdata))) {
        fclose(f);
        Error("\nAssume '%s' failed\n at %s:%d\n %s\n\n", "g_entdatasize < sizeof(g_dentdata)", "lumpex/lumpex", 754,
              "Entity data size exceedes dentdata limit.");
    }
    g_entdatasize = static_cast<int>(length);
    SafeRead(f, g_dentdata, g_entdatasize);
    fclose(f);

    // Text that already ends with a NUL is taken as it stands, even with `parse` set.
    if (g_dentdata[g_entdatasize - 1] != '\0') {
        if (parse) {
            // No indent, a bare line feed and one terminator byte: the 17-byte example from the
            // export shrinks to 2 + 8 + 2 + 1 = 13 bytes.
            ParseEntityData("", 0, "\n", 1, "", 1);
        } else {
            g_dentdata[g_entdatasize] = '\0';
            g_entdatasize++;
        }
    }
}

// ---------------------------------------------------------------------------
// The run

int LumpexMain(int argc, char** argv)
{
    // Set first because the usage text prints it, and Usage can be called before any option is
    // parsed.
    safe_strncpy(g_Program, "lumpex", sizeof g_Program);
    ResetSettings();

    int argcnew = argc;
    char** argvnew = argv;
    ParseParamFile(argc, argv, argcnew, argvnew);
    // A count of 1 is the program name alone, so there is nothing to process.
    if (InitConsole(argcnew, argvnew) < 0 || argcnew <= 1)
        Usage();
    ParseOptions(argcnew, argvnew);

    char bspname[_MAX_PATH];
    MapFileName(bspname, sizeof bspname, ".bsp");
    if (!q_exists(bspname)) {
        Log("bspfile '%s' does not exist\n", bspname);
        Usage();
    }

    LogStart(argc, argv);
    LogArguments(argcnew, argvnew);
    RegisterExitHandlers();

    Settings();

    dtexdata_init();
    const double start = I_FloatTime();
    LoadBSPFile(bspname);

    bool writeBack = false;
    if (s_writeExtentFile) {
        // Here a failed test stops the run before the extent file is written; for the chart below
        // it merely gives a warning.
        kzassume(CalcFaceExtents_test(), assume_first);
        char extname[_MAX_PATH];
        MapFileName(extname, sizeof extname, ".ext");
        Log("\nWriting %s.\n", extname);
        WriteExtentFile(extname);
    }
    // Runs before the texture step, so a texture export in the same run writes the lump with the
    // removal already applied, while a texture import replaces that lump afterwards.
    if (s_deleteRadTextures) {
        DeleteEmbeddedLightmaps();
        writeBack = true;
    }
    if (s_entityMode == MODE_EXPORT) {
        ExportEntities(s_parse);
    } else if (s_entityMode == MODE_IMPORT) {
        ImportEntities(s_parse);
        writeBack = true;
    }
    if (s_textureMode == MODE_EXPORT) {
        ExportTextures(s_textureParse);
    } else if (s_textureMode == MODE_IMPORT) {
        ImportTextures(s_textureParse);
        writeBack = true;
    }
    // Placed after the edits, so the sizes describe the level as changed by this run.
    if (g_chart) {
        if (!CalcFaceExtents_test())
            Warning("internal error: CalcFaceExtents_test failed.");
        PrintBSPFileSizes();
    }
    // One write after all steps puts their changes into the level together; an Error in an earlier
    // step ends the run before this point.
    if (writeBack) {
        Log("\nUpdating %s.\n", bspname);
        WriteBSPFile(bspname);
    }
    LogTimeElapsed(static_cast<float>(I_FloatTime() - start));
    return 0;
}
