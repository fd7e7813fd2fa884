// kzbsp driver: options, compile-parameter keys, the run order and the
// per-model, per-hull loop.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <strings.h>
#include <thread>
#include <vector>

#include "bsp.h"
#include "bsptree.h"
#include "entities.h"
#include "extents.h"
#include "failure.h"
#include "filelib.h"
#include "itemmessages.h"
#include "messages.h"
#include "options.h"
#include "settings.h"
#include "threads.h"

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

bool g_bLeaked = false;

// Hull-0 trees stay until exit (the writers of later models never touch
// them again, but they are owned for the run). A plain array, so the trees
// stay reachable while the exit handlers run.
static node_t* s_drawtrees[MAX_MAP_MODELS];

void ResetBSPSettings()
{
    g_notjunc = g_nobrink = g_noclip = g_nofill = g_noinsidefill = false;
    g_bLeakOnly = false;
    g_bUseNullTex = true;
    g_nohull2 = g_noopt = g_noclipnodemerge = g_viewportal = false;
    g_subdivide_size = DEFAULT_SUBDIVIDE_SIZE;
    g_maxnode_size = DEFAULT_MAXNODE_SIZE;
    CurrentHull().hullnum = 0;
    g_bLeaked = false;
}

// ---------------------------------------------------------------------------
// Usage, options, settings table
// ---------------------------------------------------------------------------

static void Usage()
{
    Banner();
    Log("\n-= %s Options =-\n\n", g_Program);
    Log("    -console #     : Set to 0 to turn off the pop-up console (default is 1)\n");
    Log("    -lang file     : localization file\n");
    Log("    -leakonly      : Run BSP only enough to check for LEAKs\n");
    Log("    -subdivide #   : Sets the face subdivide size\n");
    Log("    -maxnodesize # : Sets the maximum portal node size\n\n");
    Log("    -notjunc       : Don't break edges on t-junctions     (not for final runs)\n");
    Log("    -nobrink       : Don't smooth brinks                  (not for final runs)\n");
    Log("    -noclip        : Don't process the clipping hull      (not for final runs)\n");
    Log("    -nofill        : Don't fill outside (will mask LEAKs) (not for final runs)\n");
    Log("    -noinsidefill  : Don't fill empty spaces\n");
    Log("    -noopt         : Don't optimize planes on BSP write   (not for final runs)\n");
    Log("    -noclipnodemerge: Don't optimize clipnodes\n");
    Log("    -texdata #     : Alter maximum texture memory limit (in kb)\n");
    Log("    -lightdata #   : Alter maximum lighting memory limit (in kb)\n");
    Log("    -chart         : display bsp statitics\n");
    Log("    -low | -high   : run program an altered priority level\n");
    Log("    -nolog         : don't generate the compile logfiles\n");
    Log("    -threads #     : manually specify the number of threads to run\n");
    Log("    -estimate      : display estimated time during compile\n");
    Log("    -nonulltex     : Don't strip NULL faces\n");
    Log("    -nohull2       : Don't generate hull 2 (the clipping hull for large monsters and pushables)\n");
    Log("    -viewportal    : Show portal boundaries in 'mapname_portal.pts' file\n");
    Log("    -verbose       : compile with verbose messages\n");
    Log("    -noinfo        : Do not show tool configuration information\n");
    Log("    -dev #         : compile with developer message\n\n");
    Log("    mapfile        : The mapfile to compile\n\n");
    KzExit(1);
}

// A size option clamped to [lo, hi] with the warnings naming the limit first.
static int ClampedSize(int value, int lo, int hi, const char* maxfmt, const char* minfmt)
{
    if (value > hi) {
        Warning(maxfmt, hi, value);
        return hi;
    }
    if (value < lo) {
        Warning(minfmt, lo, value);
        return lo;
    }
    return value;
}

