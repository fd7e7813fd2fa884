// Interpolation weights of the local triangulations: the shape rules, the
// square rule, and the properties every result keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "radtest.h"

namespace {

// Checks the weights CalcInterpolation gives for spots around a patch and the light
// ApplyInterpolation makes of them. Build turns a ring of flat spots around patch 0 at the origin
// into a triangulation, and the tests query that at many points. Tests that read light first put a
// PatchTable in place of the global g_patches, while those that look only at the weights need
// none. The last tests cover the exit on a wedge of the wrong kind and the reports of GetFrac.
const vec3_t kUpN = {0, 0, 1};

// Patch table stand-in: patch k carries style 0 with light (value, 0, 0).
struct PatchTable {
    std::vector<patch_s> patches;
    // Member initialisers run before the constructor body, so this picks up the old pointer before
    // it is replaced. Tables in one scope are destroyed in reverse order, so each gives back what
    // it found.
    patch_s* saved = g_patches;
    explicit PatchTable(const std::vector<float>& values) : patches(values.size())
    {
        for (size_t k = 0; k < values.size(); k++) {
            memset(&patches[k], 0, sizeof(patch_s));
            // Filling with 255 marks the style slots as unused, so that only slot 0 below carries
            // light.
            memset(patches[k].total_styles, 255, sizeof patches[k].total_styles);
            patches[k].total_styles[0] = 0;
            patches[k].total_light[0][0] = values[k];
        }
        // The vector must not grow after this, or g_patches would point at freed memory.
        g_patches = patches.data();
    }
    ~PatchTable() { g_patches = saved; }
};

struct Neighbourhood {
    std::vector<std::array<float, 2>> spots;  // patch k + 1
    const char* what;
};

// The result keeps a pointer to the polygon, so the caller's Winding must outlive it. The centre
// stays at the origin from the zero initialisation.
localtriangulation_t Build(const Winding& polygon, const Neighbourhood& hood)
{
    localtriangulation_t lt = {};
    VectorCopy(kUpN, lt.normal);
    lt.winding = &polygon;
    std::vector<localtriangulation_t::Wedge> cand;
    for (size_t k = 0; k < hood.spots.size(); k++) {
        localtriangulation_t::Wedge w = {};
        // Number 0 belongs to the centre patch, so neighbours count from 1, in step with
        // PatchTable, whose entry 0 is the centre's value.
        w.patchnum = (int)k + 1;
        w.spot[0] = hood.spots[k][0];
        w.spot[1] = hood.spots[k][1];
        // With the centre at the origin, the spot is also the offset from it.
        GetDirection(w.spot, kUpN, w.direction);
        cand.push_back(w);
    }
    // The wedges come first, as BuildHull is handed nothing but lt and has to work from what is
    // already there.
    BuildWedges(lt, cand);
    BuildHull(lt);
    return lt;
}

// Centred on the origin, unlike a square that starts there; half = 0 puts all four points on one
// spot.
Winding Square(float half)
{
    Winding w(4);
    const float pts[4][3] = {{-half, -half, 0}, {-half, half, 0}, {half, half, 0}, {half, -half, 0}};
    for (int i = 0; i < 4; i++)
        VectorCopy(pts[i], w.m_Points[i]);
    return w;
}

// Tests below pick entries 1 and 5 by index, so new neighbourhoods belong at the end.
const Neighbourhood kHoods[] = {
    {{{10, 0}, {10, 10}, {0, 10}, {-10, 10}, {-10, 0}, {-10, -10}, {0, -10}, {10, -10}}, "grid (squares)"},
    {{{10, 0}, {0, 10}, {-10, 0}, {0, -10}}, "four axis neighbours (triangles)"},
    {{{10, 0}, {-6, 9}}, "two (wide and open)"},
    {{{7, 3}}, "one (open)"},
    {{{9, 1}, {3, 11}, {-8, 6}, {-12, -2}, {-1, -9}, {7, -8}, {14, -3}}, "irregular ring"},
    {{}, "no neighbours"},
};

// A deterministic walk over the square [-12, 12]^2.
std::vector<std::array<float, 2>> Points()
{
    std::vector<std::array<float, 2>> pts;
    uint32_t s = 12345;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so the quotient stays below 1 and
        // the result runs from -12 to just under 12.
        return (float)(s >> 8) / (float)(1u << 24) * 24 - 12;
    };
    // Braced lists are evaluated left to right, so x is drawn before y and the walk is the same
    // everywhere.
    for (int i = 0; i < 400; i++)
        pts.push_back({next(), next()});
    return pts;
}

