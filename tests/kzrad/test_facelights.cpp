// Face lightmaps: where samples are placed (grown across smooth edges, the
// fallback without a position), and the direct light a compiled room gives
// its samples and patches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "testutil.h"
#include "wadgen.h"
#include "worldfixture.h"

using namespace worldtest;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Two floor faces of the one-room world: face 0 for x in [8, 32], face 1 for
// x in [32, 56], y in [0, 32], sharing the edge x = 32. With a bend the
// second face is turned about that edge by `bend` degrees (a corner).
void BuildTwoFloors(float bend, positionmaps_t& maps)
{
    BuildWorld();
    const float c = (float)cos(bend * kDeg), s = (float)sin(bend * kDeg);
    const int p0 = AddPlane(0, 0, 1, 0, PLANE_Z);
    const int p1 = bend == 0 ? p0 : AddPlane(-s, 0, c, -s * 32, PLANE_ANYZ);
    const float sx[3] = {1, 0, 0}, ty[3] = {0, 1, 0}, sslope[3] = {c, 0, s};
    const int ti0 = AddTexinfo(0, 0, sx, ty);
    const int ti1 = bend == 0 ? ti0 : AddTexinfo(0, 0, sslope, ty);
    const int v0 = AddVertex(32, 0, 0), v1 = AddVertex(32, 32, 0);
    const int a0 = AddVertex(8, 0, 0), a1 = AddVertex(8, 32, 0);
    AddSharedFace({a0, a1, v1, v0}, p0, ti0);
    const int b0 = AddVertex(32 + 24 * c, 0, 24 * s), b1 = AddVertex(32 + 24 * c, 32, 24 * s);
    AddSharedFace({v0, v1, b1, b0}, p1, ti1);
    g_dmodels[0].numfaces = 2;
    PrepareTracing();
    const float t50 = (float)cos(50 * kDeg);
    g_rad.smoothing_threshold = g_rad.smoothing_threshold_2 = t50;
    g_smoothvalues.assign(1, t50);
    g_translucenttextures.assign(1, {0, 0, 0});
    g_lightingconeinfo.assign(1, {1, 1});
    PairEdges();
    PrepareFacePositions(maps);
    FindFacePositions(maps, 0);
    FindFacePositions(maps, 1);
}

struct Placed {
    vec3_t point, position;
    int surface = -1;
    bool nudged = false;
    int result = -1;
};

// The sample of face 0 at (s, t) with the usual square of +-16 texels.
Placed Place(const positionmaps_t& maps, vec_t s, vec_t t)
{
    lightinfo_t l;
    InitLightinfo(l, 0);
    const vec_t square[2][2] = {{s - 16, s + 16}, {t - 16, t + 16}};
    Placed p;
    placementscratch_t scratch;
    p.result = SetSampleFromST(maps, scratch, p.point, p.position, &p.surface, &p.nudged, &l, s, t, square);
    return p;
}

TEST(SetSampleFromST, SquareGrowsOntoTheSmoothNeighbourAndNotAroundACorner)
{
    positionmaps_t maps;
    // Inside face 0: its own cell, not nudged.
    BuildTwoFloors(0, maps);
    Placed in = Place(maps, 20, 16);
    EXPECT_EQ(in.result, 3);
    EXPECT_EQ(in.surface, 0);
    EXPECT_FALSE(in.nudged);
    EXPECT_NEAR(in.point[0], 20, 16 / 3.0f);
    EXPECT_NEAR(in.position[2], 0.5f, 1e-3);

    // Beyond face 0's edge on the coplanar neighbour: the neighbour's cell
    // under the sample point wins over face 0's nudged border cells.
    Placed over = Place(maps, 40, 16);
    EXPECT_EQ(over.result, 3);
    EXPECT_EQ(over.surface, 1);
    EXPECT_FALSE(over.nudged);
    EXPECT_NEAR(over.point[0], 40, 16 / 3.0f);
    EXPECT_NEAR(over.point[2], 0, 1e-3);

    // Without the edge pairing the square stays on face 0: its nearest
    // border cell, nudged.
    g_edgeshare.clear();
    Placed alone = Place(maps, 40, 16);
    EXPECT_EQ(alone.result, 3);
    EXPECT_EQ(alone.surface, 0);
    EXPECT_TRUE(alone.nudged);
    EXPECT_LE(alone.point[0], 32.01f);

    // A 90 degree corner is not smoothed: no growth around it either.
    BuildTwoFloors(90, maps);
    Placed corner = Place(maps, 40, 16);
    EXPECT_EQ(corner.surface, 0);
    EXPECT_TRUE(corner.nudged);
    FreePositionMaps(maps);
}

