// Helpers of the kzcsg tests: a fixture that resets the tool's tables, maps
// built from planes, and access to the faces of brush hulls.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "csg.h"
#include "threads.h"

namespace csgtest {

class CsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzThrowOnExit();
        ResetMessagesForTest();
        ResetCsgForTest();
        g_numthreads = 1;
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        g_verbose = false;
    }
    void TearDown() override
    {
        ResetCsgForTest();
        ResetMessagesForTest();
    }
};

// Parses map text in memory.
inline void ParseMap(const std::string& text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    LoadMapFromMemory(buffer.data(), (int)text.size());
}

// Runs f and returns what it printed; a KzExitError is caught and flagged.
template <typename F>
std::string Capture(F&& f, bool* exited = nullptr)
{
    testing::internal::CaptureStdout();
    bool ex = false;
    try {
        f();
    } catch (const KzExitError&) {
        ex = true;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (exited)
        *exited = ex;
    return out;
}

inline int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

struct PlaneDef {
    double n[3];  // outward normal (need not be unit)
    double p[3];  // a point on the plane
    const char* tex;
};

// One side line whose three points give the outward normal n through p.
inline std::string SideLine(const PlaneDef& s, bool format220 = false)
{
    double a[3];
    if (std::fabs(s.n[0]) < 1e-9 && std::fabs(s.n[1]) < 1e-9) {
        a[0] = 64; a[1] = 0; a[2] = 0;
    } else {
        a[0] = -s.n[1] * 64; a[1] = s.n[0] * 64; a[2] = 0;
    }
    double b[3];
    CrossProduct(s.n, a, b);
    double len = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    for (double& v : b)
        v = v / len * 64;
    char line[512];
    snprintf(line, sizeof(line), "( %.9g %.9g %.9g ) ( %.9g %.9g %.9g ) ( %.9g %.9g %.9g ) %s %s\n",
             s.p[0] + a[0], s.p[1] + a[1], s.p[2] + a[2], s.p[0], s.p[1], s.p[2], s.p[0] + b[0],
             s.p[1] + b[1], s.p[2] + b[2], s.tex, format220 ? "[ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1" : "0 0 0 1 1");
    return line;
}

inline std::string BrushText(const std::vector<PlaneDef>& sides, bool format220 = false)
{
    std::string s = "{\n";
    for (const PlaneDef& p : sides)
        s += SideLine(p, format220);
    return s + "}\n";
}

inline std::string BoxText(double x0, double y0, double z0, double x1, double y1, double z1,
                           const char* tex = "WALL", bool format220 = false)
{
    return BrushText({{{1, 0, 0}, {x1, 0, 0}, tex},
                      {{-1, 0, 0}, {x0, 0, 0}, tex},
                      {{0, 1, 0}, {0, y1, 0}, tex},
                      {{0, -1, 0}, {0, y0, 0}, tex},
                      {{0, 0, 1}, {0, 0, z1}, tex},
                      {{0, 0, -1}, {0, 0, z0}, tex}},
                     format220);
}

inline std::string World(const std::string& body, const std::string& keys = "")
{
    return "{\n\"classname\" \"worldspawn\"\n" + keys + body + "}\n";
}

inline int FaceCount(const brushhull_t& h)
{
    int n = 0;
    for (const bface_t* f = h.faces; f; f = f->next)
        n++;
    return n;
}

// The face of a hull on a plane with normal n (unit), or null.
inline const bface_t* FaceWithNormal(const brushhull_t& h, double nx, double ny, double nz)
{
    for (const bface_t* f = h.faces; f; f = f->next) {
        const double* n = f->plane->normal;
        if (std::fabs(n[0] - nx) < 1e-6 && std::fabs(n[1] - ny) < 1e-6 && std::fabs(n[2] - nz) < 1e-6)
            return f;
    }
    return nullptr;
}

}  // namespace csgtest
