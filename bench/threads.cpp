// Thread pool scaling: CPU-bound items of a fixed length run on 1, 2, 4 ...
// threads; prints the time of each run and its speed-up over one thread.
//   bench_threads [item microseconds] [items] [max threads]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "threads.h"

static long s_iterations = 1000;
static std::vector<double> s_results;

// A dependent chain of floating-point work that the compiler cannot drop.
static double Work(long iterations, double seed)
{
    double x = seed;
    for (long i = 0; i < iterations; i++)
        x = std::sqrt(x * x + 1.0) - 0.999999;
    return x;
}

static void Item(int item)
{
    s_results[item] = Work(s_iterations, 1.0 + item % 7);
}

static double Seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv)
{
    double item_us = argc > 1 ? atof(argv[1]) : 50;
    int items = argc > 2 ? atoi(argv[2]) : 40000;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int max_threads = argc > 3 ? atoi(argv[3]) : (int)(cpus < MAX_THREADS ? cpus : MAX_THREADS);
    if (item_us <= 0 || items < 1 || max_threads < 1) {
        fprintf(stderr, "usage: bench_threads [item microseconds] [items] [max threads]\n");
        return 1;
    }

    // Calibrate the loop to the item length on this machine.
    double t0 = Seconds();
    volatile double sink = Work(2000000, 1.0);
    (void)sink;
    double per_iteration = (Seconds() - t0) / 2000000;
    s_iterations = (long)(item_us * 1e-6 / per_iteration);
    if (s_iterations < 1)
        s_iterations = 1;
    s_results.assign(items, 0);

    printf("items %d of ~%.0f us (%ld iterations), %ld online processors\n", items, item_us, s_iterations, cpus);
    printf("%8s %10s %9s %11s\n", "threads", "seconds", "speed-up", "efficiency");
    double single = 0;
    std::vector<int> counts;
    for (int n = 1; n < max_threads; n *= 2)
        counts.push_back(n);
    counts.push_back(max_threads);
    for (int n : counts) {
        g_numthreads = n;
        double start = Seconds();
        RunThreadsOnIndividual(items, false, Item);
        double elapsed = Seconds() - start;
        if (n == 1)
            single = elapsed;
        double speedup = single / elapsed;
        printf("%8d %10.3f %9.2f %10.0f%%\n", n, elapsed, speedup, 100 * speedup / n);
        fflush(stdout);
    }
    return 0;
}
