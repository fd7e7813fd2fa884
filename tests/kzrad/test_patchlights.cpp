// Patch light added to the lightmap samples: which faces depend on which,
// the light each sample gets per style, the coring rule, -nolerp and
// -drawlerp, and the pool's error path.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "patchfixture.h"
#include "radtest.h"

namespace {

using patchtest::P3;

// Two coplanar faces on z = 0 sharing the edge x = 64: face 0 over
// [0, 64] x [0, 64] and face 1 over [64, 128] x [0, 64], each cut into
// 2 x 2 patches (patch 0 covers [0, 32] x [0, 32]). Style 0 light: 2 on
// face 0's patches, 6 on face 1's.
struct Floor : patchtest::PatchedWorld {
    explicit Floor(bool lerp = true) : PatchedWorld(50, lerp)
    {
        Face({0, 0, 0}, {0, 64, 0}, {64, 64, 0}, 2, 2);
        Face({64, 0, 0}, {64, 64, 0}, {128, 64, 0}, 2, 2);
        Finish([](int k) { return k < 4 ? 2.0f : 6.0f; });
        PrepareFacelights(facelights);
    }
    directlights_t lights;  // only the coring levels are read: 0 unless a test sets one
    facelights_t facelights;
};

struct Sample {
    P3 pos;
    int surface;
    std::array<float, MAXLIGHTMAPS> light;  // per slot, all three channels
};

// Face f's styles and samples, set by hand.
void SetSamples(facelights_t& facelights, int f, const std::vector<int>& styles, const std::vector<Sample>& samples)
{
    facesamples_t& fl = facelights.faces[(size_t)f];
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        delete[] fl.samples[k];
        fl.samples[k] = nullptr;
        g_dfaces[f].styles[k] = k < (int)styles.size() ? (uint8_t)styles[(size_t)k] : 255;
    }
    fl.numsamples = (int)samples.size();
    for (size_t k = 0; k < styles.size(); k++) {
        fl.samples[k] = new lightsample_t[samples.size()];
        for (size_t j = 0; j < samples.size(); j++) {
            lightsample_t& s = fl.samples[k][j];
            s.surface = samples[j].surface;
            VectorCopy(samples[j].pos.data(), s.pos);
            VectorFill(s.light, samples[j].light[k]);
        }
    }
}

void RunAddPatchLights(Floor& floor, int threads = 2)
{
    g_numthreads = threads;
    CreateFacelightDependencyList(floor.facelights);
    RunItemsWithScratch<interpolationscratch_t>(g_numfaces, false, [&](interpolationscratch_t& scratch, int f) {
        AddPatchLights(floor.triangulations, floor.lights, floor.facelights, scratch, f);
    });
    FreeFacelightDependencyList();
}

