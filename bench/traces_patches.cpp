// kzrad's traces, patches and triangulations on a compiled level:
// nanoseconds per TestLine (and per shared segment trace) over segments
// between points of a fixed pseudo-random sequence inside the world, then
// patches made and placed per second and the triangulations' time and
// bytes per patch on the given thread counts.
//   bench_traces_patches level.bsp [segments] [threads...]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bspfile.h"
#include "bsptrace.h"
#include "entities.h"
#include "filelib.h"
#include "messages.h"
#include "options.h"
#include "rad.h"
#include "threads.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_traces_patches level.bsp [segments] [threads...]\n");
        return 1;
    }
    const int segments = argc > 2 ? atoi(argv[2]) : 2000000;
    std::vector<int> threads;
    for (int i = 3; i < argc; i++)
        threads.push_back(atoi(argv[i]));
    if (threads.empty())
        threads = {1, -1};
    if (const char* chop = getenv("KZRAD_CHOP"); chop && *chop)
        g_rad.chop = (float)atof(chop);
    g_log = false;
    g_info = false;
    dtexdata_init();
    LoadBSPFile(argv[1]);
    ParseEntities();
    MakeBackplanes();
    MakeTnodes(&g_dmodels[0]);
    CreateOpaqueNodes();
    BuildOpaqueList();

    // Segment end points first, so the timing holds only the traces.
    const dmodel_t& world = g_dmodels[0];
    std::vector<float> points((size_t)segments * 6);
    uint32_t state = 12345;
    for (size_t i = 0; i < points.size(); i++) {
        state = state * 1664525u + 1013904223u;
        const int k = (int)(i % 3);
        points[i] = world.mins[k] + (world.maxs[k] - world.mins[k]) * (float)((state >> 8) / 16777216.0);
    }
    int counts[7] = {0};
    double start = I_FloatTime();
    for (int i = 0; i < segments; i++) {
        float hit[3];
        const int r = TestLine(&points[(size_t)i * 6], &points[(size_t)i * 6 + 3], hit);
        counts[-r]++;
    }
    const double traced = I_FloatTime() - start;
    printf("TestLine: %d segments, %.1f ns each (clear %d, blocked %d, sky %d)\n", segments,
           traced * 1e9 / segments, counts[1], counts[2], counts[6]);

    // The shared trace walks the level's own tables with its checks.
    start = I_FloatTime();
    int differ = 0;
    for (int i = 0; i < segments; i++) {
        const traceresult_t t = TraceSegment(0, &points[(size_t)i * 6], &points[(size_t)i * 6 + 3]);
        const int r = t.outcome == TRACE_CLEAR ? 1 : t.outcome == TRACE_SKY ? 6 : 2;
        differ += counts[r] < 0;  // keeps the loop from being dropped
    }
    const double shared = I_FloatTime() - start;
    printf("TraceSegment (shared): %.1f ns each%s\n", shared * 1e9 / segments, differ ? " (?)" : "");

    for (int t : threads) {
        g_numthreads = t;
        ThreadSetDefault();
        start = I_FloatTime();
        MakePatches();
        const double made = I_FloatTime() - start;
        PlacePatches();
        const double placed = I_FloatTime() - start;
        printf("patches: %d threads: %d patches, cut in %.3f s, placed in %.3f s, %.0f patches/s\n", ThreadCount(),
               g_num_patches, made, placed - made, g_num_patches / placed);
        FreePatches();
    }

    // Triangulations of every face for interpolating patch light: seconds
    // on each thread count and the bytes they hold per patch.
    g_rad.smoothing_threshold = g_rad.smoothing_threshold_2 = (float)cos(g_rad.smoothing_value * (Q_PI / 180.0));
    MakePatches();
    PlacePatches();
    SortAndLinkPatches();
    PairEdges();
    for (int t : threads) {
        g_numthreads = t;
        ThreadSetDefault();
        start = I_FloatTime();
        triangulations_t triangulations;
        PrepareTriangulations(triangulations);
        RunThreadsOnIndividual(g_numfaces, false, [&](int f) { CreateTriangulations(triangulations, f); });
        const double built = I_FloatTime() - start;
        const size_t bytes = TriangulationBytes(triangulations);
        size_t wedges = 0, hull = 0;
        for (int i = 0; i < g_numfaces; i++)
            for (const localtriangulation_t& lt : triangulations.faces[(size_t)i]->locals) {
                wedges += lt.wedges.size();
                hull += lt.hull.size();
            }
        const double patches = g_num_patches ? g_num_patches : 1;
        printf("triangulations: %d threads: %d faces in %.3f s, %.0f bytes per patch (%.1f MB; %.1f wedges and "
               "%.1f hull points a patch)\n",
               ThreadCount(), g_numfaces, built, bytes / patches, bytes / 1e6, wedges / patches, hull / patches);
        FreeTriangulations(triangulations);
    }
    FreePatches();
    return 0;
}
