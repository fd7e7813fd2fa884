// kzvis driver: options, compile-parameter keys and the run order.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "assume.h"
#include "bspfile.h"
#include "entities.h"
#include "extents.h"
#include "filelib.h"
#include "levelvocab.h"
#include "messages.h"
#include "options.h"
#include "settings.h"
#include "threads.h"
#include "vis.h"

// Prints the option list and ends the run through KzExit with status 1. Callers have no recovery
// path after it: they carry on as if it does not return.
static void Usage()
{
    Banner();
    Log("\n-= %s Options =-\n\n", g_Program);
    Log("    -console #      : Set to 0 to turn off the pop-up console (default is 1)\n");
    Log("    -lang file      : localization file\n");
    Log("    -full           : Full vis\n");
    Log("    -fast           : Fast vis\n\n");
    Log("    -texdata #      : Alter maximum texture memory limit (in kb)\n");
    Log("    -lightdata #      : Alter maximum lighting memory limit (in kb)\n");
    Log("    -chart          : display bsp statitics\n");
    Log("    -low | -high    : run program an altered priority level\n");
    Log("    -nolog          : don't generate the compile logfiles\n");
    Log("    -threads #      : manually specify the number of threads to run\n");
    Log("    -estimate       : display estimated time during compile\n");
    Log("    -maxdistance #  : Alter the maximum distance for visibility\n");
    Log("    -verbose        : compile with verbose messages\n");
    Log("    -noinfo         : Do not show tool configuration information\n");
    Log("    -dev #          : compile with developer message\n\n");
    Log("    mapfile         : The mapfile to compile\n\n");
    KzExit(1);
}

// Offers each argument to the shared parser first, so a name accepted there never reaches the vis
// options. Exactly one argument without a leading dash is taken as the map; none or a second one
// ends in Usage.
static const char* ParseVisOptions(int argc, char** argv)
{
    const char* mapname = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (ParseSharedOption(argc, argv, i, Usage))
            continue;
        if (!strcasecmp(arg, "-fast")) {
            Log("g_fastvis = true\n");
            g_fastvis = true;
        } else if (!strcasecmp(arg, "-full")) {
            g_fullvis = true;
        } else if (!strcasecmp(arg, "-maxdistance")) {
            if (i + 1 >= argc)
                Usage();
            // The wide type lets the sign be dropped without overflow even for INT_MIN: -500
            // becomes 500 and -2147483648 becomes 2147483648. A result of 0 leaves the distance
            // pass in KzvisMain switched off.
            long long value = atoi(argv[++i]);
            g_maxdistance = (unsigned int)(value < 0 ? -value : value);
        } else if (arg[0] == '-') {
            Log("Unknown option \"%s\"", arg);
            Usage();
        } else if (mapname) {
            Log("Unknown option \"%s\"\n", arg);
            Usage();
        } else {
            mapname = arg;
        }
    }
    if (!mapname) {
        Log("No mapfile specified\n");
        Usage();
    }
    return mapname;
}

// Installed by KzvisMain as the compile-parameter hook. It writes the same two mode flags as the
// command line, so whichever runs later decides the mode.
void GetParamsFromEnt(entity_t* ent)
{
    GetSharedParamsFromEnt(ent);
    if (ParamsIgnored(ent, PARAMS_IGNORE_VIS)) {
        Log("- VIS parameters ignored -\n");
        return;
    }
    if (MapHasParamFromEnt(ent, "vis")) {
        // 1 clears both flags, 2 selects fast, 3 selects full, and -1 clears both and cancels the
        // stage. Other values, 0 included, keep the flags as they were.
        switch (IntForKey(ent, "vis")) {
        case 1: g_fastvis = false; g_fullvis = false; break;
        case 2: g_fastvis = true; g_fullvis = false; break;
        case 3: g_fastvis = false; g_fullvis = true; break;
        case -1:
            g_fastvis = false;
            g_fullvis = false;
            CancelStageFromParams();
        default: break;
        }
        Log("%-31s [ %19s ]\n", "Fast mode", OnOff(g_fastvis));
        Log("%-31s [ %19s ]\n", "Full mode", OnOff(g_fullvis));
    }
    Log("\n");
}