TEST(SetSampleFromST, WithoutAnyPositionTheProjectedPointHalfAUnitInFront)
{
    positionmaps_t maps;
    BuildTwoFloors(0, maps);
    FreePositionMaps(maps);
    PrepareFacePositions(maps);  // empty maps: no position anywhere
    Placed p = Place(maps, 20, 16);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.surface, 0);
    EXPECT_TRUE(p.nudged);
    EXPECT_FLOAT_EQ(p.point[0], 20);
    EXPECT_FLOAT_EQ(p.point[1], 16);
    EXPECT_FLOAT_EQ(p.point[2], 0);
    EXPECT_FLOAT_EQ(p.position[2], 0.5f);
    FreePositionMaps(maps);
}

// The compiled example room with a fast light of style 5 besides its own
// light, run through the lighting stages up to the face lightmaps.
class RoomFacelights : public ::testing::Test {
protected:
    void SetUp() override
    {
        wadgen::WriteWad(dir_.file("vorq.wad"), wadgen::SpecialTextures());
        wadgen::WriteWad(dir_.file("example.wad"), wadgen::ExampleTextures());
        std::string map = kztest::ReadText(std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map");
        map += "{\n\"classname\" \"light\"\n\"origin\" \"384 128 200\"\n\"_light\" \"255 255 255 200\"\n"
               "\"style\" \"5\"\n\"_fast\" \"1\"\n}\n";
        kztest::WriteText(dir_.file("room.map"), map);
        for (const char* tool : {"kzcsg", "kzbsp", "kzvis"}) {
            const kztest::RunResult r = kztest::RunTool(tool, {"room"}, dir_.path());
            ASSERT_EQ(r.exit_code, 0) << tool << ": " << r.output;
        }
    }
    void TearDown() override
    {
        FreeFacelights(facelights_);
        FreePatches();
        FreeTextures();
    }
    void Light(int threads)
    {
        FreeTextures();
        BuildWorld();
        chopscales.clear();
        g_smoothvalues.clear();
        g_translucenttextures.clear();
        g_lightingconeinfo.clear();
        g_rad.notextures = true;
        g_numthreads = threads;
        safe_strncpy(g_Mapname, dir_.file("room").c_str(), sizeof g_Mapname);
        kztest::Capture([&] {
            LoadBSPFile(dir_.file("room.bsp").c_str());
            ParseEntities();
            DeriveSettings(g_rad);
            LoadTextures();
            PrepareTracing();
            BuildOpaqueList();
            MakePatches();
            PlacePatches();
            SortAndLinkPatches();
            PairEdges();
            BuildDiffuseNormals();
            directlights_t lights;
            CreateDirectLights(lights);
            CheckFaceExtents();
            positionmaps_t maps;
            PrepareFacePositions(maps);
            RunThreadsOnIndividual(g_numfaces, false, [&maps](int f) { FindFacePositions(maps, f); });
            PrepareFacelights(facelights_);
            RunItemsWithScratch<facelightscratch_t>(g_numfaces, false, [&](facelightscratch_t& sc, int f) {
                BuildFacelights(maps, lights, facelights_, sc, f);
            });
            MergeFacelightDiscards();
            FreePositionMaps(maps);
            DeleteDirectLights(lights);
        });
    }
    kztest::TempDir dir_;
    facelights_t facelights_;
};

// The styles of a patch's slots and the light of one style (zero when
// absent).
const vec_t* StyleLight(const uint8_t* styles, const vec3_t* light, int style)
{
    static const vec3_t zero = {0, 0, 0};
    for (int k = 0; k < MAXLIGHTMAPS && styles[k] != 255; k++)
        if (styles[k] == style)
            return light[k];
    return zero;
}

TEST_F(RoomFacelights, PatchesGetTheSampleLightOverTheirAreaAndTheFastLightAtTheirOrigin)
{
    Light(4);
    ASSERT_GT(g_num_patches, 20);
    int floorpatches = 0, fastlit = 0;
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& p = g_patches[i];
        EXPECT_EQ(p.direct_styles[0], 0);
        EXPECT_EQ(p.total_styles[0], 0);
        for (int k = 1; k < MAXLIGHTMAPS; k++) {
            if (p.direct_styles[k] == 255) {
                for (int m = k; m < MAXLIGHTMAPS; m++)
                    EXPECT_EQ(p.direct_styles[m], 255);
                break;
            }
            EXPECT_NE(p.direct_styles[k], 0);
        }
        // The fast light reaches the patches only at their origins; the
        // samples never gather it.
        EXPECT_EQ(StyleLight(p.direct_styles, p.direct_light, 5)[0], 0) << i;
        if (StyleLight(p.total_styles, p.total_light, 5)[0] > 0)
            fastlit++;
        EXPECT_EQ(StyleLight(p.total_styles, p.total_light, 0)[0], 0) << i;
        // Texture scale 1: the sample squares tile the face, so a patch
        // collects its own area in samples.
        EXPECT_NEAR(p.samples, p.area / 256, 1e-3 * std::max(1.0f, p.area / 256)) << i;

        // A floor patch's direct light lies within the range of its face's
        // samples.
        const dplane_t* plane = getPlaneFromFaceNumber((unsigned)p.facenum);
        if (plane->normal[2] < 0.99f || std::fabs(plane->dist) > 0.5f)
            continue;
        floorpatches++;
        const facesamples_t& fl = facelights_.faces[(size_t)p.facenum];
        ASSERT_NE(fl.samples[0], nullptr);
        vec_t lo = 1e30f, hi = -1e30f;
        for (int j = 0; j < fl.numsamples; j++) {
            lo = std::min(lo, fl.samples[0][j].light[0]);
            hi = std::max(hi, fl.samples[0][j].light[0]);
        }
        EXPECT_GE(p.direct_light[0][0], lo - 1e-3f) << i;
        EXPECT_LE(p.direct_light[0][0], hi + 1e-3f) << i;
        EXPECT_GT(hi, 1);
    }
    EXPECT_GT(floorpatches, 0);
    EXPECT_GT(fastlit, 0);
    // No face keeps the fast style: its light comes through the patches.
    for (int f = 0; f < g_numfaces; f++)
        for (int k = 0; k < MAXLIGHTMAPS; k++)
            EXPECT_NE(g_dfaces[f].styles[k], 5) << f;

