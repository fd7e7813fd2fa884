// Helpers of the kzvis tests: a level of box cells joined by rectangular
// windows, its portal file text, and running the passes in-process.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bspfile.h"
#include "messages.h"
#include "threads.h"
#include "vis.h"
#include "visrle.h"

namespace vistest {

constexpr float kCell = 64;

// A window between two cells: an axis-aligned rectangle on the plane
// x = pos (axis 0) or y = pos (axis 1), leaf a on the low side.
struct Window {
    int a, b;
    int axis;
    float pos;
    float u0, u1;  // along the other horizontal axis
    float z0, z1;
};

// Portal file text for the windows: one portal leaf per cell, each
// covering `leafcount` visible leaves (or the counts given).
inline std::string PortalText(int cells, const std::vector<Window>& windows, std::vector<int> counts = {})
{
    if (counts.empty())
        counts.assign((size_t)cells, 1);
    std::ostringstream s;
    s << cells << "\n" << windows.size() << "\n";
    for (int c : counts)
        s << c << "\n";
    for (const Window& w : windows) {
        // Points run so that the plane from the first three faces leaf a.
        float p[4][3];
        if (w.axis == 0) {
            float q[4][3] = {{w.pos, w.u0, w.z0}, {w.pos, w.u1, w.z0}, {w.pos, w.u1, w.z1}, {w.pos, w.u0, w.z1}};
            memcpy(p, q, sizeof p);
        } else {
            float q[4][3] = {{w.u0, w.pos, w.z0}, {w.u0, w.pos, w.z1}, {w.u1, w.pos, w.z1}, {w.u1, w.pos, w.z0}};
            memcpy(p, q, sizeof p);
        }
        s << "4 " << w.a << " " << w.b << " ";
        for (auto& pt : p)
            s << "(" << pt[0] << " " << pt[1] << " " << pt[2] << ") ";
        s << "\n";
    }
    return s.str();
}

// An empty level whose world model covers `visleafs` leaves after leaf 0.
inline void SetLevel(int visleafs)
{
    g_nummodels = 1;
    memset(&g_dmodels[0], 0, sizeof g_dmodels[0]);
    g_dmodels[0].visleafs = visleafs;
    g_numleafs = visleafs + 1;
    for (int i = 0; i < g_numleafs; i++) {
        memset(&g_dleafs[i], 0, sizeof g_dleafs[i]);
        g_dleafs[i].visofs = -1;
    }
    g_numnodes = 0;
    g_numplanes = 0;
    g_visdatasize = 0;
    g_overview_count = 0;
}

enum Mode { kFast, kNormal, kFull };

// Reads the portal text and runs the passes and the rows; returns what was
// printed.
inline std::string RunVis(const std::string& text, Mode mode, int threads = 1, unsigned int maxdistance = 0)
{
    KzThrowOnExit();
    g_numthreads = threads;
    g_fastvis = mode == kFast;
    g_fullvis = mode == kFull;
    g_maxdistance = maxdistance;
    std::string copy = text;
    testing::internal::CaptureStdout();
    LoadPortalText(copy.data(), (int)copy.size());
    RunBasePortalVis(false);
    if (g_fastvis) {
        FastVisFinish();
    } else {
        RunLeafFlow(false);
    }
    BuildAllRows();
    if (maxdistance) {
        ResetRows();
        RunThreadsOn((int)g_portalleafs, false, MaxDistVis);
        BuildAllRows();
    }
    g_visdatasize = (int)(vismap_p - g_dvisdata);
    return testing::internal::GetCapturedStdout();
}

// The visible leaves (0-based) in the row of visible leaf v.
inline std::vector<bool> Row(int v)
{
    std::vector<bool> out((size_t)g_dmodels[0].visleafs);
    uint8_t row[MAX_ROW_BYTES] = {};
    int ofs = g_dleafs[v + 1].visofs;
    if (ofs < 0)
        return out;
    DecompressVis(g_dvisdata + ofs, row, sizeof row);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = row[i >> 3] & (1 << (i & 7));
    return out;
}

inline int RowCount(int v)
{
    int n = 0;
    for (bool b : Row(v))
        n += b;
    return n;
}

// The whole output of a run: the lump and every leaf's offset.
inline std::vector<uint8_t> Output()
{
    std::vector<uint8_t> out(g_dvisdata, g_dvisdata + g_visdatasize);
    for (int i = 0; i < g_numleafs; i++) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&g_dleafs[i].visofs);
        out.insert(out.end(), p, p + 4);
    }
    return out;
}

// A grid of nx by ny cells (cell (i, j) is leaf j * nx + i, spanning
// [64i, 64i+64] x [64j, 64j+64] x [0, 64]) with random windows between
// neighbours.
struct Grid {
    int nx, ny;
    std::vector<Window> windows;
    int Cell(int i, int j) const { return j * nx + i; }
};

inline Grid RandomGrid(int nx, int ny, unsigned seed, double chance = 0.7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    Grid g{nx, ny, {}};
    auto span = [&](float& lo, float& hi) {
        float size = 8 + std::floor(unit(rng) * 48);
        lo = std::floor(unit(rng) * (kCell - size));
        hi = lo + size;
    };
    for (int j = 0; j < ny; j++) {
        for (int i = 0; i < nx; i++) {
            for (int axis = 0; axis < 2; axis++) {
                int ni = i + (axis == 0), nj = j + (axis == 1);
                if (ni >= nx || nj >= ny || unit(rng) > chance)
                    continue;
                Window w{g.Cell(i, j), g.Cell(ni, nj), axis, axis == 0 ? kCell * ni : kCell * nj, 0, 0, 0, 0};
                float base = axis == 0 ? kCell * j : kCell * i;
                span(w.u0, w.u1);
                w.u0 += base;
                w.u1 += base;
                span(w.z0, w.z1);
                g.windows.push_back(w);
            }
        }
    }
    return g;
}

}  // namespace vistest