const char* ParseBSPOptions(int argc, char** argv)
{
    const char* mapname = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        auto is = [&](const char* name) { return strcasecmp(arg, name) == 0; };
        auto number = [&]() -> int {
            if (i + 1 >= argc)
                Usage();
            return atoi(argv[++i]);
        };
        if (ParseSharedOption(argc, argv, i, Usage, SHOPT_ALL))
            continue;
        if (is("-notjunc"))
            g_notjunc = true;
        else if (is("-nobrink"))
            g_nobrink = true;
        else if (is("-noclip"))
            g_noclip = true;
        else if (is("-nofill"))
            g_nofill = true;
        else if (is("-noinsidefill"))
            g_noinsidefill = true;
        else if (is("-leakonly"))
            g_bLeakOnly = true;
        else if (is("-nonulltex"))
            g_bUseNullTex = false;
        else if (is("-nohull2"))
            g_nohull2 = true;
        else if (is("-noopt"))
            g_noopt = true;
        else if (is("-noclipnodemerge"))
            g_noclipnodemerge = true;
        else if (is("-subdivide"))
            g_subdivide_size = ClampedSize(number(), MIN_SUBDIVIDE_SIZE, MAX_SUBDIVIDE_SIZE,
                                           "Maximum value for subdivide size is %i, '-subdivide %i' ignored",
                                           "Mininum value for subdivide size is %i, '-subdivide %i' ignored");
        else if (is("-maxnodesize"))
            g_maxnode_size = ClampedSize(number(), MIN_MAXNODE_SIZE, MAX_MAXNODE_SIZE,
                                         "Maximum value for max node size is %i, '-maxnodesize %i' ignored",
                                         "Mininimum value for max node size is %i, '-maxnodesize %i' ignored");
        else if (is("-viewportal"))
            g_viewportal = true;
        else if (arg[0] == '-' || mapname) {
            Log("Unknown option \"%s\"\n", arg);
            Usage();
        } else
            mapname = arg;
    }
    if (!mapname) {
        Log("No mapfile specified\n");
        Usage();
    }
    return mapname;
}

static void Settings()
{
    if (!g_info)
        return;
    auto onoff = [](const char* label, bool current) { Log("%s[ %19s ] [ %19s ]\n", label, OnOff(current), "off"); };
    Log("Leak only mode                  [ %19s ] [ %19s ]\n", OnOff(g_bLeakOnly), "off");
    Log("Face subdivide size             [ %19d ] [ %19d ]\n", g_subdivide_size, DEFAULT_SUBDIVIDE_SIZE);
    Log("Maximum portal node size        [ %19d ] [ %19d ]\n", g_maxnode_size, DEFAULT_MAXNODE_SIZE);
    onoff("Don't break edges on T-juncs?   ", g_notjunc);
    onoff("Don't smooth brinks?            ", g_nobrink);
    onoff("Don't process the clipping hull?", g_noclip);
    onoff("Don't fill outside?             ", g_nofill);
    onoff("Don't fill empty spaces?        ", g_noinsidefill);
    onoff("Don't optimize planes?          ", g_noopt);
    onoff("Don't optimize clip nodes?      ", g_noclipnodemerge);
    onoff("Don't strip NULL textures?      ", !g_bUseNullTex);
    onoff("Don't generate hull 2?          ", g_nohull2);
    onoff("Show portal boundaries in PTS?  ", g_viewportal);
    Log("\n\n");
}

// ---------------------------------------------------------------------------
// Compile-parameters entity
// ---------------------------------------------------------------------------