    // The same on one thread, sample for sample and patch for patch.
    std::vector<std::array<float, 3>> before;
    for (int i = 0; i < g_num_patches; i++)
        for (int k = 0; k < MAXLIGHTMAPS; k++)
            before.push_back({g_patches[i].direct_light[k][0], g_patches[i].total_light[k][1], g_patches[i].samples});
    std::vector<float> samples;
    for (int f = 0; f < g_numfaces; f++)
        for (int j = 0; facelights_.faces[(size_t)f].samples[0] && j < facelights_.faces[(size_t)f].numsamples; j++)
            samples.push_back(facelights_.faces[(size_t)f].samples[0][j].light[2]);
    FreeFacelights(facelights_);
    FreePatches();
    Light(1);
    std::vector<std::array<float, 3>> after;
    for (int i = 0; i < g_num_patches; i++)
        for (int k = 0; k < MAXLIGHTMAPS; k++)
            after.push_back({g_patches[i].direct_light[k][0], g_patches[i].total_light[k][1], g_patches[i].samples});
    EXPECT_EQ(before, after);
    std::vector<float> samples1;
    for (int f = 0; f < g_numfaces; f++)
        for (int j = 0; facelights_.faces[(size_t)f].samples[0] && j < facelights_.faces[(size_t)f].numsamples; j++)
            samples1.push_back(facelights_.faces[(size_t)f].samples[0][j].light[2]);
    EXPECT_EQ(samples, samples1);
}

}  // namespace
