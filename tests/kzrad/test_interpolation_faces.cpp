// Patch light interpolated on real faces: a flat floor (with a sliver and
// an unpatched face beside it), an L-shaped floor and a twelve-sided
// cylinder, queried at fixed-seed points. Every patch's weight is read
// back through its own style (see PatchedWorld).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "patchfixture.h"
#include "radtest.h"

namespace {

using patchtest::P3;
using patchtest::PatchedWorld;

constexpr double kPi = 3.14159265358979323846;

struct Fixture {
    const char* what;
    std::function<void(PatchedWorld&)> faces;  // adds the faces
    std::vector<int> queried;                  // faces the points are taken on
};

const Fixture kFixtures[] = {
    {"flat",
     [](PatchedWorld& w) {
         w.Face({0, 0, 0}, {0, 64, 0}, {96, 64, 0}, 2, 3);
         w.Face({96, 0, 0}, {96, 64, 0}, {160, 64, 0}, 3, 2);
         w.Face({160, 0, 0}, {160, 64, 0}, {160.02f, 64, 0}, 2, 1);  // a sliver
         w.Face({0, 64, 0}, {0, 96, 0}, {96, 96, 0}, 0, 0);          // no patches
     },
     {0, 1, 2, 3}},
    {"L-shaped",
     [](PatchedWorld& w) {
         w.Face({0, 0, 0}, {0, 32, 0}, {32, 32, 0}, 1, 1);     // the corner
         w.Face({32, 0, 0}, {32, 32, 0}, {96, 32, 0}, 1, 2);   // arm along x
         w.Face({0, 32, 0}, {0, 96, 0}, {32, 96, 0}, 2, 1);    // arm along y
     },
     {0, 1, 2}},
    {"cylinder",
     [](PatchedWorld& w) {
         const int sides = 12;
         auto at = [&](int i, float z) {
             const double a = 2 * kPi * (i % sides) / sides;
             return P3{(float)(64 * std::cos(a)), (float)(64 * std::sin(a)), z};
         };
         for (int i = 0; i < sides; i++) {
             const P3 d = at(i + 1, 0);
             w.Face(at(i, 0), at(i, 64), at(i + 1, 64), 2, 1, &d);
         }
     },
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
};

std::unique_ptr<PatchedWorld> Make(const Fixture& fx, float smooth = 50, bool lerp = true)
{
    auto w = std::make_unique<PatchedWorld>(smooth, lerp);
    fx.faces(*w);
    w->Finish([](int k) { return 1.0f + 3.0f * (float)k; });
    return w;
}

// A fixed-seed point on one of the fixture's faces.
P3 PointOn(const PatchedWorld& w, int face, patchtest::Stream& rnd)
{
    const auto& f = w.faces[(size_t)face];
    const float u = rnd.Next(), v = rnd.Next();
    return patchtest::Lerp2(f.a, f.b, f.c, u, v);
}

TEST(InterpolationOnFaces, WeightsRangeAndConstantFields)
{
    interpolationscratch_t scratch;
    radtest::ResetSettings();
    for (const Fixture& fx : kFixtures) {
        for (bool lerp : {true, false}) {
            SCOPED_TRACE(std::string(fx.what) + (lerp ? "" : ", -nolerp"));
            auto w = Make(fx, 50, lerp);
            patchtest::Stream rnd(2024);
            int across = 0;  // points lit in part by another face's patches
            for (int i = 0; i < 400; i++) {
                const int face = fx.queried[(size_t)i % fx.queried.size()];
                const P3 p = PointOn(*w, face, rnd);
                float value;
                const std::vector<float> weights = w->Weights(p.data(), face, &value);
                float sum = 0, lo = 1e9f, hi = -1e9f;
                for (size_t k = 0; k < weights.size(); k++) {
                    ASSERT_TRUE(std::isfinite(weights[k])) << "face " << face;
                    EXPECT_GE(weights[k], -1e-6f) << "face " << face << " patch " << k;
                    sum += weights[k];
                    if (weights[k] > 1e-6f && g_patches[k].facenum != face)
                        across++;
                    if (weights[k] > 1e-6f) {
                        lo = std::min(lo, 1.0f + 3.0f * (float)k);
                        hi = std::max(hi, 1.0f + 3.0f * (float)k);
                    }
                }
                ASSERT_TRUE(std::isfinite(value));
                if (!g_face_patches[(size_t)face] && sum == 0) {
                    // Out of reach of its neighbours' patches, a face
                    // without patches of its own takes no light.
                    EXPECT_EQ(value, 0);
                    continue;
                }
                EXPECT_NEAR(sum, 1, 1e-4) << "face " << face << " at " << p[0] << " " << p[1] << " " << p[2];
                EXPECT_GE(value, lo - 1e-3f) << "face " << face;
                EXPECT_LE(value, hi + 1e-3f) << "face " << face;
            }
            // Interpolation reaches across the smooth edges; the nearest
            // patch of the face itself never does.
            if (lerp)
                EXPECT_GT(across, 20);
            else
                EXPECT_EQ(across, 0);
            // A constant field comes back exactly.
            for (patch_s& patch : w->patches)
                VectorFill(patch.total_light[0], 7);
            for (int i = 0; i < 200; i++) {
                const int face = fx.queried[(size_t)i % fx.queried.size()];
                if (!g_face_patches[(size_t)face])
                    continue;
                const P3 p = PointOn(*w, face, rnd);
                const int style = 0;
                vec3_t out;
                InterpolateSampleLight(w->triangulations, scratch, p.data(), face, 1, &style, &out);
                EXPECT_NEAR(out[0], 7, 1e-4) << "face " << face;
            }
        }
    }
}

TEST(InterpolationOnFaces, PatchCentresTakeTheirPatch)
{
    radtest::ResetSettings();
    for (const Fixture& fx : kFixtures) {
        SCOPED_TRACE(fx.what);
        auto w = Make(fx);
        for (int face : fx.queried) {
            const facetriangulation_t* ft = w->triangulations.Face(face);
            ASSERT_NE(ft, nullptr);
            for (const localtriangulation_t& lt : ft->locals) {
                const std::vector<float> weights = w->Weights(lt.center, face);
                EXPECT_NEAR(weights[(size_t)lt.patchnum], 1, 1e-4) << "face " << face << " patch " << lt.patchnum;
            }
        }
    }
}

// The L's arms meet only at the corner face: a patch of one arm never
// takes a patch of the other as a neighbour, as the hard outline of the
// notch lies between them, while the corner face takes both.
TEST(InterpolationOnFaces, WallsOfTheNotchSeparateTheArms)
{
    radtest::ResetSettings();
    auto w = Make(kFixtures[1]);
    auto neighbours = [&](int face) {
        std::vector<int> faces;
        for (const localtriangulation_t& lt : w->triangulations.Face(face)->locals)
            for (const auto& wedge : lt.wedges)
                faces.push_back(g_patches[wedge.patchnum].facenum);
        std::sort(faces.begin(), faces.end());
        faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
        return faces;
    };
    // Both arms reach the others' faces only through the corner; the
    // notch's outline is a wall of each.
    EXPECT_EQ(w->triangulations.Face(1)->neighbours, (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(neighbours(0), (std::vector<int>{1, 2}));
    EXPECT_EQ(neighbours(1), (std::vector<int>{0, 1}));
    EXPECT_EQ(neighbours(2), (std::vector<int>{0, 2}));
    // Far out on an arm, only that arm's patches count.
    const vec3_t tip = {90, 16, 0};
    const std::vector<float> weights = w->Weights(tip, 1);
    for (size_t k = 0; k < weights.size(); k++)
        if (g_patches[k].facenum != 1) {
            EXPECT_EQ(weights[k], 0) << "patch " << k;
        }
}

// Two faces hinged at 30 degrees: next to the edge, a smooth edge lets the
// other face's patch into the light and a hard edge keeps it out.
TEST(InterpolationOnFaces, HardEdgeBlocksSmoothEdgeLetsThrough)
{
    radtest::ResetSettings();
    const float c = (float)std::cos(30 * kPi / 180), s = (float)std::sin(30 * kPi / 180);
    for (float smooth : {50.0f, 20.0f}) {
        SCOPED_TRACE(smooth);
        PatchedWorld w(smooth);
        w.Face({-32, 0, 0}, {-32, 32, 0}, {0, 32, 0}, 1, 2);        // face 0, z = 0
        w.Face({0, 0, 0}, {0, 32, 0}, {32 * c, 32, 32 * s}, 1, 1);  // face 1, turned up
        w.Finish();
        const vec3_t nearedge = {-3, 16, 0};
        const std::vector<float> weights = w.Weights(nearedge, 0);
        if (smooth > 30)
            EXPECT_GT(weights[2], 0.05f);
        else
            EXPECT_EQ(weights[2], 0);
    }
}

}  // namespace