void GetParamsFromEnt(entity_t* ent)
{
    GetSharedParamsFromEnt(ent);
    if (ParamsIgnored(ent, PARAMS_IGNORE_BSP)) {
        Log("- BSP parameters ignored -\n");
        return;
    }
    auto row = [](const char* label, const char* value) { Log("%-31s [ %19s ]\n", label, value); };
    auto rownum = [](const char* label, int value) { Log("%-31s [ %19d ]\n", label, value); };
    auto has = [&](const char* key) { return MapHasParamFromEnt(ent, key); };
    auto toggle = [&](const char* key, const char* label, bool& setting) {
        if (!has(key))
            return;
        setting = SwitchKeyState(IntForKey(ent, key), setting);
        row(label, OnOff(setting));
    };

    if (has("bsp")) {
        int v = IntForKey(ent, "bsp");
        if (v == -1) {
            g_bLeakOnly = false;
            CancelStageFromParams();
        }
        if (v == 1)
            g_bLeakOnly = false;
        else if (v == 2)
            g_bLeakOnly = true;
        row("Leak only mode", OnOff(g_bLeakOnly));
    }
    if (has("bsp_subdivide")) {
        int v = IntForKey(ent, "bsp_subdivide");
        if (v > 0) {
            g_subdivide_size = v;
            rownum("Face subdivide size", g_subdivide_size);
        }
    }
    if (has("bsp_maxnodesize")) {
        int v = IntForKey(ent, "bsp_maxnodesize");
        if (v > 0) {
            g_maxnode_size = v;
            rownum("Maximum portal node size", g_maxnode_size);
        }
    }
    toggle("bsp_notjunc", "Don't break edges on T-juncs?", g_notjunc);
    toggle("bsp_nobrink", "Don't smooth brinks?", g_nobrink);
    toggle("bsp_noclip", "Don't process the clipping hull?", g_noclip);
    toggle("bsp_nofill", "Don't fill outside?", g_nofill);
    toggle("bsp_noinsidefill", "Don't fill empty spaces?", g_noinsidefill);
    toggle("bsp_noopt", "Don't optimize planes?", g_noopt);
    toggle("bsp_noclipnodemerge", "Don't optimize clip nodes?", g_noclipnodemerge);
    if (has("bsp_nonulltex")) {
        g_bUseNullTex = !SwitchKeyState(IntForKey(ent, "bsp_nonulltex"), !g_bUseNullTex);
        row("Don't strip NULL textures?", OnOff(!g_bUseNullTex));
    }
    toggle("bsp_nohull2", "Don't generate hull 2?", g_nohull2);
    toggle("bsp_viewportal", "Show portal boundaries in PTS file?", g_viewportal);
    Log("\n");
}

// ---------------------------------------------------------------------------
// Model loop
// ---------------------------------------------------------------------------

// Widens the model bounds by one hull's chain, undoing the hull expansion.
static void AddHullBounds(const surfchain_t* chain, int modnum, int hull, double mins[3], double maxs[3])
{
    if (chain->mins[0] > chain->maxs[0]) {
        ItemDeveloper(hull == 0 ? DEVELOPER_LEVEL_FLUFF : DEVELOPER_LEVEL_MESSAGE, "model %d hull %d empty\n", modnum,
                      hull);
        return;
    }
    for (int i = 0; i < 3; i++) {
        double lo = chain->mins[i] - g_hull_size[hull][0][i];
        double hi = chain->maxs[i] - g_hull_size[hull][1][i];
        if (lo > hi)
            lo = hi = (lo + hi) * 0.5;
        if (lo < mins[i])
            mins[i] = lo;
        if (hi > maxs[i])
            maxs[i] = hi;
    }
}

// A portal leaf of contents EMPTY with an empty face list and zero bounds.
static node_t* NewEmptyLeaf()
{
    node_t* leaf = AllocNode();
    leaf->planenum = -1;
    leaf->portal_leaf = true;
    leaf->contents = CONTENTS_EMPTY;
    leaf->bounding_faces = static_cast<face_t**>(std::calloc(1, sizeof(face_t*)));
    kzassume(leaf->bounding_faces != nullptr, assume_NoMemory);
    return leaf;
}

// The entity values for the empty-model warnings ("unknown" when the model
// has no entity of its own).
static void ModelEntityInfo(int modnum, const char*& classname, const char*& origin, const char*& targetname)
{
    classname = origin = targetname = "unknown";
    if (g_numentities <= 0)
        return;
    const entity_t* ent = EntityForModel(modnum);
    if (!ent || (modnum != 0 && ent == &g_entities[0]))
        return;
    classname = ValueForKey(ent, "classname");
    origin = ValueForKey(ent, "origin");
    targetname = ValueForKey(ent, "targetname");
}

