// Points against polygons, snapping and the sight areas.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "rad.h"
#include "winding.h"

namespace {

using V = std::array<float, 3>;

// The square 0..10 x 0..10 at z = 0, facing up, points in face order.
Winding Square(float size = 10)
{
    Winding w(4);
    const float pts[4][3] = {{0, 0, 0}, {0, size, 0}, {size, size, 0}, {size, 0, 0}};
    for (int i = 0; i < 4; i++)
        VectorCopy(pts[i], w.m_Points[i]);
    return w;
}
const dplane_t kUp = {{0, 0, 1}, 0, PLANE_Z};

TEST(Geometry, PointInWindingWithAndWithoutTheEdges)
{
    const Winding w = Square();
    struct Case {
        const char* what;
        V p;
        float eps;
        bool in, in_noedge;  // noedge with width eps
    };
    const Case cases[] = {
        {"inside", {5, 5, 0}, 0, true, true},
        {"on an edge line, epsilon 0", {0, 5, 0}, 0, true, false},
        {"on an edge line, epsilon 1", {0, 5, 3}, 1, true, false},
        {"0.5 outside, epsilon 1", {-0.5f, 5, 0}, 1, true, false},
        {"0.5 outside, epsilon 0.1", {-0.5f, 5, 0}, 0.1f, false, false},
        {"0.5 outside, epsilon 0", {-0.5f, 5, 0}, 0, false, false},
        {"0.5 inside, width 1", {0.5f, 5, 0}, 1, true, false},
        {"2 inside, width 1", {2, 5, 0}, 1, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(point_in_winding(w, kUp, c.p.data(), c.eps), c.in) << c.what;
        EXPECT_EQ(point_in_winding_noedge(w, kUp, c.p.data(), c.eps), c.in_noedge) << c.what;
    }
    const Winding empty;
    const float p[3] = {100, 100, 100};
    EXPECT_TRUE(point_in_winding(empty, kUp, p, 0));
    EXPECT_TRUE(point_in_winding_noedge(empty, kUp, p, 1));
}

TEST(Geometry, SnapsOntoEdgesCornersAndPlanes)
{
    const Winding w = Square();
    struct Case {
        const char* what;
        V p, expect;
    };
    const Case cases[] = {
        {"inside stays", {3, 4, 2}, {3, 4, 2}},
        {"beside an edge: onto its line", {-2, 4, 2}, {0, 4, 2}},
        {"beside the far edge", {4, 13, -1}, {4, 10, -1}},
        {"outside a corner: the corner, same height", {-2, -3, 2}, {0, 0, 2}},
        {"outside the opposite corner", {12, 11, 0}, {10, 10, 0}},
    };
    for (const Case& c : cases) {
        V p = c.p;
        snap_to_winding(w, kUp, p.data());
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p[k], c.expect[k], 1e-5) << c.what << " axis " << k;
    }
    V p = {3, 4, 7};
    SnapToPlane(&kUp, p.data(), 0.5f);
    EXPECT_EQ(p, (V{3, 4, 0.5f}));
    const dplane_t tilted = {{0.6f, 0, 0.8f}, 2, 0};
    SnapToPlane(&tilted, p.data(), -1);
    EXPECT_NEAR(DotProduct(tilted.normal, p) - tilted.dist, -1, 1e-5);
}

TEST(Geometry, SnapIntoAShrunkPolygonFallsBackToSmallerWidths)
{
    const Winding w = Square();
    struct Case {
        const char* what;
        V p;
        float width, maxmove;
        float used;  // < 0: some width below the asked one but above 0
        V expect;
    };
    const Case cases[] = {
        {"room for the width", {-1, 5, 0}, 1, 2, 1, {1, 5, 0}},
        {"too far to move for the width: halved", {-1, 5, 0}, 1, 0.5f, 0.5f, {0.5f, 5, 0}},
        {"too far to move for any width", {-1, 5, 0}, 1, 0.01f, 0, {0, 5, 0}},
        {"wider than half the polygon", {5, 5, 0}, 8, 10, -1, {5, 5, 0}},
    };
    for (const Case& c : cases) {
        V p = c.p;
        const float used = snap_to_winding_noedge(w, kUp, p.data(), c.width, c.maxmove);
        if (c.used < 0) {
            EXPECT_GT(used, 0) << c.what;
            EXPECT_LT(used, c.width) << c.what;
        } else {
            EXPECT_NEAR(used, c.used, 1e-5) << c.what;
        }
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p[k], c.expect[k], 1e-4) << c.what << " axis " << k;
    }
}

