// Edge pairing and smoothed normals on two faces hinged at a shared edge,
// and the texture-space matrices.
#include <gtest/gtest.h>

#include <cmath>

#include "testutil.h"
#include "worldfixture.h"

using namespace worldtest;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

struct Hinge {
    float angle = 0;           // degrees between the two faces' normals
    bool sameplane = false;    // both faces on one plane record
    int texture1 = 0;          // texture of the second face
    bool degenerate = false;   // the second face's points all lie on the edge
};

// Face 0 on z = 0 for x in [-32, 0]; face 1 hinged at the edge x = 0, z = 0
// (edge 1, from y = 0 to y = 32), its normal turned by the angle about y.
void BuildHinge(const Hinge& h)
{
    BuildWorld();
    SetTextures({"wall", "other"});
    const float c = (float)cos(h.angle * kDeg), s = (float)sin(h.angle * kDeg);
    const int p0 = AddPlane(0, 0, 1, 0, PLANE_Z);
    const int p1 = h.sameplane ? p0 : AddPlane(-s, 0, c, 0, PLANE_ANYZ);
    MakeBackplanes();
    const float sy[3] = {0, 1, 0}, tx[3] = {1, 0, 0}, tslope[3] = {c, 0, s};
    const int ti0 = AddTexinfo(0, 0, sy, tx);
    const int ti1 = AddTexinfo(h.texture1, 0, sy, tslope);
    const int v0 = AddVertex(0, 0, 0), v1 = AddVertex(0, 32, 0);
    const int a1 = AddVertex(-32, 32, 0), a0 = AddVertex(-32, 0, 0);
    AddSharedFace({v0, v1, a1, a0}, p0, ti0);
    if (h.degenerate) {
        const int b0 = AddVertex(0, 8, 0), b1 = AddVertex(0, 24, 0);
        AddSharedFace({v1, v0, b0, b1}, p1, ti1);
    } else {
        const int b0 = AddVertex(32 * c, 0, 32 * s), b1 = AddVertex(32 * c, 32, 32 * s);
        AddSharedFace({v1, v0, b0, b1}, p1, ti1);
    }
    const float t50 = (float)cos(50 * kDeg);
    g_rad.smoothing_threshold = g_rad.smoothing_threshold_2 = t50;
    g_smoothvalues.assign(2, t50);
    g_translucenttextures.assign(2, {0, 0, 0});
    g_lightingconeinfo.assign(2, {1, 1});
}

