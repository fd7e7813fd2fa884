// Face samples, the styles each face keeps, the final conversion of light
// to bytes and the removal of black style blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "radtest.h"

using kztest::Capture;
using kztest::ExpectExit;

namespace {

// BuildFacelights without position maps nor direct lights over the faces:
// every sample takes its projected point, and the coring levels are those
// of `lights` (0 unless a test sets one).
void BuildWithoutPositions(const directlights_t& lights, facelights_t& facelights)
{
    static const positionmaps_t none;
    PrepareFacelights(facelights);
    RunItemsWithScratch<facelightscratch_t>(g_numfaces, false, [&](facelightscratch_t& scratch, int facenum) {
        BuildFacelights(none, lights, facelights, scratch, facenum);
    });
}

class FinalLight : public ::testing::Test {
protected:
    void SetUp() override
    {
        radtest::ResetSettings();
        radtest::SetSoundLevel();
        radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n}\n");
        FreeFacelights(facelights_);
        g_maxdiscardedlight = 0;
    }
    void TearDown() override
    {
        FreeFacelights(facelights_);
        radtest::SetTextureLump({});
    }
    // The whole chain on the level's faces, on the pool.
    void LightFaces()
    {
        BuildWithoutPositions(lights_, facelights_);
        PrecompLightmapOffsets(triangulations_t{}, lights_, facelights_);
        ScaleDirectLights(facelights_);
        RunThreadsOnIndividual(g_numfaces, false, [this](int facenum) { FinalLightFace(facelights_, facenum); });
        ReduceLightmap(facelights_);
    }
    directlights_t lights_;  // no lights; the coring levels a test sets
    facelights_t facelights_;
};

TEST_F(FinalLight, ConversionTable)
{
    struct Case {
        const char* what;
        vec_t in[3];
        float scale, gamma, limiter;
        bool overload;
        uint8_t minlight;
        vec_t minlight_f;
        int out[3];
    };
    const Case cases[] = {
        // 0.5 x 2 = 1, then 256 x (1/256)^0.55 = 12.13.
        {"defaults", {0.5f, 0.5f, 0.5f}, 2, 0.55f, 188, false, 0, 0, {12, 12, 12}},
        {"negative and zero", {0, 0, 0}, 2, 0.55f, 188, false, 0, 0, {0, 0, 0}},
        {"rounding", {2.5f, 2.49f, 0.49f}, 1, 1, 188, false, 0, 0, {3, 2, 0}},
        {"limiter scales all channels", {300, 150, 0}, 1, 1, 188, false, 0, 0, {188, 94, 0}},
        {"below the limiter", {180, 150, 0}, 1, 1, 188, false, 0, 0, {180, 150, 0}},
        {"overload kept bright", {300, 150, 0}, 1, 1, 188, true, 0, 0, {300, 150, 0}},
        {"overload dims the rest", {100, 50, 20}, 1, 1, 188, true, 0, 0, {10, 5, 2}},
        {"-minlight", {0, 30, 0}, 1, 1, 188, false, 20, 0, {20, 30, 20}},
        {"_minlight before gamma", {0, 0, 0}, 1, 0.5f, 188, false, 0, 64, {128, 128, 128}},
        // No byte clamp yet (that comes after style 0 is subtracted).
        {"above a byte without limiter", {300, 256, 3}, 1, 1, -1, false, 0, 0, {300, 256, 3}},
        {"huge without limiter saturates", {1e30f, 1e12f, 3}, 1, 1, -1, false, 0, 0,
         {FINAL_LIGHT_MAX, FINAL_LIGHT_MAX, 3}},
        {"huge default gamma, no limiter", {1e30f, 1e30f, 1e30f}, 2, 0.55f, -1, false, 0, 0,
         {FINAL_LIGHT_MAX, FINAL_LIGHT_MAX, FINAL_LIGHT_MAX}},
        // A scale or gamma that takes a channel past the float range keeps
        // it the brightest, never a black sample.
        {"scale past the float range, limiter", {300, 150, 0}, 1e38f, 1, 188, false, 0, 0, {188, 188, 0}},
        {"gamma past the float range, limiter", {1e6f, 1e6f, 0}, 1, 30, 188, false, 0, 0, {188, 188, 0}},
        {"scale past the float range, overload", {300, 0, 0}, 1e38f, 1, 188, true, 0, 0,
         {FINAL_LIGHT_MAX, 0, 0}},
        {"scale past the float range, no limiter", {300, 0, 0}, 1e38f, 1, -1, false, 0, 0,
         {FINAL_LIGHT_MAX, 0, 0}},
    };
    for (const Case& c : cases) {
        radtest::ResetSettings();
        for (int k = 0; k < 3; k++) {
            g_rad.colour_lightscale[k] = c.scale;
            g_rad.colour_qgamma[k] = c.gamma;
        }
        g_rad.limitthreshold = c.limiter;
        g_rad.drawoverload = c.overload;
        g_rad.minlight = c.minlight;
        int out[3];
        FinalLightValue(c.in, c.minlight_f, out);
        EXPECT_EQ(out[0], c.out[0]) << c.what;
        EXPECT_EQ(out[1], c.out[1]) << c.what;
        EXPECT_EQ(out[2], c.out[2]) << c.what;
    }
    // Gamma per channel: 64 of 256 through 0.5, 1 and 2.
    radtest::ResetSettings();
    g_rad.colour_lightscale[0] = g_rad.colour_lightscale[1] = g_rad.colour_lightscale[2] = 1;
    g_rad.colour_qgamma[0] = 0.5f, g_rad.colour_qgamma[1] = 1, g_rad.colour_qgamma[2] = 2;
    const vec_t in[3] = {64, 64, 64};
    int out[3];
    FinalLightValue(in, 0, out);
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[1], 64);
    EXPECT_EQ(out[2], 16);
    EXPECT_EQ(FinalLightChannel(-1e300), 0);
    EXPECT_EQ(FinalLightChannel(std::nan("")), 0);
    EXPECT_EQ(FinalLightChannel(1e300), FINAL_LIGHT_MAX);
    EXPECT_EQ(FinalLightChannel(INFINITY), FINAL_LIGHT_MAX);
}