// A sky normal set of many evenly spread directions with equal weights.
class SightArea : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int n = 40000;
        dirs_.resize(n);
        sizes_.assign(n, 1.0f / n);
        const double golden = Q_PI * (3 - std::sqrt(5.0));
        for (int i = 0; i < n; i++) {
            const double z = 1 - (i + 0.5) * 2.0 / n;
            const double r = std::sqrt(1 - z * z);
            dirs_[i][0] = (float)(r * std::cos(golden * i));
            dirs_[i][1] = (float)(r * std::sin(golden * i));
            dirs_[i][2] = (float)z;
        }
        // The table of level 3 is borrowed for the test and given back after.
        saved_count_ = g_numskynormals[3];
        saved_dirs_ = g_skynormals[3];
        saved_sizes_ = g_skynormalsizes[3];
        g_numskynormals[3] = n;
        g_skynormals[3] = reinterpret_cast<vec3_t*>(dirs_.data());
        g_skynormalsizes[3] = sizes_.data();
    }
    void TearDown() override
    {
        g_numskynormals[3] = saved_count_;
        g_skynormals[3] = saved_dirs_;
        g_skynormalsizes[3] = saved_sizes_;
    }
    int saved_count_ = 0;
    vec3_t* saved_dirs_ = nullptr;
    vec_t* saved_sizes_ = nullptr;
    // A square of half side `half` at height h above the origin, facing
    // down, in the point order of a face seen from its front.
    static Winding Ceiling(float half, float h)
    {
        Winding w(4);
        const float pts[4][3] = {{-half, -half, h}, {half, -half, h}, {half, half, h}, {-half, half, h}};
        for (int i = 0; i < 4; i++)
            VectorCopy(pts[i], w.m_Points[i]);
        return w;
    }

    std::vector<std::array<float, 3>> dirs_;
    std::vector<float> sizes_;
};

TEST_F(SightArea, AWholeHemisphereIsPi)
{
    const float origin[3] = {0, 0, 0}, up[3] = {0, 0, 1};
    const Winding sky = Ceiling(1e5f, 1);
    EXPECT_NEAR(CalcSightArea(origin, up, &sky, 3, 1, 1), Q_PI, 0.01);
    EXPECT_NEAR(CalcSightArea(origin, up, &sky, 3, 1, 2), 2 * Q_PI, 0.02);
    // cos^2 over the hemisphere is 2 pi / 3.
    EXPECT_NEAR(CalcSightArea(origin, up, &sky, 3, 2, 1), 2 * Q_PI / 3, 0.01);
    // Seen from its back, or facing away, or from one of its own edges: 0.
    const float down[3] = {0, 0, -1};
    EXPECT_EQ(CalcSightArea(origin, down, &sky, 3, 1, 1), 0);
    Winding reversed(4);
    for (int i = 0; i < 4; i++)
        VectorCopy(sky.m_Points[3 - i], reversed.m_Points[i]);
    EXPECT_EQ(CalcSightArea(origin, up, &reversed, 3, 1, 1), 0);
    EXPECT_EQ(CalcSightArea(sky.m_Points[0], up, &sky, 3, 1, 1), 0);
    // A small square far overhead: about its area over the distance squared.
    const Winding small = Ceiling(1, 20);
    EXPECT_NEAR(CalcSightArea(origin, up, &small, 3, 1, 1), 4.0 / 400, 0.004);
}

TEST_F(SightArea, SpotConesCutTheTerm)
{
    const float origin[3] = {0, 0, 0}, up[3] = {0, 0, 1}, facing[3] = {0, 0, -1};
    const Winding sky = Ceiling(1e5f, 1);
    // Everything inside the inner cone: the plain area.
    EXPECT_NEAR(CalcSightArea_SpotLight(origin, up, &sky, facing, -1, -1, 3, 1, 1), Q_PI, 0.01);
    // A cone of half-angle 60 degrees with no soft edge: cos over the cap
    // integrates to pi (1 - cos^2 60) = 3 pi / 4.
    EXPECT_NEAR(CalcSightArea_SpotLight(origin, up, &sky, facing, 0.5f, 0.5f - 1e-6f, 3, 1, 1), 0.75 * Q_PI, 0.01);
    // An emitter facing away: every direction is beyond the outer cone.
    EXPECT_EQ(CalcSightArea_SpotLight(origin, up, &sky, up, 1, 0.9f, 3, 1, 1), 0);
}

}  // namespace