static void FreeLeafNode(node_t* leaf)
{
    std::free(leaf->bounding_faces);
    FreeNode(leaf);
}

// One hull of the model being built. The hulls of a model are built at once
// on the pool, each tree, portals and outside fill on its own; hull 0 prints
// as it goes (it comes first), while a clip hull keeps its messages and is
// finished (its messages, leak files, leak report and clipnodes) in hull
// order, once every hull before it is. So the messages and the tables are
// those of building the hulls one after another.
struct hullbuild_t {
    hullstate_t state;
    item_messages_t messages;      // a clip hull's messages, in order
    bool leaktested = false;       // the leak test ran (filling of the world)
    size_t leakfiles_at = 0;       // messages before the leak-file step
    leaktest_e leaktest = leaktest_none;
    node_t* tree = nullptr;
    bool nomodel = false;          // the hull's face file holds no further model
    bool emptyhull2 = false;       // -nohull2: one empty leaf
    double mins[3] = {99999, 99999, 99999};  // the hull's share of the model bounds
    double maxs[3] = {-99999, -99999, -99999};
    std::exception_ptr failure;    // what ended a clip hull's build early
    bool written = false;          // its clipnodes are written (ahead of its finishing)
    std::exception_ptr writefailure;  // what ended the writing ahead
};

struct modelbuild_t {
    int modnum = 0;
    int numhulls = NUM_HULLS;      // 1 with -noclip
    hullbuild_t hulls[NUM_HULLS];
    bool hasmodel = false;         // the hull-0 face file held a model
    bool novisible = false;        // hull 0 was one leaf (the warning)
    // Finishing in hull order: hulls built, the next one to finish, and
    // whether a thread is finishing hulls now.
    std::mutex lock;
    bool built[NUM_HULLS] = {false, false, false, false};
    int next = 0;
    bool finishing = false;

    // The world on the pool: once hull 0's planes are numbered, a writer
    // thread writes the clip hulls' clipnodes in hull order as each is
    // built (and starts the search of their brinks), while hull 0 is
    // finished; the rest of a clip hull's finishing stays after hull 0.
    bool writeahead = false;
    bool stopped = false;          // the build ends early: the writer stops waiting
    std::condition_variable changed;
    std::thread writer;

    modelbuild_t() = default;
    modelbuild_t(const modelbuild_t&) = delete;
    modelbuild_t& operator=(const modelbuild_t&) = delete;
    ~modelbuild_t() { JoinWriter(); }
    void JoinWriter()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopped = true;
        }
        changed.notify_all();
        if (writer.joinable())
            writer.join();
    }
};

static void StartClipHullWriter(modelbuild_t& m);

// Hull 0 of a model, whole: read, tree, filling, t-junctions, edges and the
// drawing tree.
static void BuildDrawHull(modelbuild_t& m)
{
    hullbuild_t& hb = m.hulls[0];
    surfchain_t* chain = ReadSurfs(polyfiles[0]);
    if (!chain)
        return;
    brush_t* detail = ReadBrushes(brushfiles[0]);

    kzassume(g_nummodels < MAX_MAP_MODELS, assume_MAX_MAP_MODELS);
    const int modnum = m.modnum;
    dmodel_t* model = &g_dmodels[g_nummodels];
    g_nummodels++;
    std::memset(model, 0, sizeof(*model));
    m.hasmodel = true;
    const int firstleaf = g_numleafs;

    AddHullBounds(chain, modnum, 0, hb.mins, hb.maxs);
    node_t* tree = SolidBSP(chain, detail, modnum == 0);
    std::free(chain);
    if (modnum == 0)
        TimelineMark("world hull 0 tree");
    if (modnum == 0 && !g_nofill) {
        if (!g_noinsidefill)
            FillInside(tree);
        tree = FillOutside(tree, !g_bLeaked, 0);
    }
    FreePortals(tree);
    if (modnum == 0)
        TimelineMark("world hull 0 filled");
    if (m.writeahead) {
        NumberDrawPlanes(tree);
        StartClipHullWriter(m);
    }
    tjunc(tree);
    if (modnum == 0)
        TimelineMark("world hull 0 tjunc");
    MakeFaceEdges();
    if (modnum == 0)
        TimelineMark("world hull 0 edges");
    model->headnode[0] = g_numnodes;
    model->firstface = g_numfaces;

    if (tree->planenum == -1) {
        kzassume(!tree->bounding_faces || !tree->bounding_faces[0], assume_EmptySolid);
        if (g_numplanes <= 0)
            Error("No valid planes.\n");
        std::free(tree->bounding_faces);
        tree->bounding_faces = nullptr;
        tree->planenum = 0;
        tree->portal_leaf = false;
        tree->contents = 0;
        tree->faces = nullptr;
        VectorClear(tree->mins);
        VectorClear(tree->maxs);
        tree->children[0] = NewEmptyLeaf();
        tree->children[1] = NewEmptyLeaf();
        m.novisible = true;
    }
    s_drawtrees[modnum] = tree;
    WriteDrawNodes(tree);
    if (modnum == 0)
        TimelineMark("world hull 0 written");
    model->numfaces = g_numfaces - model->firstface;
    model->visleafs = g_numleafs - firstleaf;
}

