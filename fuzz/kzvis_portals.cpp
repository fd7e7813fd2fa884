// The portal file reader, and on small files the passes after it. The first
// two bytes give the world model's visible leaf count (0..1023) so leaf
// counts of the file can match the level.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzzutil.h"
#include "bspfile.h"
#include "messages.h"
#include "threads.h"
#include "vis.h"

// Keeps the driver (and with it the tool's compile-parameters hook, which
// the entity parser needs) in the link.
static int (*volatile s_keep_driver)(int, char**) = KzvisMain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzSetUp();
        return true;
    }();
    (void)once;
    (void)s_keep_driver;
    if (size < 2)
        return 0;
    int visleafs = (data[0] | data[1] << 8) & 1023;
    g_nummodels = 1;
    memset(&g_dmodels[0], 0, sizeof g_dmodels[0]);
    g_dmodels[0].visleafs = visleafs;
    g_numleafs = visleafs + 1;
    for (int i = 0; i < g_numleafs; i++)
        g_dleafs[i].visofs = -1;
    g_numnodes = 0;
    g_overview_count = 0;
    g_numthreads = 1;
    g_fastvis = false;
    g_fullvis = (data[0] & 0x80) != 0;
    g_maxdistance = (data[1] & 0x80) ? 100 : 0;

    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        LoadPortalText(text.data(), (int)text.size());
        if (g_numportals <= 16) {
            RunBasePortalVis(false);
            RunLeafFlow(false);
            BuildAllRows();
            if (g_maxdistance) {
                ResetRows();
                RunThreadsOn((int)g_portalleafs, false, MaxDistVis);
                BuildAllRows();
            }
        }
    } catch (const KzExitError&) {
    }
    FreePortals();
    return 0;
}
