// Local triangulations: angular order, pruning, sector shapes, squares and
// the hull, on hand-made neighbour sets in the plane z = 0.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "radtest.h"

namespace {

const vec3_t kUpN = {0, 0, 1};

// A square patch polygon of half side `half` around the origin.
Winding CentreSquare(float half)
{
    Winding w(4);
    const float pts[4][3] = {{-half, -half, 0}, {-half, half, 0}, {half, half, 0}, {half, -half, 0}};
    for (int i = 0; i < 4; i++)
        VectorCopy(pts[i], w.m_Points[i]);
    return w;
}

localtriangulation_t::Wedge Candidate(int patchnum, float x, float y)
{
    localtriangulation_t::Wedge w = {};
    w.patchnum = patchnum;
    w.spot[0] = x;
    w.spot[1] = y;
    GetDirection(w.spot, kUpN, w.direction);
    return w;
}

// A triangulation centred at the origin on patch 0; candidate k is patch
// k + 1 at the given (angle in degrees, radius).
localtriangulation_t Build(const Winding* polygon, const std::vector<std::pair<float, float>>& polar)
{
    localtriangulation_t lt = {};
    lt.plane = {{0, 0, 1}, 0, PLANE_Z};
    VectorCopy(kUpN, lt.normal);
    lt.winding = polygon;
    lt.patchnum = 0;
    std::vector<localtriangulation_t::Wedge> cand;
    for (size_t k = 0; k < polar.size(); k++) {
        double a = polar[k].first * 3.14159265358979323846 / 180;
        cand.push_back(Candidate((int)k + 1, (float)(polar[k].second * std::cos(a)),
                                 (float)(polar[k].second * std::sin(a))));
    }
    BuildWedges(lt, cand);
    BuildHull(lt);
    return lt;
}

TEST(Triangulation, AnglesDirectionsAndFractions)
{
    const vec3_t x = {1, 0, 0}, y = {0, 1, 0}, negy = {0, -1, 0};
    // The angle runs clockwise seen from the normal.
    EXPECT_NEAR(GetAngle(x, negy, kUpN), 3.14159265f / 2, 1e-6);
    EXPECT_NEAR(GetAngle2Pi(x, y, kUpN), 3 * 3.14159265f / 2, 1e-5);
    EXPECT_EQ(GetAngle2Pi(x, x, kUpN), 0);
    vec3_t out;
    const vec3_t v = {3, 4, 9};
    EXPECT_FLOAT_EQ(GetDirection(v, kUpN, out), 5);
    EXPECT_FLOAT_EQ(out[0], 0.6f);
    EXPECT_EQ(out[2], 0);
    const vec3_t tiny = {1e-6f, 0, 7};
    EXPECT_EQ(GetDirection(tiny, kUpN, out), 0);
    EXPECT_EQ(out[0], 0);
    const vec3_t nan = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
    EXPECT_EQ(GetDirection(nan, kUpN, out), 0);
    // The ray along x crosses (10, 5) -> (10, -15) a quarter of the way.
    const vec3_t left = {10, 5, 0}, right = {10, -15, 0};
    EXPECT_FLOAT_EQ(GetFrac(left, right, x, kUpN), 0.25f);
    EXPECT_EQ(GetFrac(right, left, x, kUpN), 0);  // starts on the far side
}

TEST(Triangulation, ShapeTable)
{
    struct Case {
        const char* what;
        std::vector<std::pair<float, float>> polar;
        std::vector<std::pair<int, int>> ring;  // (patch, shape) in angular order
    };
    const Case cases[] = {
        {"four at right angles: triangles", {{0, 10}, {90, 10}, {180, 10}, {270, 10}},
         {{1, 0}, {4, 0}, {3, 0}, {2, 0}}},
        {"two 90 degrees apart: triangle and open", {{0, 10}, {90, 10}}, {{1, 2}, {2, 0}}},
        {"two 150 degrees apart: wide and open", {{0, 10}, {150, 10}}, {{1, 2}, {2, 1}}},
        {"one: open over the full turn", {{30, 10}}, {{1, 2}}},
        {"two within a degree: the nearer stays", {{0, 10}, {0.5f, 20}, {200, 10}}, {{1, 1}, {3, 2}}},
        {"a farther patch just behind a nearer one goes", {{0, 10}, {-8.5f, 20.2f}, {200, 10}},
         {{1, 1}, {3, 2}}},
        {"diagonals between axis neighbours make squares",
         {{0, 10}, {45, 14.142136f}, {90, 10}, {180, 10}, {270, 10}, {315, 14.142136f}},
         {{1, 3}, {6, 4}, {5, 0}, {4, 0}, {3, 3}, {2, 4}}},
        {"none", {}, {}},
    };
    const Winding polygon = CentreSquare(4);
    for (const Case& c : cases) {
        localtriangulation_t lt = Build(&polygon, c.polar);
        std::vector<std::pair<int, int>> ring;
        for (const auto& w : lt.wedges)
            ring.push_back({w.patchnum, w.shape});
        EXPECT_EQ(ring, c.ring) << c.what;
        for (const auto& w : lt.wedges) {
            float len = VectorLength(w.side_direction);
            if (w.shape == eShapeTriangle)
                EXPECT_EQ(len, 0) << c.what;
            else
                EXPECT_NEAR(len, 1, 1e-5) << c.what;
        }
        // The hull surrounds the centre: every point lies out from it.
        EXPECT_FALSE(lt.hull.empty()) << c.what;
        for (const auto& h : lt.hull)
            EXPECT_GT(DotProduct(h.spot, h.direction), 0.5f) << c.what;
    }
}

TEST(Triangulation, HullWithoutWedgesIsThePolygonInAngularOrder)
{
    const Winding polygon = CentreSquare(4);
    localtriangulation_t lt = Build(&polygon, {});
    ASSERT_EQ(lt.hull.size(), 4u);
    for (size_t i = 1; i < lt.hull.size(); i++)
        EXPECT_GT(GetAngle2Pi(lt.hull[0].direction, lt.hull[i].direction, kUpN),
                  GetAngle2Pi(lt.hull[0].direction, lt.hull[i - 1].direction, kUpN));
    // With four far neighbours the polygon's corners lie inside the
    // neighbours' diamond and drop out of the hull.
    localtriangulation_t far = Build(&polygon, {{0, 20}, {90, 20}, {180, 20}, {270, 20}});
    EXPECT_EQ(far.hull.size(), 4u);
    for (const auto& h : far.hull)
        EXPECT_NEAR(DotProduct(h.spot, h.direction), 20, 1e-4);
}

TEST(Triangulation, NonFiniteCandidatesAreDropped)
{
    const Winding polygon = CentreSquare(4);
    localtriangulation_t lt = {};
    VectorCopy(kUpN, lt.normal);
    lt.winding = &polygon;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<localtriangulation_t::Wedge> cand = {Candidate(1, nan, 3), Candidate(2, 10, 0),
                                                     Candidate(3, inf, 0), Candidate(4, -10, 0)};
    cand[0].direction[0] = nan;  // as a broken unfolding could leave it
    BuildWedges(lt, cand);
    BuildHull(lt);
    ASSERT_EQ(lt.wedges.size(), 2u);
    EXPECT_EQ(lt.wedges[0].patchnum, 2);
    EXPECT_EQ(lt.wedges[1].patchnum, 4);
    for (const auto& h : lt.hull)
        EXPECT_TRUE(std::isfinite(h.spot[0]) && std::isfinite(h.direction[0]));
}

}  // namespace