// The block of a style other than 0 holds final(style 0 + style s) minus
// final(style 0), subtracted before either is clamped to a byte: with the
// limiter off (or a threshold above 255, or -drawoverload) a bright style-0
// sample must not swallow the other style's light. Scale and gamma 1.
TEST_F(FinalLight, OtherStylesSubtractStyleZeroBeforeTheByteClamp)
{
    struct Case {
        const char* what;
        float limiter;
        bool overload;
        vec_t style0, style7;
        int block0, block7;
    };
    const Case cases[] = {
        {"no limiter", -1, false, 300, 100, 255, 100},
        {"threshold above a byte", 1000, false, 300, 100, 255, 100},
        {"-drawoverload", 188, true, 300, 100, 255, 100},
        {"both below a byte", -1, false, 100, 50, 100, 50},
        {"limiter scales the sum", 188, false, 150, 150, 150, 38},  // 300 -> 188, minus 150
    };
    for (const Case& c : cases) {
        radtest::ResetSettings();
        FreeFacelights(facelights_);
        g_rad.ambient[0] = g_rad.ambient[1] = g_rad.ambient[2] = 1;
        Capture([this] { BuildWithoutPositions(lights_, facelights_); });
        for (int k = 0; k < 3; k++)
            g_rad.colour_lightscale[k] = g_rad.colour_qgamma[k] = 1;
        g_rad.limitthreshold = c.limiter;
        g_rad.drawoverload = c.overload;
        facesamples_t& fl = facelights_.faces[0];
        ASSERT_EQ(fl.numsamples, 25);
        ASSERT_NE(fl.samples[0], nullptr);
        fl.samples[1] = new lightsample_t[25];
        for (int j = 0; j < 25; j++) {
            fl.samples[1][j] = fl.samples[0][j];
            VectorFill(fl.samples[0][j].light, c.style0);
            VectorFill(fl.samples[1][j].light, c.style7);
        }
        dface_t& f = g_dfaces[0];
        f.styles[0] = 0, f.styles[1] = 7, f.styles[2] = f.styles[3] = 255;
        f.lightofs = 0;
        ReserveLightData(150);
        g_lightdatasize = 150;
        Capture([this] { FinalLightFace(facelights_, 0); });
        for (int j = 0; j < 25 * 3; j++) {
            ASSERT_EQ(g_dlightdata[j], c.block0) << c.what << " byte " << j;
            ASSERT_EQ(g_dlightdata[75 + j], c.block7) << c.what << " byte " << j;
        }
    }
}