bool Finite(const vec_t* v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

TEST(PairEdges, FlatAndSmoothedByTheThresholds)
{
    struct Case {
        const char* what;
        Hinge hinge;
        float smooth2;       // degrees, between different textures
        bool translucent;    // the second texture lets light through
        bool flat, smoothed;
        float normal_cos;
    };
    const Case cases[] = {
        {"coplanar, one plane", {0, true}, 50, false, true, true, 1},
        {"30 degrees", {30}, 50, false, false, true, (float)cos(30 * kDeg)},
        {"90 degrees", {90}, 50, false, false, false, 0},
        {"30 degrees, translucency differs", {30, false, 1}, 50, true, false, false, (float)cos(30 * kDeg)},
        {"30 degrees, other texture within 20", {30, false, 1}, 20, false, false, false, (float)cos(30 * kDeg)},
        {"30 degrees, other texture within 40", {30, false, 1}, 40, false, false, true, (float)cos(30 * kDeg)},
        {"degenerate second face", {30, false, 0, true}, 50, false, false, true, (float)cos(30 * kDeg)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuildHinge(c.hinge);
        g_rad.smoothing_threshold_2 = (float)cos(c.smooth2 * kDeg);
        if (c.translucent)
            g_translucenttextures[1] = {0.5f, 0.5f, 0.5f};
        PairEdges();
        ASSERT_EQ(g_edgeshare.size(), (size_t)g_numedges);
        const edgeinfo_t& e = g_edgeshare[1];
        ASSERT_EQ(e.side_face[0], &g_dfaces[0]);
        ASSERT_EQ(e.side_face[1], &g_dfaces[1]);
        EXPECT_EQ(e.flat, c.flat);
        EXPECT_EQ(e.smoothed, c.smoothed);
        EXPECT_NEAR(e.normal_cos, c.normal_cos, 1e-5);
        for (const edgeinfo_t& any : g_edgeshare) {
            EXPECT_TRUE(Finite(any.edge_normal));
            EXPECT_TRUE(Finite(any.end_normal[0]) && Finite(any.end_normal[1]));
        }
        if (c.smoothed) {
            // Halfway between the two normals, and so at both ends (no
            // further faces meet there) unless the second face has no
            // corner angle to weigh its normal by.
            const float half = (float)(c.hinge.angle * kDeg / 2);
            const float want[3] = {-sinf(half), 0, cosf(half)};
            for (int k = 0; k < 3; k++) {
                EXPECT_NEAR(e.edge_normal[k], want[k], 1e-5);
                if (!c.hinge.degenerate) {
                    EXPECT_NEAR(e.end_normal[0][k], want[k], 1e-5);
                    EXPECT_NEAR(e.end_normal[1][k], want[k], 1e-5);
                }
            }
        }
        // Every point of both faces gets a finite normal.
        for (int f = 0; f < 2; f++)
            for (float y : {0.0f, 16.0f, 32.0f})
                for (float x : {-32.0f, -16.0f, 0.0f, 16.0f}) {
                    const vec3_t p = {x, y, 0};
                    vec3_t n;
                    GetPhongNormal(f, p, n);
                    EXPECT_TRUE(Finite(n)) << f << " " << x << " " << y;
                }
    }
}

TEST(GetPhongNormal, BothFacesAgreeAtTheSmoothedEdgeAndKeepTheirOwnNormalInside)
{
    BuildHinge({30});
    PairEdges();
    ASSERT_TRUE(g_edgeshare[1].smoothed);
    const vec3_t mid = {0, 16, 0};
    vec3_t n0, n1;
    GetPhongNormal(0, mid, n0);
    GetPhongNormal(1, mid, n1);
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(n0[k], n1[k], 1e-5);
        EXPECT_NEAR(n0[k], g_edgeshare[1].edge_normal[k], 1e-5);
    }
    // At a face's centroid the blend is the face's own normal.
    GetPhongNormal(0, g_face_centroids[0], n0);
    EXPECT_NEAR(n0[2], 1, 1e-5);
    // Halfway from the centroid to the edge, halfway between.
    const vec3_t quarter = {-8, 16, 0};
    GetPhongNormal(0, quarter, n0);
    EXPECT_GT(n0[2], g_edgeshare[1].edge_normal[2]);
    EXPECT_LT(n0[2], 1);
    EXPECT_LT(n0[0], 0);

    // Without smoothing every point keeps the plane's normal.
    BuildHinge({90});
    PairEdges();
    GetPhongNormal(0, mid, n0);
    EXPECT_FLOAT_EQ(n0[2], 1);
}

TEST(EdgePointFile, SmoothedEdgesOnly)
{
    BuildHinge({30});
    PairEdges();
    kztest::TempDir dir;
    safe_snprintf(g_Mapname, sizeof g_Mapname, "%s/hinge", dir.path().c_str());
    const std::string log = kztest::Capture([] { WriteEdgeFile(); });
    EXPECT_NE(log.find("_edge.pts' ...\nOK.\n"), std::string::npos) << log;
    FILE* f = fopen((dir.path() + "/hinge_edge.pts").c_str(), "r");
    ASSERT_TRUE(f);
    std::vector<std::array<float, 3>> lines;
    std::array<float, 3> p;
    while (fscanf(f, "%f %f %f", &p[0], &p[1], &p[2]) == 3)
        lines.push_back(p);
    fclose(f);
    ASSERT_EQ(lines.size(), 15u);  // one marker: the shared edge
    const edgeinfo_t& e = g_edgeshare[1];
    EXPECT_NEAR(lines[0][0], e.edge_normal[0], 1e-4);
    EXPECT_NEAR(lines[0][1], 16 + e.edge_normal[1], 1e-4);
    EXPECT_NEAR(lines[0][2], e.edge_normal[2], 1e-4);
    EXPECT_NEAR(lines[1][0], lines[0][0] + 1, 1e-4);
}

// ---------------------------------------------------------------------------

void ExpectIdentity(const matrix_t& m, double eps)
{
    for (int c = 0; c < 4; c++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(m.v[c][j], c == j ? 1 : 0, eps) << c << " " << j;
}

TEST(Matrices, InversionRoundTripsAndRefusesDegenerateRows)
{
    const matrix_t m = {{{2, 0.5f, 0}, {-1, 3, 0.25f}, {0.1f, 0, 1.5f}, {10, -20, 7}}};
    matrix_t inv, both;
    ASSERT_TRUE(InvertMatrix(m, inv));
    MultiplyMatrix(m, inv, both);
    ExpectIdentity(both, 1e-5);
    MultiplyMatrix(inv, m, both);
    ExpectIdentity(both, 1e-5);
    const vec3_t p = {3, -4, 5};
    vec3_t q, r;
    ApplyMatrix(m, p, q);
    ApplyMatrix(inv, q, r);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(r[k], p[k], 1e-4);
    EXPECT_NEAR(CalcMatrixSign(m), 2 * 3 * 1.5 + 0.5 * 0.25 * 0.1 - 0.1 * 3 * 0 + 0.5 * 1 * 1.5 * 1 - 0, 1e-4);

    // A plane in the target space maps back onto the same points.
    const vec3_t n = {0, 0, 1};
    vec3_t n2;
    vec_t d2;
    ApplyMatrixOnPlane(m, n, 2, n2, d2);
    const vec3_t on = {0, 0, 2};
    ApplyMatrix(inv, on, q);
    EXPECT_NEAR(DotProduct(q, n2) - d2, 0, 1e-4);

    struct Bad {
        const char* what;
        matrix_t m;
    };
    const Bad bad[] = {
        {"parallel s and t axes", {{{1, 2, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}}}},
        {"an axis below 1e-5", {{{1, 0, 0}, {0, 1e-6f, 0}, {0, 0, 1}, {0, 0, 0}}}},
        {"coplanar rows", {{{1, 0, 1}, {0, 1, 1}, {1, 1, 2}, {0, 0, 0}}}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        matrix_t out = m;
        EXPECT_FALSE(InvertMatrix(b.m, out));
        EXPECT_EQ(memcmp(&out, &m, sizeof m), 0);  // untouched
    }
}

TEST(Matrices, OutputAliasingAnInputEndsTheRun)
{
    matrix_t m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}};
    vec3_t p = {1, 2, 3};
    EXPECT_NE(kztest::ExpectExit([&] { ApplyMatrix(m, p, p); }).find("invalid assume message"), std::string::npos);
    kztest::ExpectExit([&] { MultiplyMatrix(m, m, m); });
    vec_t d;
    kztest::ExpectExit([&] { ApplyMatrixOnPlane(m, p, 0, p, d); });
}

}  // namespace
