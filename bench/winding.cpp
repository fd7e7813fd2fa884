// Times the Winding splitting operations in a loop and prints nanoseconds
// per operation: a brush face cut out of the big square by the brush's
// planes (Chop), three-way Clip, in-place Clip and Divide of small polygons.
// Built once per precision: bench_winding_double and bench_winding_float.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "winding.h"

namespace {

struct Plane {
    vec3_t normal;
    vec_t dist;
};

// Deterministic pseudo-random numbers, so runs compare.
uint32_t g_seed = 12345;
double Rand01()
{
    g_seed = g_seed * 1664525u + 1013904223u;
    return (g_seed >> 8) / 16777216.0;
}

Plane RandomPlane(double maxdist)
{
    Plane p;
    double n[3];
    double len;
    do {
        for (double& c : n)
            c = Rand01() * 2 - 1;
        len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    } while (len < 0.1 || len > 1);
    for (int i = 0; i < 3; i++)
        p.normal[i] = (vec_t)(n[i] / len);
    p.dist = (vec_t)((Rand01() * 2 - 1) * maxdist);
    return p;
}

double NowNs()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

volatile uint32_t g_sink;

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200000;
    const vec_t eps = (vec_t)0.01;

    // Brush-like plane sets: the six sides of a slightly rotated box.
    std::vector<Plane> planes;
    for (int i = 0; i < 64; i++)
        planes.push_back(RandomPlane(64));
    const vec3_t box[6] = {{1, 0.01f, 0}, {-1, 0, 0.02f}, {0.01f, 1, 0}, {0, -1, 0.01f}, {0, 0.02f, 1}, {0.01f, 0, -1}};

    std::vector<Winding> polys;
    for (int i = 0; i < 64; i++) {
        Winding w(box[i % 6], 64);
        for (int j = 0; j < 6; j++)
            if (j != i % 6) {
                const vec3_t back = {-box[j][0], -box[j][1], -box[j][2]};
                w.Chop(back, -64, eps);
            }
        polys.push_back(w);
    }

    // 1. Brush faces: square from a plane, chopped by the five other sides.
    double t0 = NowNs();
    uint32_t sum = 0;
    for (int r = 0; r < rounds; r++) {
        const int side = r % 6;
        Winding w(box[side], 64);
        for (int j = 0; j < 6; j++) {
            if (j == side)
                continue;
            const vec3_t back = {-box[j][0], -box[j][1], -box[j][2]};
            w.Chop(back, -64, eps);
        }
        sum += w.m_NumPoints;
    }
    const double chopNs = (NowNs() - t0) / (rounds * 5.0);

    // 2. Three-way Clip of a box face by random planes.
    t0 = NowNs();
    for (int r = 0; r < rounds; r++) {
        const Winding& w = polys[r & 63];
        const Plane& p = planes[(r * 7) & 63];
        Winding *f, *b;
        w.Clip(p.normal, p.dist, &f, &b, eps);
        sum += (f ? f->m_NumPoints : 0) + (b ? b->m_NumPoints : 0);
        delete f;
        delete b;
    }
    const double clip3Ns = (NowNs() - t0) / rounds;

    // 3. In-place Clip of a copy (the copy is timed too, and reported alone).
    t0 = NowNs();
    for (int r = 0; r < rounds; r++) {
        Winding w(polys[r & 63]);
        sum += w.m_NumPoints;
    }
    const double copyNs = (NowNs() - t0) / rounds;
    t0 = NowNs();
    for (int r = 0; r < rounds; r++) {
        Winding w(polys[r & 63]);
        const Plane& p = planes[(r * 7) & 63];
        sum += w.Clip(p.normal, p.dist, false, eps) ? w.m_NumPoints : 0;
    }
    const double clipInPlaceNs = (NowNs() - t0) / rounds - copyNs;

    // 4. Divide.
    t0 = NowNs();
    for (int r = 0; r < rounds; r++) {
        Winding& w = polys[r & 63];
        const Plane& p = planes[(r * 7) & 63];
        Winding *f, *b;
        w.Divide(p.normal, p.dist, &f, &b, eps);
        sum += (f ? f->m_NumPoints : 0) + (b ? b->m_NumPoints : 0);
        if (f != &w)
            delete f;
        if (b != &w)
            delete b;
    }
    const double divideNs = (NowNs() - t0) / rounds;
    g_sink = sum;

    std::printf("%-8s %-28s %10.1f ns\n", sizeof(vec_t) == 8 ? "double" : "float", "chop (brush face)", chopNs);
    std::printf("%-8s %-28s %10.1f ns\n", sizeof(vec_t) == 8 ? "double" : "float", "clip three-way", clip3Ns);
    std::printf("%-8s %-28s %10.1f ns\n", sizeof(vec_t) == 8 ? "double" : "float", "clip in place", clipInPlaceNs);
    std::printf("%-8s %-28s %10.1f ns\n", sizeof(vec_t) == 8 ? "double" : "float", "divide", divideNs);
    std::printf("%-8s %-28s %10.1f ns\n", sizeof(vec_t) == 8 ? "double" : "float", "copy", copyNs);
    return 0;
}
