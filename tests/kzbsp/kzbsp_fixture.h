// Helpers for kzbsp tests: a level with planes, texture projections and
// named textures in memory, face-file text, and running code that is
// expected to end the run.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bsp.h"
#include "bspfile.h"
#include "messages.h"
#include "options.h"
#include "runcapture.h"
#include "testutil.h"

namespace bsptest {

using kztest::ExpectExit;
// Output of fn, which must not end the run.
inline std::string Captured(const std::function<void()>& fn)
{
    return kztest::Capture(fn);
}

// Base fixture: default settings, empty tables, a few planes and textures.
class BspTest : public testing::Test {
protected:
    void SetUp() override
    {
        KzThrowOnExit();
        ResetMessagesForTest();
        ResetBSPSettings();
        ResetReaders();
        std::snprintf(g_Program, sizeof g_Program, "kzbsp");
        g_log = false;
        g_verbose = false;
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        g_info = true;
        g_chart = false;
        g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
        g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;
        if (!g_dtexdata || !g_dlightdata)
            dtexdata_init();
        g_nummodels = g_numleafs = g_numplanes = g_numvertexes = g_numnodes = 0;
        g_numtexinfo = g_numfaces = g_numclipnodes = g_numedges = g_nummarksurfaces = 0;
        g_numsurfedges = g_texdatasize = g_entdatasize = 0;
        for (int h = 0; h < NUM_HULLS; h++) {
            polyfiles[h] = brushfiles[h] = nullptr;
            g_polyfilenames[h][0] = g_brushfilenames[h][0] = '\0';
        }
        DefaultHullSizes();
    }
    void TearDown() override
    {
        ResetReaders();
        for (FILE* f : opened)
            fclose(f);
        opened.clear();
        for (int h = 0; h < NUM_HULLS; h++)
            polyfiles[h] = brushfiles[h] = nullptr;
    }

    // Adds the plane pair through normal·p = dist (the even plane faces the
    // positive side of its main axis); returns the number of the given
    // orientation.
    int AddPlane(double nx, double ny, double nz, double dist)
    {
        double n[3] = {nx, ny, nz};
        double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double& v : n)
            v /= len;
        dist /= len;
        int axis = 0;
        for (int i = 1; i < 3; i++)
            if (std::fabs(n[i]) > std::fabs(n[axis]))
                axis = i;
        bool axial = std::fabs(n[axis]) > 0.9999;
        bool flip = n[axis] < 0;
        int base = g_numplanes;
        plane_t& even = g_mapplanes[base];
        plane_t& odd = g_mapplanes[base + 1];
        even = plane_t{};
        odd = plane_t{};
        for (int i = 0; i < 3; i++) {
            even.normal[i] = flip ? -n[i] : n[i];
            odd.normal[i] = -even.normal[i];
            even.origin[i] = odd.origin[i] = n[i] * dist;
        }
        even.dist = flip ? -dist : dist;
        odd.dist = -even.dist;
        even.type = odd.type = axial ? axis : axis + 3;
        g_numplanes += 2;
        for (int p = base; p < base + 2; p++) {
            for (int i = 0; i < 3; i++)
                g_dplanes[p].normal[i] = (float)g_mapplanes[p].normal[i];
            g_dplanes[p].dist = (float)g_mapplanes[p].dist;
            g_dplanes[p].type = g_mapplanes[p].type;
        }
        return flip ? base + 1 : base;
    }

    // Texture lump of records without pixels, one texture projection per
    // texture (s along x, t along y, one texel per unit); returns the
    // projection numbers in order.
    std::vector<int> SetTextures(const std::vector<std::string>& names)
    {
        const int n = (int)names.size();
        int32_t count = n;
        ReserveTexData(4 + (4 + (int64_t)sizeof(miptex_t)) * n);
        std::memcpy(g_dtexdata, &count, 4);
        int pos = 4 + 4 * n;
        std::vector<int> out;
        for (int i = 0; i < n; i++) {
            int32_t ofs = pos;
            std::memcpy(g_dtexdata + 4 + 4 * i, &ofs, 4);
            miptex_t mt = {};
            std::strncpy(mt.name, names[i].c_str(), 15);
            std::memcpy(g_dtexdata + pos, &mt, sizeof mt);
            pos += sizeof mt;
            bsptexinfo_t& ti = g_texinfo[i];
            ti = bsptexinfo_t{};
            ti.vecs[0][0] = 1;
            ti.vecs[1][1] = 1;
            ti.miptex = i;
            out.push_back(i);
        }
        g_texdatasize = pos;
        g_numtexinfo = n;
        return out;
    }

    // A file holding text, opened for reading (closed at tear-down).
    FILE* TextFile(const std::string& name, const std::string& text)
    {
        std::string path = dir.file(name);
        kztest::WriteText(path, text);
        FILE* f = fopen(path.c_str(), "r");
        EXPECT_NE(f, nullptr);
        opened.push_back(f);
        return f;
    }

public:
    kztest::TempDir dir;
    std::vector<FILE*> opened;
};

// Text of one face record of a face file.
inline std::string FaceRecord(int detail, int plane, int texinfo, int contents,
                              const std::vector<std::array<double, 3>>& pts)
{
    char line[256];
    std::snprintf(line, sizeof line, "%i %i %i %i %u\n", detail, plane, texinfo, contents, (unsigned)pts.size());
    std::string out = line;
    for (const auto& p : pts) {
        std::snprintf(line, sizeof line, "%5.8f %5.8f %5.8f\n", p[0], p[1], p[2]);
        out += line;
    }
    return out + "\n";
}

inline const char* kEndModel = "-1 -1 -1 -1 -1\n";

// Face with the given points (fills the record directly).
inline face_t* MakeFace(int planenum, int texinfo, const std::vector<std::array<double, 3>>& pts,
                        int contents = CONTENTS_EMPTY, int detail = 0)
{
    face_t* f = AllocFace();
    f->planenum = planenum;
    f->texinfo_index = texinfo;
    f->contents = contents;
    f->detaillevel = detail;
    f->numpoints = (int)pts.size();
    for (size_t i = 0; i < pts.size(); i++)
        for (int j = 0; j < 3; j++)
            f->pts[i][j] = pts[i][j];
    return f;
}

inline void FreeFaceList(face_t* f)
{
    while (f) {
        face_t* next = f->next;
        FreeFace(f);
        f = next;
    }
}

}  // namespace bsptest
