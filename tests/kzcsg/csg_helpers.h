// Helpers of the CSG and brush-union tests: box brushes as map text, a run
// of the brush stages on a map held in memory, and a reader of the face
// files.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "csg.h"
#include "testutil.h"
#include "texture_helpers.h"
#include "threads.h"

namespace csgtest {

// A box brush in the old side format, every side textured `tex` (or the
// six given textures: -x, -y, -z, +z, +y, +x).
inline std::string Box(double x0, double y0, double z0, double x1, double y1, double z1,
                       const std::vector<std::string>& tex)
{
    auto t = [&](int i) { return tex.size() == 6 ? tex[i] : tex[0]; };
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "{\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "}\n",
             x0, y0, z0, x0, y0 + 1, z0, x0, y0, z0 + 1, t(0).c_str(),  // -x
             x0, y0, z0, x0, y0, z0 + 1, x0 + 1, y0, z0, t(1).c_str(),  // -y
             x0, y0, z0, x0 + 1, y0, z0, x0, y0 + 1, z0, t(2).c_str(),  // -z
             x1, y1, z1, x1, y1 + 1, z1, x1 + 1, y1, z1, t(3).c_str(),  // +z
             x1, y1, z1, x1 + 1, y1, z1, x1, y1, z1 + 1, t(4).c_str(),  // +y
             x1, y1, z1, x1, y1, z1 + 1, x1, y1 + 1, z1, t(5).c_str()); // +x
    return buf;
}
inline std::string Box(double x0, double y0, double z0, double x1, double y1, double z1, const char* tex = "STONE")
{
    return Box(x0, y0, z0, x1, y1, z1, std::vector<std::string>{tex});
}

// One record of a face file.
struct FaceRecord {
    int detail = 0, planenum = 0, texinfo = 0, contents = 0;
    std::vector<std::array<double, 3>> points;
    bool separator = false;  // the end-of-entity line
    double mins[3] = {1e30, 1e30, 1e30}, maxs[3] = {-1e30, -1e30, -1e30};
    const double* normal() const { return g_mapplanes[planenum].normal; }
};

// Parses a face file; fails the test on a malformed line.
inline std::vector<FaceRecord> ParseFaceFile(const std::string& text)
{
    std::vector<FaceRecord> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        FaceRecord r;
        unsigned n = 0;
        if (line == "-1 -1 -1 -1 -1") {
            r.separator = true;
            out.push_back(r);
            continue;
        }
        if (sscanf(line.c_str(), "%i %i %i %i %u", &r.detail, &r.planenum, &r.texinfo, &r.contents, &n) != 5) {
            ADD_FAILURE() << "bad header line: " << line;
            return out;
        }
        for (unsigned i = 0; i < n; i++) {
            std::getline(in, line);
            std::array<double, 3> p;
            if (sscanf(line.c_str(), "%lf %lf %lf", &p[0], &p[1], &p[2]) != 3) {
                ADD_FAILURE() << "bad point line: " << line;
                return out;
            }
            for (int k = 0; k < 3; k++) {
                r.mins[k] = std::min(r.mins[k], p[k]);
                r.maxs[k] = std::max(r.maxs[k], p[k]);
            }
            r.points.push_back(p);
        }
        std::getline(in, line);
        EXPECT_EQ(line, "") << "a record ends with an empty line";
        out.push_back(r);
    }
    return out;
}

// Runs the brush stages on a map held in memory and the CSG of every entity
// into files in `dir`; returns the captured output.
class CsgRun {
public:
    explicit CsgRun(const kztest::TempDir& dir) : m_dir(dir) {}

    // Parses the map and creates the brushes. False (with the output kept)
    // when the run ended.
    bool Load(const std::string& map)
    {
        KzThrowOnExit();
        ResetCsgForTest();
        ResetTextureState();
        ClearEntities();
        safe_snprintf(g_Mapname, sizeof(g_Mapname), "%s/map", m_dir.path().c_str());
        std::vector<char> buf(map.begin(), map.end());
        buf.push_back('\0');
        testing::internal::CaptureStdout();
        try {
            LoadMapFromMemory(buf.data(), (int)map.size());
            CreateAllBrushes();
            CheckFatal();
        } catch (const KzExitError&) {
            output += testing::internal::GetCapturedStdout();
            return false;
        }
        output += testing::internal::GetCapturedStdout();
        return true;
    }

    // The CSG stage of every entity. False when the run ended.
    bool Csg(int threads = 2)
    {
        g_numthreads = threads;
        for (int h = 0; h < NUM_HULLS; h++) {
            out[h] = fopen(Path("p", h).c_str(), "w");
            out_detailbrush[h] = fopen(Path("b", h).c_str(), "w");
            out_view[h] = g_viewsurface ? fopen(Path("v", h).c_str(), "w") : nullptr;
        }
        bool ok = true;
        testing::internal::CaptureStdout();
        try {
            for (int e = 0; e < g_numentities; e++)
                CSGEntity(e);
        } catch (const KzExitError&) {
            ok = false;
        }
        output += testing::internal::GetCapturedStdout();
        for (int h = 0; h < NUM_HULLS; h++) {
            for (FILE** f : {&out[h], &out_detailbrush[h], &out_view[h]})
                if (*f) {
                    fclose(*f);
                    *f = nullptr;
                }
        }
        g_numthreads = -1;
        return ok;
    }

    std::string Path(const char* kind, int hull) const { return m_dir.file(std::string(kind) + std::to_string(hull)); }
    std::string FaceText(int hull) const { return kztest::ReadText(Path("p", hull)); }
    std::string DetailText(int hull) const { return kztest::ReadText(Path("b", hull)); }
    std::vector<FaceRecord> Faces(int hull) const { return ParseFaceFile(FaceText(hull)); }

    std::string output;

private:
    const kztest::TempDir& m_dir;
};

inline std::string World(const std::string& brushes, const std::string& keys = "")
{
    return "{\n\"classname\" \"worldspawn\"\n" + keys + brushes + "}\n";
}

}  // namespace csgtest
