// kzcsg's map parser alone: reads one map source several times and prints
// the processor and wall seconds of each read, then the fastest.
//   bench_csgparse map.map [rounds]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "csg.h"
#include "messages.h"

static double Clock(clockid_t id)
{
    timespec t;
    clock_gettime(id, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_csgparse map.map [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    double best_cpu = 1e30, best_wall = 1e30;
    for (int r = 0; r < rounds; r++) {
        ResetCsgForTest();
        const double wall = Clock(CLOCK_MONOTONIC), cpu = Clock(CLOCK_PROCESS_CPUTIME_ID);
        LoadMapFile(argv[1]);
        const double dcpu = Clock(CLOCK_PROCESS_CPUTIME_ID) - cpu, dwall = Clock(CLOCK_MONOTONIC) - wall;
        best_cpu = std::min(best_cpu, dcpu);
        best_wall = std::min(best_wall, dwall);
        fprintf(stderr, "parse %d: %.3f s processor, %.3f s wall, %d brushes\n", r + 1, dcpu, dwall, g_nummapbrushes);
    }
    fprintf(stderr, "parse best: %.3f s processor, %.3f s wall\n", best_cpu, best_wall);
    return 0;
}