// Shows the current value first and the default second, so it has to run after everything that can
// change the flags.
static void Settings()
{
    if (!g_info)
        return;
    Log("Fast mode                       [ %19s ] [ %19s ]\n", OnOff(g_fastvis), "off");
    Log("Full mode                       [ %19s ] [ %19s ]\n", OnOff(g_fullvis), "off");
    Log("\n\n");
}

// Average visible leaves per portal leaf (0 without portal leaves).
static int AverageVisible()
{
    // The division truncates: a total of 10 over 4 portal leaves gives 2.
    return g_portalleafs ? (int)(totalvis / g_portalleafs) : 0;
}

int KzvisMain(int argc, char** argv)
{
    safe_strncpy(g_Program, "kzvis", sizeof g_Program);
    SetCompileParamsHook(GetParamsFromEnt);
    int argcnew = argc;
    char** argvnew = argv;
    ParseParamFile(argc, argv, argcnew, argvnew);
    if (InitConsole(argcnew, argvnew) < 0)
        Usage();
    if (argcnew <= 1)
        Usage();
    const char* mapname = ParseVisOptions(argcnew, argvnew);

    BeginCompileRun(mapname, argc, argv, argcnew, argvnew);

    const double start = I_FloatTime();
    char bspname[_MAX_PATH], prtname[_MAX_PATH], vdtname[_MAX_PATH];
    MapFileName(bspname, sizeof bspname, ".bsp");
    MapFileName(prtname, sizeof prtname, ".prt");
    MapFileName(vdtname, sizeof vdtname, ".vdt");
    LoadBSPFile(bspname);
    ParseEntities();

    // Needs the parsed entities and must come before LoadPortals, which marks the leaves of the
    // gathered points while it reads the portal file.
    GatherOverviewPoints();
    LoadPortals(prtname);

    SettingsShared();
    Settings();

    // Removes the file of an earlier run, since a run without a distance limit writes none and
    // would leave the old one behind.
    unlink(vdtname);

    Log("%s\n", Localize("BasePortalVis:"));
    RunBasePortalVis(g_estimate);

    // Either branch has to leave each portal's status at stat_done, because building the rows
    // stops with an error otherwise.
    if (g_fastvis) {
        FastVisFinish();
    } else {
        Log("%s\n", Localize("LeafThread:"));
        RunLeafFlow(g_estimate);
    }

    BuildAllRows();
    Log("average leafs visible: %i\n", AverageVisible());

    // The uncut rows are saved before ResetRows, as SaveVisData takes its length from vismap_p.
    // totalvis is cleared by hand because ResetRows only rewinds that pointer, and the second
    // build would add to the first total.
    if (g_maxdistance) {
        totalvis = 0;
        Log("saving visdata to %s...\n", vdtname);
        SaveVisData(vdtname);
        ResetRows();
        Log("%s\n", Localize("MaxDistVis:"));
        RunThreadsOn((int)g_portalleafs, g_estimate, MaxDistVis);
        BuildAllRows();
        Log("average maxdistance leafs visible: %i\n", AverageVisible());
    }

    // Measured from the write position, so after a distance pass it covers the second build. It
    // must be read before FreePortals rewinds vismap_p.
    g_visdatasize = (int)(vismap_p - g_dvisdata);
    Log("g_visdatasize:%i  compressed from %i\n", g_visdatasize, (int)originalvismapsize);

    if (g_chart)
        PrintBSPFileSizes();
    WriteBSPFile(bspname);
    LogTimeElapsed((float)(I_FloatTime() - start));
    FreePortals();
    return 0;
}