// The part of clip hull h that needs no other hull: read, tree, leak test,
// filling and portals freed. Its messages are kept in hb.messages.
static void BuildClipHull(modelbuild_t& m, int h)
{
    hullbuild_t& hb = m.hulls[h];
    surfchain_t* chain = ReadSurfs(polyfiles[h]);
    if (!chain) {
        hb.nomodel = true;
        return;
    }
    brush_t* detail = ReadBrushes(brushfiles[h]);
    // With -nohull2 hull 2 reads nothing: its stages run on the empty chain
    // (their messages are those of an empty hull) and fill nothing.
    AddHullBounds(chain, m.modnum, h, hb.mins, hb.maxs);
    node_t* tree = SolidBSP(chain, detail, false);
    std::free(chain);
    if (m.modnum == 0)
        TimelineMark("world hull %d tree", h);
    if (m.modnum == 0 && !g_nofill) {
        hb.leaktest = LeakTest(tree, h);
        hb.leaktested = true;
        hb.leakfiles_at = hb.messages.size();
        if (hb.leaktest == leaktest_sealed)
            tree = FillFromOutside(tree, h, false);
    }
    FreePortals(tree);
    if (h == 2 && g_nohull2 && tree->planenum == -1) {
        // One empty leaf, whatever the tree of nothing holds.
        FreeLeafNode(tree);
        hb.emptyhull2 = true;
        return;
    }
    if (m.modnum == 0)
        TimelineMark("world hull %d filled", h);
    hb.tree = tree;
}

// Prints messages [from, to) of a clip hull.
static void PrintHullMessages(const item_messages_t& messages, size_t from, size_t to)
{
    item_messages_t part(messages.begin() + (std::ptrdiff_t)from, messages.begin() + (std::ptrdiff_t)to);
    PrintItemMessages(part);
}

// The clipnodes of clip hull h (built, with a tree).
static void WriteClipHull(modelbuild_t& m, int h)
{
    hullbuild_t& hb = m.hulls[h];
    dmodel_t* model = &g_dmodels[m.modnum];
    node_t* tree = hb.tree;
    hb.tree = nullptr;
    if (tree->planenum == -1) {
        model->headnode[h] = tree->contents;
        FreeLeafNode(tree);
    } else {
        model->headnode[h] = g_numclipnodes;
        WriteClipNodes(tree);
    }
    if (m.modnum == 0)
        TimelineMark("world hull %d written", h);
}

