// Position maps of faces in the one-room test world, and the extents check
// that runs before them.
#include <gtest/gtest.h>

#include <cmath>

#include "worldfixture.h"

using namespace worldtest;

namespace {

// A floor face at z = 0 for x in [8, 56], y in [-24, 24] with the given
// texture axes and flags; returns its number.
int AddFloor(const float s[3], const float t[3], int flags = 0)
{
    static int plane = -1;
    if (g_numplanes == 0 || plane < 0 || plane >= g_numplanes || g_dplanes[plane].normal[2] != 1 ||
        g_dplanes[plane].dist != 0)
        plane = AddPlane(0, 0, 1, 0, PLANE_Z);
    const int f = AddFace({{{8, -24, 0}}, {{8, 24, 0}}, {{56, 24, 0}}, {{56, -24, 0}}}, plane, 0,
                          AddTexinfo(0, flags, s, t));
    VectorClear(g_face_offset[f]);
    const float c[3] = {32, 0, 0};
    VectorCopy(c, g_face_centroids[f]);
    return f;
}

void Prepare(positionmaps_t& maps)
{
    PrepareTracing();
    g_smoothvalues.assign(1, 0.64f);
    g_translucenttextures.assign(1, {0, 0, 0});
    g_lightingconeinfo.assign(1, {1, 1});
    PairEdges();
    PrepareFacePositions(maps);
}

const float kX[3] = {1, 0, 0}, kY[3] = {0, 1, 0};

TEST(PositionMaps, CellsHoldPositionsInFrontOfTheFace)
{
    BuildWorld();
    const int f = AddFloor(kX, kY);
    positionmaps_t maps;
    Prepare(maps);
    FindFacePositions(maps, f);
    const positionmap_t& map = maps.faces[f];
    ASSERT_TRUE(map.valid);
    EXPECT_EQ(map.grid_w, 11);  // cells 1..11 of 16/3 texels over s = 8..56
    EXPECT_EQ(map.grid_h, 11);  // -5..5 over t = -24..24
    int valid = 0, centred = 0;
    for (const position_t& c : map.grid) {
        if (!c.valid)
            continue;
        valid++;
        centred += !c.nudged;
        EXPECT_NEAR(c.pos[2], 0.5f, 1e-4);
        EXPECT_GE(c.pos[0], 8 - 0.01f);
        EXPECT_LE(c.pos[0], 56 + 0.01f);
    }
    EXPECT_GT(centred, 80);
    // The bounds fall on cell edges, so the outer ring of cells only
    // touches the face's edge line and stays empty.
    EXPECT_EQ(valid, 81);

    vec3_t pos;
    vec_t s, t, dist;
    bool nudged = true;
    ASSERT_TRUE(FindNearestPosition(maps, f, nullptr, 32, 0, pos, &s, &t, &dist, &nudged));
    EXPECT_FALSE(nudged);
    EXPECT_EQ(dist, 0);
    EXPECT_NEAR(pos[0], 32, 16 / 3.0f);
    EXPECT_NEAR(pos[1], 0, 16 / 3.0f);

    // Off the face: the cells under the fragment's bounds, reported nudged.
    Winding frag(4);
    const float pts[4][3] = {{50, -4, 0}, {50, 4, 0}, {70, 4, 0}, {70, -4, 0}};
    for (int k = 0; k < 4; k++)
        VectorCopy(pts[k], frag.m_Points[k]);
    nudged = false;
    ASSERT_TRUE(FindNearestPosition(maps, f, &frag, 66, 0, pos, &s, &t, &dist, &nudged));
    EXPECT_TRUE(nudged);
    EXPECT_GT(dist, 9);
    EXPECT_LE(pos[0], 56);
    for (int k = 0; k < 4; k++)
        frag.m_Points[k][0] += 100;
    EXPECT_FALSE(FindNearestPosition(maps, f, &frag, 166, 0, pos, &s, &t, &dist, &nudged));
    FreePositionMaps(maps);
    EXPECT_TRUE(maps.faces.empty());
}

TEST(PositionMaps, FacesWithoutAUsableProjectionHaveNone)
{
    BuildWorld();
    const float sx2[3] = {2, 0, 0};
    const int special = AddFloor(kX, kY, TEX_SPECIAL);
    const int parallel = AddFloor(kX, sx2);
    const float small[3] = {1e-6f, 0, 0};
    const int tiny = AddFloor(small, kY);
    positionmaps_t maps;
    Prepare(maps);
    for (int f : {special, parallel, tiny}) {
        SCOPED_TRACE(f);
        FindFacePositions(maps, f);
        EXPECT_FALSE(maps.faces[f].valid);
        vec3_t pos;
        vec_t s, t, dist;
        bool nudged;
        EXPECT_FALSE(FindNearestPosition(maps, f, nullptr, 32, 0, pos, &s, &t, &dist, &nudged));
    }
    FreePositionMaps(maps);
}

TEST(PositionMaps, OversizedFacesAreReportedInFaceOrderBeforeAnyMap)
{
    BuildWorld();
    SetTextures({"wall"});
    AddFloor(kX, kY);
    const float big[3] = {100, 0, 0}, bigger[3] = {200, 0, 0};
    AddFloor(big, kY);
    AddFloor(bigger, kY);
    positionmaps_t maps;
    Prepare(maps);
    // The extents message is printed once a run: an earlier test of this
    // process may have printed it already.
    g_printonce_count = 0;
    const std::string out = kztest::ExpectExit([] { CheckFaceExtents(); });
    EXPECT_NE(out.find("for Face 1 (texture "), std::string::npos) << out;
    EXPECT_NE(out.find("Bad surface extents (300 x 4)"), std::string::npos) << out;
    EXPECT_EQ(out.find("for Face 2"), std::string::npos) << out;
}

}  // namespace
