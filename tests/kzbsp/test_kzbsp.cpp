// The kzbsp program run on small hand-made inputs: a solid cube in the void,
// written as kzcsg writes its side files.
#include <unistd.h>

#include "kzbsp_fixture.h"
#include "winding.h"

using namespace bsptest;

namespace {

struct ModelSpec {
    bool cube = true;  // the room of RoomFaces, else no faces
    std::vector<int> hulls_present = {0, 1, 2, 3};
};

class DriverTest : public BspTest {
public:
    void SetUp() override
    {
        BspTest::SetUp();
        ASSERT_TRUE(kztest::FileExists(kztest::ToolPath("kzbsp"))) << "build the kzbsp program first";
        SetTextures({"wall"});
    }

    int FindOrAddPlane(const double n[3], double dist)
    {
        for (int i = 0; i < g_numplanes; i++) {
            const plane_t& p = g_mapplanes[i];
            if (std::fabs(p.normal[0] - n[0]) < 1e-9 && std::fabs(p.normal[1] - n[1]) < 1e-9 &&
                std::fabs(p.normal[2] - n[2]) < 1e-9 && std::fabs(p.dist - dist) < 1e-9)
                return i;
        }
        return AddPlane(n[0], n[1], n[2], dist);
    }

    // The two records of every side of a box: facing out of it (a solid
    // block in empty space) or into it (a room in solid).
    std::string BoxFaces(const double mins[3], const double maxs[3], bool inward)
    {
        std::string out;
        for (int a = 0; a < 3; a++) {
            for (int s : {1, -1}) {
                double n[3] = {0, 0, 0};
                n[a] = inward ? -s : s;
                double dist = s > 0 ? maxs[a] : -mins[a];
                if (inward)
                    dist = -dist;
                Winding w(n, dist);
                for (int b = 0; b < 3; b++) {
                    for (int t : {1, -1}) {
                        if (b == a)
                            continue;
                        double n2[3] = {0, 0, 0};
                        n2[b] = -t;
                        double d2 = t > 0 ? -maxs[b] : mins[b];
                        w.Clip(n2, d2, false, 0.01);
                    }
                }
                std::vector<std::array<double, 3>> pts, rev;
                for (uint32_t i = 0; i < w.m_NumPoints; i++)
                    pts.push_back({w.m_Points[i][0], w.m_Points[i][1], w.m_Points[i][2]});
                rev.assign(pts.rbegin(), pts.rend());
                int plane = FindOrAddPlane(n, dist);
                out += FaceRecord(0, plane, 0, CONTENTS_EMPTY, pts);
                out += FaceRecord(0, plane ^ 1, 0, CONTENTS_SOLID, rev);
            }
        }
        return out;
    }

    // A 128-unit room inside walls 16 units thick, centred at the origin, as
    // hull h sees it: the walls grow by the hull box.
    std::string RoomFaces(int h)
    {
        double imins[3], imaxs[3], omins[3], omaxs[3];
        for (int i = 0; i < 3; i++) {
            imins[i] = -64 + g_hull_size[h][1][i];
            imaxs[i] = 64 + g_hull_size[h][0][i];
            omins[i] = -80 + g_hull_size[h][0][i];
            omaxs[i] = 80 + g_hull_size[h][1][i];
        }
        return BoxFaces(omins, omaxs, false) + BoxFaces(imins, imaxs, true);
    }

    // Writes m.p0..p3, m.b0..b3, m.hsz, m.pln and m.bsp for the models.
    void WriteInputs(const std::vector<ModelSpec>& models, const std::string& entities)
    {
        g_numplanes = 0;
        SetTextures({"wall"});
        std::string faces[NUM_HULLS], brushes[NUM_HULLS];
        for (const ModelSpec& m : models) {
            for (int h : m.hulls_present) {
                if (m.cube)
                    faces[h] += RoomFaces(h);
                faces[h] += kEndModel;
                brushes[h] += "-1\n";
            }
        }
        for (int h = 0; h < NUM_HULLS; h++) {
            kztest::WriteText(dir.file("m.p" + std::to_string(h)), faces[h]);
            kztest::WriteText(dir.file("m.b" + std::to_string(h)), brushes[h]);
        }
        std::string hsz;
        for (int h = 0; h < NUM_HULLS; h++) {
            char line[128];
            std::snprintf(line, sizeof line, "%g %g %g %g %g %g\n", g_hull_size[h][0][0], g_hull_size[h][0][1],
                          g_hull_size[h][0][2], g_hull_size[h][1][0], g_hull_size[h][1][1], g_hull_size[h][1][2]);
            hsz += line;
        }
        kztest::WriteText(dir.file("m.hsz"), hsz);
        std::vector<uint8_t> pln(sizeof(plane_t) * g_numplanes);
        std::memcpy(pln.data(), g_mapplanes, pln.size());
        kztest::WriteBytes(dir.file("m.pln"), pln);

        std::snprintf(g_dentdata, sizeof g_dentdata, "%s", entities.c_str());
        g_entdatasize = (int)entities.size() + 1;
        WriteBSPFile(dir.file("m.bsp").c_str());
    }