// The writer of the clip hulls ahead of their finishing: in hull order,
// each once it is built. It stops at a hull whose build failed (the run
// ends at that hull's finishing).
static void WriteClipHullsAhead(modelbuild_t& m)
{
    for (int h = 1; h < m.numhulls; h++) {
        {
            std::unique_lock<std::mutex> lock(m.lock);
            m.changed.wait(lock, [&m, h] { return m.built[h] || m.stopped; });
            if (!m.built[h])
                return;
        }
        hullbuild_t& hb = m.hulls[h];
        if (hb.failure || hb.nomodel)
            return;
        if (hb.emptyhull2)
            continue;
        hb.writefailure = RunCapturingFailure([&m, h] { WriteClipHull(m, h); });
        hb.written = true;
        if (hb.writefailure)
            return;
        if (m.modnum == 0)
            StartWorldBrinks(h);
    }
}

static void StartClipHullWriter(modelbuild_t& m)
{
    try {
        m.writer = std::thread([&m] { WriteClipHullsAhead(m); });
    } catch (...) {
        // No thread: each clip hull is written at its finishing.
    }
}

// Clip hull h after every hull before it: its messages, the leak files when
// its leak test is the first to want them, the leak report, its failure,
// and its clipnodes.
static void FinishClipHull(modelbuild_t& m, int h)
{
    hullbuild_t& hb = m.hulls[h];
    dmodel_t* model = &g_dmodels[m.modnum];
    const size_t at = hb.leaktested ? hb.leakfiles_at : hb.messages.size();
    PrintHullMessages(hb.messages, 0, at);
    if (hb.leaktested && hb.leaktest != leaktest_none && !g_bLeaked) {
        HullStateScope scope(&hb.state);
        WriteLeakFiles(hb.leaktest == leaktest_leaked);
    }
    if (hb.leaktested && hb.leaktest == leaktest_leaked)
        ReportLeak(h, hb.state.hit_occupied);
    PrintHullMessages(hb.messages, at, hb.messages.size());
    hb.messages.clear();
    ReportThreadFailure(hb.failure);
    if (hb.nomodel)
        Error("%s holds fewer models than %s (no model %d)", g_polyfilenames[h], g_polyfilenames[0], m.modnum);
    if (hb.emptyhull2) {
        model->headnode[h] = CONTENTS_EMPTY;
        return;
    }
    ReportThreadFailure(hb.writefailure);
    if (!hb.written)
        WriteClipHull(m, h);
    if (m.modnum == 0)
        TimelineMark("world hull %d finished", h);
}

// Marks hull h built and, when every hull before it is finished, finishes
// it and the built hulls after it (on this thread; one thread at a time).
static void FinishInOrder(modelbuild_t& m, int h)
{
    {
        std::lock_guard<std::mutex> lock(m.lock);
        m.built[h] = true;
        if (m.finishing || m.next != h)
            return;
        m.finishing = true;
    }
    for (;;) {
        const int k = m.next;
        // Hull 0 finished itself; without a model nothing of the clip
        // hulls is used.
        if (k > 0 && m.hasmodel)
            FinishClipHull(m, k);
        std::lock_guard<std::mutex> lock(m.lock);
        m.next++;
        if (m.next >= m.numhulls || !m.built[m.next]) {
            m.finishing = false;
            return;
        }
    }
}

