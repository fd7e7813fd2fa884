#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vis.h"
#include "vistest.h"

using namespace vistest;

namespace {

// A polygon from a list of points (owned by the caller's vector).
struct Poly {
    std::vector<float> coords;
    winding_t w;
    explicit Poly(std::vector<std::vector<float>> pts)
    {
        for (auto& p : pts)
            coords.insert(coords.end(), p.begin(), p.end());
        w.original = 0;
        w.numpoints = (int)pts.size();
        w.points = reinterpret_cast<vec3_t*>(coords.data());
    }
};

Poly Square(float x0, float y0, float size, float z)
{
    return Poly({{x0, y0, z}, {x0 + size, y0, z}, {x0 + size, y0 + size, z}, {x0, y0 + size, z}});
}

}  // namespace

TEST(WindingDistance, NearestPointsOfTwoPolygons)
{
    struct Case {
        const char* name;
        Poly a, b;
        float distance;
    };
    const Case cases[] = {
        // Point to face, both orders.
        {"small square above a big one", Square(45, 45, 10, 10), Square(0, 0, 100, 0), 10},
        {"big square below a small one", Square(0, 0, 100, 0), Square(45, 45, 10, 10), 10},
        // Point to point: corners facing each other.
        {"corners", Square(0, 0, 10, 0), Square(13, 14, 10, 0), 5},
        // Point to edge: a corner beside the middle of an edge.
        {"corner beside an edge", Square(0, 0, 10, 0), Poly({{5, 13, 0}, {8, 20, 0}, {2, 20, 0}}), 3},
        // Edge to edge: two skew edges crossing when seen from above.
        {"skew edges", Poly({{0, 5, 0}, {10, 5, 0}, {5, 5, -10}}), Poly({{5, 0, 4}, {5, 10, 4}, {5, 5, 14}}), 4},
        // Crossing polygons.
        {"crossing", Square(0, 0, 10, 0), Poly({{5, 2, -5}, {5, 8, -5}, {5, 8, 5}, {5, 2, 5}}), 0},
    };
    for (const Case& c : cases) {
        const winding_t* pair[2] = {&c.a.w, &c.b.w};
        EXPECT_NEAR(WindingDist(pair), c.distance, 1e-3) << c.name;
    }
}

TEST(WindingDistance, BestNormalFollowsThePointOrder)
{
    Poly ccw = Square(0, 0, 10, 0);
    Poly cw({{0, 0, 0}, {0, 10, 0}, {10, 10, 0}, {10, 0, 0}});
    vec3_t n;
    ASSERT_TRUE(BestNormalFromWinding(ccw.w.points, 4, n));
    EXPECT_NEAR(n[2], 1, 1e-6);
    ASSERT_TRUE(BestNormalFromWinding(cw.w.points, 4, n));
    EXPECT_NEAR(n[2], -1, 1e-6);

    Poly tiny = Square(0, 0, 0.02f, 0);
    Poly line({{0, 0, 0}, {5, 0, 0}, {10, 0, 0}});
    EXPECT_FALSE(BestNormalFromWinding(tiny.w.points, 4, n));
    EXPECT_FALSE(BestNormalFromWinding(line.w.points, 3, n));
    EXPECT_FALSE(BestNormalFromWinding(ccw.w.points, 2, n));
}

TEST(MaxDistance, CutsFarLeavesOfACorridor)
{
    // 16 open cells along x: every leaf sees every other before the cut.
    std::vector<Window> windows;
    for (int i = 0; i < 15; i++)
        windows.push_back({i, i + 1, 0, 64.0f * (i + 1), 0, 64, 0, 64});
    std::string text = PortalText(16, windows);
    SetLevel(16);
    RunVis(text, kNormal, 4);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(RowCount(i), 16);

    // With 500: leaf 0's window (x = 64) is 448 units from leaf 8's nearest
    // window and 512 from leaf 9's.
    for (Mode mode : {kNormal, kFast}) {
        for (int threads : {1, 4}) {
            SetLevel(16);
            RunVis(text, mode, threads, 500);
            std::vector<bool> row = Row(0);
            for (int j = 0; j < 16; j++)
                EXPECT_EQ(row[j], j <= 8) << "leaf " << j << " mode " << mode;
            // Symmetric: leaf 9 lost leaf 0.
            EXPECT_FALSE(Row(9)[0]);
            // Middle leaves keep the leaves within reach on both sides.
            std::vector<bool> mid = Row(8);
            for (int j = 0; j < 16; j++)
                EXPECT_EQ(mid[j], j >= 0 && j <= 15 && std::abs(j - 8) <= 8) << "leaf 8 sees " << j;
        }
    }
    FreePortals();
}