// A dropped style is reported at the face's centroid in the world, as the
// patches placed it (for a brush entity's face, with the entity's offset).
TEST_F(FinalLight, BrightnessLossIsReportedAtTheFaceCentroidTable)
{
    g_rad.ambient[0] = g_rad.ambient[1] = g_rad.ambient[2] = 64;
    Capture([this] { BuildWithoutPositions(lights_, facelights_); });
    const vec3_t table = {100, 200, 300};
    VectorCopy(table, g_face_centroids[0]);
    VectorClear(g_maxdiscardedpos);
    // Style 5 at 0.005 is below its coring level (1 x 0.01): dropped.
    facesamples_t& fl = facelights_.faces[0];
    fl.samples[1] = new lightsample_t[(size_t)fl.numsamples];
    for (int j = 0; j < fl.numsamples; j++) {
        fl.samples[1][j] = fl.samples[0][j];
        VectorFill(fl.samples[1][j].light, 0.005f);
    }
    g_dfaces[0].styles[1] = 5;
    lights_.corings[5] = 1;
    Capture([this] { PrecompLightmapOffsets(triangulations_t{}, lights_, facelights_); });
    EXPECT_EQ(g_dfaces[0].styles[1], 255);
    EXPECT_FLOAT_EQ(g_maxdiscardedlight, 0.005f);
    EXPECT_EQ(g_maxdiscardedpos[0], 100);
    EXPECT_EQ(g_maxdiscardedpos[1], 200);
    EXPECT_EQ(g_maxdiscardedpos[2], 300);
}

TEST_F(FinalLight, StylesKeptPerFace)
{
    // Five styles of equal strength: style 0 and the three lowest others.
    vec_t total[MAX_STYLES_CORED] = {};
    for (int s : {0, 9, 5, 2, 7})
        total[s] = 50;
    uint8_t styles[MAXLIGHTMAPS];
    PickFaceStyles(total, styles);
    EXPECT_EQ(std::vector<int>(styles, styles + 4), (std::vector<int>{0, 2, 5, 7}));
    EXPECT_EQ(total[9], 50);  // left for the brightness-loss report
    // A later style must beat the best by more than 1e-5; a style needs
    // more than 1e-5 at all.
    vec_t close[MAX_STYLES_CORED] = {};
    close[3] = 10, close[4] = 10.000001f, close[6] = 11, close[8] = 1e-6f;
    PickFaceStyles(close, styles);
    EXPECT_EQ(std::vector<int>(styles, styles + 4), (std::vector<int>{0, 6, 3, 4}));
    vec_t none[MAX_STYLES_CORED] = {};
    none[8] = 1e-6f;
    PickFaceStyles(none, styles);
    EXPECT_EQ(std::vector<int>(styles, styles + 4), (std::vector<int>{0, 255, 255, 255}));

    // Face slots by peak: slot 0 always, then the brightest, the first of
    // equal peaks, none without light.
    const vec_t peaks[] = {0, 5, 5, 5, 5, 0};
    int chosen[MAXLIGHTMAPS];
    ReduceFaceSlots(peaks, 6, chosen);
    EXPECT_EQ(std::vector<int>(chosen, chosen + 4), (std::vector<int>{0, 1, 2, 3}));
    const vec_t dim[] = {0, 1e-6f, 3};
    ReduceFaceSlots(dim, 3, chosen);
    EXPECT_EQ(std::vector<int>(chosen, chosen + 4), (std::vector<int>{0, 2, -1, -1}));
}