TEST(Interpolation, WeightsArePositiveSumToOneAndReproduceFields)
{
    // The polygon reaches only to 4 while the points reach to 12, so many spots lie outside it and
    // some beyond the neighbours.
    const Winding polygon = Square(4);
    for (const Neighbourhood& hood : kHoods) {
        localtriangulation_t lt = Build(polygon, hood);
        // Patch 0 at the centre; patch values are their x coordinate plus 50.
        std::vector<float> values = {50};
        for (const auto& p : hood.spots)
            values.push_back(p[0] + 50);
        PatchTable table(values);
        for (const auto& p : Points()) {
            const vec3_t spot = {p[0], p[1], 0};
            interpolation_t r;
            CalcInterpolation(lt, spot, r);
            ASSERT_FALSE(r.points.empty()) << hood.what;
            // The range covers only the patches that took part, so light outside it would mean
            // extrapolation.
            float sum = 0, lo = 1e9f, hi = -1e9f;
            for (const auto& pt : r.points) {
                EXPECT_GE(pt.weight, -1e-6f) << hood.what << " at " << p[0] << "," << p[1];
                sum += pt.weight;
                lo = std::min(lo, values[pt.patchnum]);
                hi = std::max(hi, values[pt.patchnum]);
            }
            EXPECT_NEAR(sum, 1, 1e-5) << hood.what;
            EXPECT_FLOAT_EQ(r.totalweight, 1) << hood.what;
            const int style = 0;
            vec3_t out;
            ApplyInterpolation(r, 1, &style, &out);
            EXPECT_GE(out[0], lo - 1e-3f) << hood.what;
            EXPECT_LE(out[0], hi + 1e-3f) << hood.what;
        }
        // A constant field comes back exactly.
        PatchTable constant(std::vector<float>(values.size(), 7));
        for (const auto& p : Points()) {
            const vec3_t spot = {p[0], p[1], 0};
            interpolation_t r;
            CalcInterpolation(lt, spot, r);
            const int style = 0;
            vec3_t out;
            ApplyInterpolation(r, 1, &style, &out);
            EXPECT_NEAR(out[0], 7, 1e-4) << hood.what;
        }
    }
}

TEST(Interpolation, PatchCentresTakeTheirOwnPatch)
{
    const Winding polygon = Square(4);
    for (const Neighbourhood& hood : kHoods) {
        localtriangulation_t lt = Build(polygon, hood);
        // About 0.07 off the origin still counts as the centre. Even without neighbours the result
        // is unbiased, while (3, 3) there is biased, so the centre rule has to come before the one
        // for missing wedges.
        const vec3_t centre = {0.05f, -0.05f, 0};
        interpolation_t r;
        CalcInterpolation(lt, centre, r);
        ASSERT_EQ(r.points.size(), 1u) << hood.what;
        EXPECT_EQ(r.points[0].patchnum, 0);
        EXPECT_FALSE(r.biased);
        // A kept neighbour's own spot gives that neighbour all the weight.
        for (const auto& w : lt.wedges) {
            CalcInterpolation(lt, w.spot, r);
            // Other patches may be listed with a weight near zero, so the neighbour's share is
            // summed instead of counting points.
            float own = 0;
            for (const auto& pt : r.points)
                if (pt.patchnum == w.patchnum)
                    own += pt.weight;
            EXPECT_NEAR(own, 1, 1e-4) << hood.what << " neighbour " << w.patchnum;
        }
    }
}

TEST(Interpolation, TriangleSectorAndOneSidedRules)
{
    const Winding polygon = Square(4);
    localtriangulation_t four = Build(polygon, kHoods[1]);
    interpolation_t r;
    const vec3_t inside = {3, 3, 0};
    CalcInterpolation(four, inside, r);
    ASSERT_EQ(r.points.size(), 3u);
    EXPECT_FALSE(r.biased);
    EXPECT_NEAR(r.points[0].weight, 0.4f, 1e-5);  // centre: 1 - 6/10
    EXPECT_NEAR(r.points[1].weight + r.points[2].weight, 0.6f, 1e-5);
    // Beyond the segment between two neighbours: just those two, biased.
    const vec3_t beyond = {9, 9, 0};
    // 9 + 9 is past the line x + y = 10. The nearest point on it is (5, 5), halfway between the
    // neighbours, hence 0.5 each.
    CalcInterpolation(four, beyond, r);
    ASSERT_EQ(r.points.size(), 2u);
    EXPECT_TRUE(r.biased);
    EXPECT_NEAR(r.points[0].weight, 0.5f, 1e-5);
    // No wedges: the own patch, biased.
    localtriangulation_t lone = Build(polygon, kHoods[5]);
    CalcInterpolation(lone, inside, r);
    ASSERT_EQ(r.points.size(), 1u);
    EXPECT_TRUE(r.biased);
}

