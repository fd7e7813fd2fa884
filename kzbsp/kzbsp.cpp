// kzbsp driver: options, compile-parameter keys, run order.
#include "bsp.h"

plane_t g_mapplanes[MAX_INTERNAL_MAP_PLANES];

bool g_notjunc = false;
bool g_nobrink = false;
bool g_noclip = false;
bool g_nofill = false;
bool g_noinsidefill = false;
bool g_bLeakOnly = false;
bool g_bUseNullTex = true;
bool g_nohull2 = false;
bool g_noopt = false;
bool g_noclipnodemerge = false;
bool g_viewportal = false;
int g_subdivide_size = DEFAULT_SUBDIVIDE_SIZE;
int g_maxnode_size = DEFAULT_MAXNODE_SIZE;

double g_hull_size[NUM_HULLS][2][3];

char g_portfilename[4096];
char g_pointfilename[4096];
char g_linefilename[4096];
char g_extentfilename[4096];
char g_bspfilename[4096];

int g_hullnum = 0;
bool g_bLeaked = false;

void ResetBSPSettings()
{
    g_notjunc = g_nobrink = g_noclip = g_nofill = g_noinsidefill = false;
    g_bLeakOnly = false;
    g_bUseNullTex = true;
    g_nohull2 = g_noopt = g_noclipnodemerge = g_viewportal = false;
    g_subdivide_size = DEFAULT_SUBDIVIDE_SIZE;
    g_maxnode_size = DEFAULT_MAXNODE_SIZE;
    g_hullnum = 0;
    g_bLeaked = false;
}

int KzbspMain(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