// One model: its hull-0 tree and its three clip hulls. False when the
// hull-0 face file has no further model.
static bool ProcessModel()
{
    modelbuild_t m;
    m.modnum = g_nummodels;
    m.numhulls = g_noclip ? 1 : NUM_HULLS;
    // The threads beyond one per hull help with the reading, the face
    // merging and the plane choice. Hull 0 takes every thread: the others
    // wait for it (its planes are numbered before a clip hull is written),
    // so the system gives it the larger share while all hulls are busy.
    const int threads = ThreadCount();
    for (int h = 0; h < m.numhulls; h++) {
        m.hulls[h].state.hullnum = h;
        m.hulls[h].state.modelnum = m.modnum;
        m.hulls[h].state.helperthreads = h == 0 ? threads : (threads + m.numhulls - 1) / m.numhulls;
    }

    // The world on the pool writes its clip hulls ahead.
    m.writeahead = m.modnum == 0 && threads > 1 && m.numhulls > 1;
    // Builds hull h and finishes what it can (on a large stack).
    const auto buildhull = [&m](int h) {
        hullbuild_t& hb = m.hulls[h];
        if (h == 0) {
            HullStateScope scope(&hb.state);
            BuildDrawHull(m);
        } else {
            hb.failure = RunCapturingFailure([&m, &hb, h] {
                HullStateScope scope(&hb.state);
                ItemMessageScope messages(&hb.messages);
                BuildClipHull(m, h);
            });
        }
        if (m.writeahead) {
            {
                std::lock_guard<std::mutex> lock(m.lock);
                m.built[h] = true;
            }
            m.changed.notify_all();
            return;
        }
        FinishInOrder(m, h);
    };
    if (m.modnum == 0 && threads > 1) {
        // The world holds nearly all of a level: its hulls go to the pool.
        ThreadRunOptions options;
        options.quiet = true;
        RunThreadsOn(
            m.numhulls, false,
            [&buildhull](int) {
                RunOnLargeStack([&buildhull] {
                    for (int h; (h = GetThreadWork()) != -1;)
                        buildhull(h);
                });
            },
            options);
        // Every hull is built: the writer ends once it has written them,
        // and the clip hulls are finished in hull order.
        if (m.writer.joinable())
            m.writer.join();
        TimelineMark("world clip hulls written");
        if (m.hasmodel)
            for (int h = 1; h < m.numhulls; h++)
                FinishClipHull(m, h);
    } else {
        // Brush entities are small: one hull after another here, without
        // the cost of starting threads for each.
        for (int h = 0; h < m.numhulls; h++)
            buildhull(h);
    }
    if (!m.hasmodel)
        return false;

    const int modnum = m.modnum;
    dmodel_t* model = &g_dmodels[modnum];
    if (g_noclip)
        for (int h = 1; h < NUM_HULLS; h++)
            model->headnode[h] = -1;
    double mins[3] = {99999, 99999, 99999};
    double maxs[3] = {-99999, -99999, -99999};
    for (int h = 0; h < m.numhulls; h++)
        for (int i = 0; i < 3; i++) {
            if (m.hulls[h].mins[i] < mins[i])
                mins[i] = m.hulls[h].mins[i];
            if (m.hulls[h].maxs[i] > maxs[i])
                maxs[i] = m.hulls[h].maxs[i];
        }

    if (modnum != 0 && g_numentities > 0) {
        const entity_t* ent = EntityForModel(modnum);
        if (ent && ent != &g_entities[0]) {
            const char* value = ValueForKey(ent, "vorq_minsmaxs");
            double v[6];
            if (*value && sscanf(value, "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
                for (int i = 0; i < 3; i++) {
                    mins[i] = v[i];
                    maxs[i] = v[i + 3];
                }
            }
        }
    }
    Developer(DEVELOPER_LEVEL_MESSAGE, "model %d - mins=(%g,%g,%g) maxs=(%g,%g,%g)\n", modnum, mins[0], mins[1],
              mins[2], maxs[0], maxs[1], maxs[2]);

    const char *classname, *origin, *targetname;
    if (mins[0] > maxs[0]) {
        ModelEntityInfo(modnum, classname, origin, targetname);
        Warning("Empty solid entity: model %d (entity: classname \"%s\", origin \"%s\", targetname \"%s\")", modnum,
                classname, origin, targetname);
        VectorClear(mins);
        VectorClear(maxs);
    } else if (m.novisible) {
        ModelEntityInfo(modnum, classname, origin, targetname);
        Warning("No visible brushes in solid entity: model %d (entity: classname \"%s\", origin \"%s\", targetname "
                "\"%s\", range (%.0f,%.0f,%.0f) - (%.0f,%.0f,%.0f))",
                modnum, classname, origin, targetname, mins[0], mins[1], mins[2], maxs[0], maxs[1], maxs[2]);
    }
    for (int i = 0; i < 3; i++) {
        model->mins[i] = (float)mins[i];
        model->maxs[i] = (float)maxs[i];
    }
    return true;
}

// ---------------------------------------------------------------------------
// Run order
// ---------------------------------------------------------------------------

static void LoadVoidLists(const char* programpath)
{
    if (q_exists("entities.void")) {
        LoadAllowableOutsideList("entities.void");
    } else {
        const std::string path = ExtractFilePath(programpath) + "entities.void";
        LoadAllowableOutsideList(path.c_str());
    }
    char mapvoid[_MAX_PATH];
    MapFileName(mapvoid, sizeof mapvoid, ".void");
    LoadAllowableOutsideList(mapvoid);
}

static void RunBSP()
{
    // Model loop until the hull-0 face file has no further model.
    BeginBSPFile();
    WorldBrinksScope worldbrinks;
    TimelineMark("models start");
    while (ProcessModel()) {
        if (g_nummodels == 1)
            TimelineMark("world done");
    }
    TimelineMark("models done");
    // A level needs its world: an empty face file is a broken one.
    if (g_nummodels == 0)
        Error("%s holds no model", g_polyfilenames[0]);
    FinishBSPFile();
    TimelineMark("level written");
}

int KzbspMain(int argc, char** argv)
{
    TimelineMark("start");
    safe_strncpy(g_Program, "kzbsp", sizeof g_Program);
    SetCompileParamsHook(GetParamsFromEnt);
    int argcnew = argc;
    char** argvnew = argv;
    ParseParamFile(argc, argv, argcnew, argvnew);
    if (InitConsole(argcnew, argvnew) != 0)
        Usage();
    if (argcnew <= 1)
        Usage();
    const char* mapname = ParseBSPOptions(argcnew, argvnew);

    BeginCompileRun(mapname, argc, argv, argcnew, argvnew);

    LoadVoidLists(argvnew[0]);

    const double start = I_FloatTime();
    MapFileName(g_portfilename, sizeof g_portfilename, ".prt");
    MapFileName(g_pointfilename, sizeof g_pointfilename, ".pts");
    MapFileName(g_linefilename, sizeof g_linefilename, ".lin");
    MapFileName(g_extentfilename, sizeof g_extentfilename, ".ext");
    MapFileName(g_bspfilename, sizeof g_bspfilename, ".bsp");
    unlink(g_portfilename);
    unlink(g_pointfilename);
    unlink(g_linefilename);
    unlink(g_extentfilename);

    for (int h = 0; h < NUM_HULLS; h++) {
        MapFileName(g_polyfilenames[h], sizeof g_polyfilenames[h], ".p%i", h);
        polyfiles[h] = OpenReadFile(g_polyfilenames[h], "r");
        if (!polyfiles[h])
            Error("Can't open %s", g_polyfilenames[h]);
        MapFileName(g_brushfilenames[h], sizeof g_brushfilenames[h], ".b%i", h);
        brushfiles[h] = OpenReadFile(g_brushfilenames[h], "r");
        if (!brushfiles[h])
            Error("Can't open %s", g_brushfilenames[h]);
    }

    char hszname[_MAX_PATH];
    MapFileName(hszname, sizeof hszname, ".hsz");
    if (!ReadHullSizeFile(hszname)) {
        Warning("Couldn't open %s", hszname);
        DefaultHullSizes();
    }

    LoadBSPFile(g_bspfilename);
    ParseEntities();
    SettingsShared();
    Settings();

    char plnname[_MAX_PATH];
    MapFileName(plnname, sizeof plnname, ".pln");
    if (!ReadPlaneFile(plnname)) {
        Warning("Couldn't open %s", plnname);
        PlanesFromLevelFile();
    }

    // The tree walks recurse as deep as a tree grows.
    RunOnLargeStack(RunBSP);

    for (int h = 0; h < NUM_HULLS; h++) {
        fclose(polyfiles[h]);
        polyfiles[h] = nullptr;
        unlink(g_polyfilenames[h]);
        fclose(brushfiles[h]);
        brushfiles[h] = nullptr;
        unlink(g_brushfilenames[h]);
    }
    unlink(hszname);
    unlink(plnname);
    LogTimeElapsed((float)(I_FloatTime() - start));
    FreeAllowableOutsideList();
    return 0;
}