    kztest::RunResult Run(std::vector<std::string> args)
    {
        args.push_back("m");
        return kztest::RunTool("kzbsp", args, dir.path());
    }

    void Load() { LoadBSPFile(dir.file("m.bsp").c_str()); }
};

const char* kWorld =
    "{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 8\"\n}\n";

TEST_F(DriverTest, RoomCompilesIntoTreesAndRemovesTheSideFiles)
{
    WriteInputs({ModelSpec{}}, kWorld);
    kztest::WriteText(dir.file("m.prt"), "old");
    kztest::RunResult r = Run({});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
    Load();
    ASSERT_EQ(g_nummodels, 1);
    const dmodel_t& m = g_dmodels[0];
    EXPECT_EQ(m.numfaces, 6);
    EXPECT_EQ(g_numfaces, 6);
    EXPECT_EQ(g_numvertexes, 8);
    EXPECT_EQ(g_numedges, 13);  // twelve, after the unused edge 0
    for (int i = 0; i < 3; i++) {
        EXPECT_FLOAT_EQ(m.mins[i], -80);
        EXPECT_FLOAT_EQ(m.maxs[i], 80);
    }
    EXPECT_EQ(m.headnode[0], 0);
    for (int h = 1; h < NUM_HULLS; h++)
        EXPECT_GE(m.headnode[h], 0) << h;
    EXPECT_EQ(m.visleafs, g_numleafs - 1);
    EXPECT_TRUE(kztest::FileExists(dir.file("m.prt")));  // a new one: no leak
    for (int f = 0; f < g_numfaces; f++) {
        EXPECT_EQ(g_dfaces[f].numedges, 4);
        EXPECT_EQ(g_dfaces[f].texinfo, 0);
    }
    EXPECT_NE(kztest::ReadText(dir.file("m.prt")), "old");
    for (const char* ext : {".p0", ".p1", ".p2", ".p3", ".b0", ".b1", ".b2", ".b3", ".hsz", ".pln", ".pts", ".lin"})
        EXPECT_FALSE(kztest::FileExists(dir.file(std::string("m") + ext))) << ext;
    EXPECT_TRUE(kztest::FileExists(dir.file("m.ext")));
}

TEST_F(DriverTest, MissingPlaneAndHullSizeFilesFallBack)
{
    WriteInputs({ModelSpec{}}, kWorld);
    unlink(dir.file("m.pln").c_str());
    unlink(dir.file("m.hsz").c_str());
    kztest::RunResult r = Run({"-nolog"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Warning: Couldn't open m.pln"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Warning: Couldn't open m.hsz"), std::string::npos) << r.output;
    Load();
    EXPECT_EQ(g_numfaces, 6);
}

TEST_F(DriverTest, NoClipAndNoHull2LeaveEmptyHeadNodes)
{
    WriteInputs({ModelSpec{}}, kWorld);
    kztest::RunResult r = Run({"-nolog", "-noclip"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    Load();
    EXPECT_EQ(g_numclipnodes, 0);
    for (int h = 1; h < NUM_HULLS; h++)
        EXPECT_EQ(g_dmodels[0].headnode[h], -1);

    // Hull 2 is not read at all: its files may hold anything.
    WriteInputs({ModelSpec{}}, kWorld);
    kztest::WriteText(dir.file("m.p2"), "not a face file\n");
    kztest::WriteText(dir.file("m.b2"), "");
    r = Run({"-nolog", "-nohull2"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    Load();
    EXPECT_EQ(g_dmodels[0].headnode[2], -1);
    EXPECT_GE(g_dmodels[0].headnode[1], 0);
    EXPECT_GE(g_dmodels[0].headnode[3], 0);
}

TEST_F(DriverTest, ModelsWithoutVisibleFacesAreWarnedAbout)
{
    ModelSpec empty;
    empty.cube = false;
    WriteInputs({ModelSpec{}, empty, empty},
                std::string(kWorld) +
                    "{\n\"classname\" \"func_wall\"\n\"model\" \"*1\"\n\"targetname\" \"door\"\n}\n"
                    "{\n\"classname\" \"func_illusionary\"\n\"model\" \"*2\"\n\"vorq_minsmaxs\" \"1 2 3 4 5 6\"\n}\n");
    kztest::RunResult r = Run({"-nolog"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Warning: Empty solid entity: model 1 (entity: classname \"func_wall\", origin \"\", "
                            "targetname \"door\")"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Warning: No visible brushes in solid entity: model 2 (entity: classname "
                            "\"func_illusionary\", origin \"\", targetname \"\", range (1,2,3) - (4,5,6))"),
              std::string::npos)
        << r.output;
    Load();
    ASSERT_EQ(g_nummodels, 3);
    EXPECT_FLOAT_EQ(g_dmodels[1].mins[0], 0);
    EXPECT_FLOAT_EQ(g_dmodels[1].maxs[0], 0);
    EXPECT_FLOAT_EQ(g_dmodels[2].mins[2], 3);
    EXPECT_FLOAT_EQ(g_dmodels[2].maxs[2], 6);
    // A model of one leaf becomes a node on plane 0 with two empty leaves.
    const bspnode_t& n = g_dnodes[g_dmodels[1].headnode[0]];
    // Map plane 0 is the first plane of the inputs: x = 64.
    EXPECT_FLOAT_EQ(g_dplanes[n.planenum].normal[0], 1);
    EXPECT_FLOAT_EQ(g_dplanes[n.planenum].dist, 64);
    EXPECT_EQ(n.numfaces, 0);
    ASSERT_LT(n.children[0], 0);
    EXPECT_EQ(g_dleafs[-n.children[0] - 1].contents, CONTENTS_EMPTY);
    EXPECT_EQ(g_dmodels[1].visleafs, 2);
    EXPECT_EQ(g_dmodels[1].numfaces, 0);
}

TEST_F(DriverTest, BadInputEndsTheRunAndLeavesTheLevelFileAlone)
{
    struct Case {
        const char* what;
        std::function<void(DriverTest*)> spoil;
        const char* message;
    } cases[] = {
        {"a clip hull with fewer models",
         [](DriverTest* t) {
             ModelSpec short_model;
             short_model.hulls_present = {0, 2, 3};
             ModelSpec w;
             t->WriteInputs({w, short_model}, kWorld);
         },
         "m.p1 holds fewer models than m.p0 (no model 1)"},
        {"a face file that ends inside a face",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             std::string text = kztest::ReadText(t->dir.file("m.p0"));
             // The first header and two of its four point lines.
             size_t cut = 0;
             for (int i = 0; i < 3; i++)
                 cut = text.find('\n', cut) + 1;
             kztest::WriteText(t->dir.file("m.p0"), text.substr(0, cut));
         },
         "fscanf of points failed at line"},
        {"a detail-brush file with no model left",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             kztest::WriteText(t->dir.file("m.b1"), "");
         },
         "ReadBrushes: no more models"},
        {"a missing detail-brush file",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             unlink(t->dir.file("m.b3").c_str());
         },
         "Can't open m.b3"},
        {"a plane file of another map",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             kztest::WriteBytes(t->dir.file("m.pln"), std::vector<uint8_t>(64 * 3));
         },
         "Invalid plane data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_numplanes = 0;
        SetTextures({"wall"});
        c.spoil(this);
        for (const char* ext : {".prt", ".pts", ".lin", ".ext"})
            kztest::WriteText(dir.file(std::string("m") + ext), "old");
        std::vector<uint8_t> before = kztest::ReadBytes(dir.file("m.bsp"));
        kztest::RunResult r = Run({});
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(kztest::ReadBytes(dir.file("m.bsp")), before);
        // Files of an earlier run are gone even though this one failed (the
        // world's portal file may be new).
        for (const char* ext : {".prt", ".pts", ".lin", ".ext"}) {
            std::string path = dir.file(std::string("m") + ext);
            EXPECT_FALSE(kztest::FileExists(path) && kztest::ReadText(path) == "old") << ext;
        }
        // The failure is recorded, so later stages refuse to run.
        EXPECT_TRUE(kztest::FileExists(dir.file("m.err")));
        unlink(dir.file("m.err").c_str());
    }
}

TEST_F(DriverTest, AnErrorFileOfAnEarlierStageStopsTheRun)
{
    WriteInputs({ModelSpec{}}, kWorld);
    kztest::WriteText(dir.file("m.err"), "kzcsg: failed\n");
    std::vector<uint8_t> before = kztest::ReadBytes(dir.file("m.bsp"));
    kztest::RunResult r = Run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find(">> There was a problem compiling the map."), std::string::npos) << r.output;
    EXPECT_EQ(kztest::ReadBytes(dir.file("m.bsp")), before);
    EXPECT_TRUE(kztest::FileExists(dir.file("m.p0")));
}

}  // namespace