TEST(Interpolation, StylesAndDegenerateInput)
{
    PatchTable table({1, 2});
    table.patches[1].total_styles[1] = 5;
    table.patches[1].total_light[1][1] = 8;
    interpolation_t r;
    // The weights are divided by the total of 2, so they count as 0.25 and 0.75: style 0 gives
    // 1.75 in red and style 5 gives 6 in green.
    r.points = {{0, 0.5f}, {1, 1.5f}};
    r.totalweight = 2;
    const int styles[2] = {0, 5};
    vec3_t out[2];
    ApplyInterpolation(r, 2, styles, out);
    EXPECT_FLOAT_EQ(out[0][0], 0.25f * 1 + 0.75f * 2);
    EXPECT_FLOAT_EQ(out[1][1], 0.75f * 8);  // patch 0 has no style 5
    // A zero total must give black instead of a division by zero. out still holds 1.75 from the
    // call before, so the check also shows that it is overwritten.
    r.totalweight = 0;
    ApplyInterpolation(r, 2, styles, out);
    EXPECT_EQ(out[0][0], 0);

    // A non-finite spot and a point-sized polygon give finite weights.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Winding dot = Square(0);
    for (const Neighbourhood& hood : kHoods) {
        localtriangulation_t lt = Build(dot, hood);
        const float spots[3][3] = {{nan, 1, 0}, {1e-7f, 0, 0}, {5, nan, 0}};
        for (const auto& spot : spots) {
            CalcInterpolation(lt, spot, r);
            for (const auto& pt : r.points)
                EXPECT_TRUE(std::isfinite(pt.weight)) << hood.what;
        }
    }
}

TEST(Interpolation, SquareRuleRefusesOtherWedges)
{
    radtest::ResetSettings();
    const Winding polygon = Square(4);
    localtriangulation_t lt = Build(polygon, kHoods[1]);
    const vec3_t spot = {3, 3, 0};
    // Wedge 0 of this neighbourhood is a triangle. Calling the square rule directly skips the
    // choice CalcInterpolation would make.
    std::string out = kztest::ExpectExit([&] {
        interpolation_t r;
        CalcInterpolation_Square(lt, 0, spot, r);
    });
    EXPECT_NE(out.find("CalcInterpolation_Square: internal error: not square."), std::string::npos) << out;
}

}  // namespace

namespace {

// -drawlerp's consistency reports print only at developer level 5 (Spam)
// and leave the values alone.
TEST(Interpolation, DrawLerpReportsOnlyAtSpamLevel)
{
    // The ray along x from the centre: left lies beyond it (error 1) and
    // right before it (error 2).
    const vec3_t dir = {1, 0, 0}, left = {10, -5, 0}, right = {10, 5, 0};
    struct Case {
        bool drawlerp;
        developer_level_e level;
        bool reported;
    };
    // The last case has the higher level without the option, which shows that the level alone does
    // not bring the reports.
    const Case cases[] = {{true, DEVELOPER_LEVEL_SPAM, true},
                          {true, DEVELOPER_LEVEL_FLUFF, false},
                          {false, DEVELOPER_LEVEL_MEGASPAM, false}};
    for (const Case& c : cases) {
        radtest::ResetSettings();
        g_rad.drawlerp = c.drawlerp;
        g_developer = c.level;
        // Starts at a value GetFrac should not return, so the 0 below must come from the call. The
        // ray crosses the segment midway, yet with the ends on the wrong sides the result is 0,
        // reported or not.
        vec_t frac = -1;
        const std::string out = kztest::Capture([&] { frac = GetFrac(left, right, dir, kUpN); });
        EXPECT_EQ(frac, 0);
        EXPECT_EQ(out.find("Debug: triangulation: internal error 1.\n") != std::string::npos, c.reported) << out;
        EXPECT_EQ(out.find("Debug: triangulation: internal error 2.\n") != std::string::npos, c.reported) << out;
    }
    // The option and the level are global and would otherwise leak into later tests.
    radtest::ResetSettings();
}

}  // namespace