TEST_F(FinalLight, AmbientFaceGetsOneUniformBlock)
{
    g_rad.ambient[0] = g_rad.ambient[1] = g_rad.ambient[2] = 64;  // -ambient 0.5
    Capture([this] { LightFaces(); });
    const dface_t& f = g_dfaces[0];
    EXPECT_EQ(facelights_.faces[0].numsamples, 25);  // 64 x 64 texels: 5 x 5 samples
    EXPECT_EQ(f.styles[0], 0);
    EXPECT_EQ(f.styles[1], 255);
    EXPECT_EQ(f.lightofs, 0);
    ASSERT_EQ(g_lightdatasize, 75);
    for (int b = 0; b < 75; b++)
        ASSERT_EQ(g_dlightdata[b], 175) << b;
    // Sample points sit on the texture grid of the face plane.
    EXPECT_EQ(facelights_.faces[0].samples[0][6].pos[0], 16);
    EXPECT_EQ(facelights_.faces[0].samples[0][6].pos[1], 16);
    EXPECT_EQ(facelights_.faces[0].samples[0][6].pos[2], 0);
}

TEST_F(FinalLight, BlackAndStrippedFacesLoseTheirBlocks)
{
    // No light at all: no style left, the offset at the lump's end.
    Capture([this] { LightFaces(); });
    EXPECT_EQ(g_dfaces[0].styles[0], 255);
    EXPECT_EQ(g_dfaces[0].lightofs, 0);
    EXPECT_EQ(g_lightdatasize, 0);

    // A black style-0 block is dropped and the next block moves up.
    g_dfaces[0].styles[0] = 0, g_dfaces[0].styles[1] = 3;
    g_dfaces[0].lightofs = 0;
    ReserveLightData(150);
    g_lightdatasize = 150;
    for (int b = 0; b < 150; b++)
        g_dlightdata[b] = b < 75 ? 0 : (uint8_t)b;
    ReduceLightmap(facelights_);
    EXPECT_EQ(g_dfaces[0].styles[0], 3);
    EXPECT_EQ(g_dfaces[0].styles[1], 255);
    ASSERT_EQ(g_lightdatasize, 75);
    EXPECT_EQ(g_dlightdata[0], 75);
    EXPECT_EQ(g_dlightdata[74], 149);

    // vorq_striprad: no light data whatever the blocks hold.
    radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n\"vorq_striprad\" \"1\"\n}\n");
    g_rad.ambient[0] = 64;
    Capture([this] { LightFaces(); });
    EXPECT_EQ(g_dfaces[0].styles[0], 255);
    EXPECT_EQ(g_lightdatasize, 0);
}

TEST_F(FinalLight, SpecialFacesStayUnlitAndDitherIsRepeatable)
{
    g_rad.ambient[0] = g_rad.ambient[1] = g_rad.ambient[2] = 20;
    g_rad.colour_jitter_hack[0] = g_rad.colour_jitter_hack[2] = 8;
    g_rad.jitter_hack[1] = 6;
    Capture([this] { LightFaces(); });
    std::vector<uint8_t> first(g_dlightdata, g_dlightdata + g_lightdatasize);
    ASSERT_EQ(first.size(), 75u);
    bool varied = false;
    for (size_t b = 3; b < first.size(); b++)
        varied = varied || first[b] != first[b % 3];
    EXPECT_TRUE(varied);
    g_numthreads = 4;
    Capture([this] { LightFaces(); });
    EXPECT_EQ(std::vector<uint8_t>(g_dlightdata, g_dlightdata + g_lightdatasize), first);

    g_texinfo[0].flags = TEX_SPECIAL;
    Capture([this] { LightFaces(); });
    EXPECT_EQ(g_dfaces[0].styles[0], 255);
    EXPECT_EQ(g_dfaces[0].lightofs, -1);
    EXPECT_EQ(facelights_.faces[0].samples[0], nullptr);
}

TEST_F(FinalLight, BadExtentsEndTheRun)
{
    // 65 x 16 texels along s: 65 units of extent.
    g_dvertexes[1].point[0] = g_dvertexes[2].point[0] = 1040;
    std::string out = ExpectExit([this] { BuildWithoutPositions(lights_, facelights_); });
    EXPECT_NE(out.find("Bad surface extents (65 x 4)"), std::string::npos) << out;
    EXPECT_NE(out.find("for Face 0 (texture WALL) at "), std::string::npos) << out;
}

}  // namespace