TEST(PatchLights, SampleLightPerStyleTable)
{
    struct Case {
        const char* what;
        std::vector<int> styles;
        Sample sample;
        float coring1;   // coring level of style 1 (patch 0's weight style)
        bool lerp, drawlerp;
        std::vector<std::pair<float, float>> want;  // per slot: channel 0 in [lo, hi]
        float discarded;
    };
    const Case cases[] = {
        {"style 0 gets its patch's light", {0}, {{16, 16, 0}, 0, {1}}, 0, true, false, {{3, 3}}, 0},
        {"a sample lying on the other face takes that face's light", {0}, {{112, 48, 0}, 1, {1}}, 0, true, false,
         {{7, 7}}, 0},
        {"a style no patch carries adds nothing", {0, 9}, {{16, 48, 0}, 0, {1, 0.5f}}, 0, true, false,
         {{3, 3}, {0.5f, 0.5f}}, 0},
        {"above its coring level a patch style is added", {0, 1}, {{16, 16, 0}, 0, {0, 0.2f}}, 1, true, false,
         {{2, 2}, {1.2f, 1.2f}}, 0},
        {"below it the sample keeps its light and the loss is reported", {0, 1}, {{16, 16, 0}, 0, {0, 0.2f}},
         1.5f, true, false, {{2, 2}, {0.2f, 0.2f}}, 1.2f},
        {"across the smooth edge the two faces blend", {0}, {{66, 16, 0}, 1, {0}}, 0, true, false, {{2.2f, 5.8f}},
         0},
        {"-nolerp: the nearest patch of the sample's face", {0}, {{66, 16, 0}, 1, {0}}, 0, false, false,
         {{6, 6}}, 0},
        {"-drawlerp inside the triangulations", {0}, {{20, 20, 0}, 0, {0}}, 0, true, true, {{100, 100}}, 0},
        {"-drawlerp -nolerp: the nearest patch's colour", {0}, {{20, 20, 0}, 0, {0}}, 0, false, true, {{0, 0}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Floor floor(c.lerp);
        g_rad.drawlerp = c.drawlerp;
        floor.lights.corings[1] = c.coring1;
        g_maxdiscardedlight = 0;
        SetSamples(floor.facelights, 0, c.styles, {c.sample});
        SetSamples(floor.facelights, 1, {0}, {});
        RunAddPatchLights(floor);
        for (size_t k = 0; k < c.want.size(); k++) {
            const float got = floor.facelights.faces[0].samples[k][0].light[0];
            EXPECT_GE(got, c.want[k].first - 1e-4f) << "slot " << k;
            EXPECT_LE(got, c.want[k].second + 1e-4f) << "slot " << k;
        }
        EXPECT_NEAR(g_maxdiscardedlight, c.discarded, 1e-5);
        if (c.drawlerp) {
            // Pass one: (100, 100, 0 or 100); the nearest patch: (0, 100, ...).
            const vec_t* got = floor.facelights.faces[0].samples[0][0].light;
            EXPECT_EQ(got[1], 100);
            EXPECT_TRUE(got[2] == 0 || got[2] == 100) << got[2];
        }
    }
}

TEST(PatchLights, DependenciesPoolAndThreads)
{
    Floor floor;
    // Face 1's samples: two on face 0 and one on face 1; face 0's: one on
    // face 1, one on a face that does not exist.
    SetSamples(floor.facelights, 0, {0}, {{{16, 16, 0}, 0, {0}}, {{96, 16, 0}, 1, {0}}, {{5, 5, 0}, 9, {0}}});
    SetSamples(floor.facelights, 1, {0, 3},
               {{{40, 40, 0}, 0, {0, 0}}, {{100, 40, 0}, 1, {0, 0}}, {{60, 10, 0}, 0, {0, 0}}});
    CreateFacelightDependencyList(floor.facelights);
    ASSERT_EQ(g_dependentfacelights.size(), 2u);
    EXPECT_EQ(g_dependentfacelights[0], (std::vector<int>{1, 0}));  // newest first, each once
    EXPECT_EQ(g_dependentfacelights[1], (std::vector<int>{1, 0}));
    FreeFacelightDependencyList();
    EXPECT_TRUE(g_dependentfacelights.empty());

    // The same light on 1 and 7 threads.
    std::vector<float> first;
    for (int threads : {1, 7}) {
        SetSamples(floor.facelights, 0, {0}, {{{16, 16, 0}, 0, {0}}, {{96, 16, 0}, 1, {0}}, {{5, 5, 0}, 9, {0}}});
        SetSamples(floor.facelights, 1, {0, 3},
               {{{40, 40, 0}, 0, {0, 0}}, {{100, 40, 0}, 1, {0, 0}}, {{60, 10, 0}, 0, {0, 0}}});
        RunAddPatchLights(floor, threads);
        std::vector<float> got;
        for (int f = 0; f < 2; f++)
            for (int k = 0; k < 2 && floor.facelights.faces[f].samples[k]; k++)
                for (int j = 0; j < floor.facelights.faces[f].numsamples; j++)
                    got.push_back(floor.facelights.faces[f].samples[k][j].light[0]);
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first);
    }
    // Face 1's samples on face 0 took face 0's light; the sample on no
    // face was left alone.
    EXPECT_NEAR(first[0], 2, 1e-4);
    EXPECT_NEAR(first[1], 6, 1e-4);
    EXPECT_EQ(first[2], 0);
    EXPECT_NEAR(first[3], 2, 1e-4);
}

TEST(PatchLights, StyleOfPatchesOnlyGetsASlot)
{
    Floor floor;
    // Face 1's patches also carry style 4; face 0's samples have direct
    // light of style 0 only. Face 0 reaches face 1's patches across the
    // smooth edge, so it keeps style 4 too.
    for (int k = 0; k < g_num_patches; k++) {
        patch_s& p = g_patches[k];
        memset(p.total_styles, 255, sizeof p.total_styles);
        p.total_styles[0] = 0;
        if (k >= 4) {
            p.total_styles[1] = 4;
            VectorFill(p.total_light[1], 3);
        }
    }
    floor.lights.corings[4] = 0.01f;
    SetSamples(floor.facelights, 0, {0}, {{{16, 16, 0}, 0, {1}}, {{63, 16, 0}, 0, {1}}});
    SetSamples(floor.facelights, 1, {0}, {{{112, 48, 0}, 1, {1}}});
    g_dfaces[0].lightofs = g_dfaces[1].lightofs = -1;
    PrecompLightmapOffsets(floor.triangulations, floor.lights, floor.facelights);
    EXPECT_EQ(g_dfaces[0].styles[1], 4);
    EXPECT_EQ(g_dfaces[1].styles[1], 4);
    RunAddPatchLights(floor);
    EXPECT_NEAR(floor.facelights.faces[0].samples[0][0].light[0], 3, 1e-4);
    EXPECT_NEAR(floor.facelights.faces[0].samples[1][0].light[0], 0, 1e-4);  // far from face 1
    EXPECT_GT(floor.facelights.faces[0].samples[1][1].light[0], 0.1f);      // next to the edge
    EXPECT_NEAR(floor.facelights.faces[1].samples[1][0].light[0], 3, 1e-4);
}

TEST(PatchLights, LightThatIsNotFiniteIsNeitherKeptNorReported)
{
    for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        Floor floor;
        for (int k = 0; k < 4; k++)
            VectorFill(g_patches[k].total_light[0], bad);
        g_maxdiscardedlight = 0;
        SetSamples(floor.facelights, 0, {0}, {{{16, 16, 0}, 0, {1}}});
        SetSamples(floor.facelights, 1, {0}, {{{112, 48, 0}, 1, {1}}});
        RunAddPatchLights(floor);
        EXPECT_EQ(floor.facelights.faces[0].samples[0][0].light[0], 1);
        EXPECT_NEAR(floor.facelights.faces[1].samples[0][0].light[0], 7, 1e-4);
        EXPECT_EQ(g_maxdiscardedlight, 0);
    }
}

TEST(PatchLights, ImpossibleStateInsideThePoolEndsTheRun)
{
    Floor floor;
    for (int f = 0; f < 2; f++)
        for (auto& lt : floor.triangulations.faces[(size_t)f]->locals)
            for (auto& w : lt.wedges)
                w.shape = 7;
    SetSamples(floor.facelights, 0, {0}, {{{20, 20, 0}, 0, {0}}});
    SetSamples(floor.facelights, 1, {0}, {});
    std::string out = kztest::ExpectExit([&floor] { RunAddPatchLights(floor, 3); });
    EXPECT_NE(out.find("CalcInterpolation: internal error: invalid wedge type."), std::string::npos) << out;
    FreeFacelightDependencyList();
}

}  // namespace
