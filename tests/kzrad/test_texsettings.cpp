// Per-texture settings entities: which keys match which textures and which
// values are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "radtest.h"

using kztest::Capture;

namespace {

// A texture's place in the lump set up here is its index in the result arrays: 0 is WALL, 1
// {FENCE, 3 Floor and 4 ORIGIN.
class TexSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        radtest::ResetSettings();
        // Has to come after the reset, which would overwrite it. 0.25 is exact in a float, so the
        // defaults test can compare for equality.
        g_rad.smoothing_threshold = 0.25f;
        // Texture 2 is missing from the lump and matches nothing.
        radtest::SetTextureLump({"WALL", "{FENCE", "", "Floor", "ORIGIN"});
    }
    void TearDown() override
    {
        FreeEntities();
        radtest::ResetSettings();
        radtest::SetTextureLump({});
    }
    // The entities must be loaded before the four readers run, as these take their values from
    // them. Warnings from the parse and from all four readers end up in the one returned string.
    std::string Read(const std::string& entities)
    {
        return Capture([&] {
            radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" + entities);
            ReadCustomChopValue();
            ReadCustomSmoothValue();
            ReadTranslucentTextures();
            ReadLightingCone();
        });
    }
};

// Even with no settings entity, each reader must fill one slot per texture, the nameless one
// included. The sizes are asserted first because the loop indexes all four arrays.
TEST_F(TexSettings, DefaultsForEveryTexture)
{
    Read("");
    ASSERT_EQ(chopscales.size(), 5u);
    ASSERT_EQ(g_smoothvalues.size(), 5u);
    ASSERT_EQ(g_translucenttextures.size(), 5u);
    ASSERT_EQ(g_lightingconeinfo.size(), 5u);
    for (size_t j = 0; j < 5; j++) {
        EXPECT_EQ(chopscales[j], 1.0f);
        EXPECT_EQ(g_smoothvalues[j], 0.25f);
        EXPECT_EQ(g_translucenttextures[j][0], 0.0f);
        EXPECT_EQ(g_lightingconeinfo[j][0], 1.0f);
        EXPECT_EQ(g_lightingconeinfo[j][1], 1.0f);
    }
}

// Keys match textures without regard to case, so "wall" sets WALL. The entity spelled
// Info_Chopscale has no effect: WALL stays at 2, not 9.
TEST_F(TexSettings, ValuesAndRefusals)
{
    std::string out = Read(
        "{\n\"classname\" \"info_chopscale\"\n\"wall\" \"2\"\n\"FLOOR\" \"-1\"\n\"origin\" \"3\"\n}\n"
        "{\n\"classname\" \"Info_Chopscale\"\n\"WALL\" \"9\"\n}\n"
        "{\n\"classname\" \"info_smoothvalue\"\n\"WALL\" \"90\"\n\"{fence\" \"0\"\n}\n"
        "{\n\"classname\" \"info_translucent\"\n\"WALL\" \"0.5\"\n\"{FENCE\" \"0.5 0.5\"\n\"FLOOR\" \"1.2\"\n}\n"
        "{\n\"classname\" \"info_translucent\"\n\"ORIGIN\" \"0.1 0.2 0.3\"\n}\n"
        "{\n\"classname\" \"info_angularfade\"\n\"WALL\" \"3\"\n\"{FENCE\" \"3 0.5\"\n\"FLOOR\" \"-1\"\n"
        "\"ORIGIN\" \"5\"\n}\n"
        "{\n\"classname\" \"info_angularfade\"\n\"WALL\" \"x\"\n}\n");
    EXPECT_EQ(chopscales[0], 2.0f);
    EXPECT_EQ(chopscales[3], 1.0f);  // -1 is not above 0
    EXPECT_EQ(chopscales[4], 1.0f);  // "origin" is never a texture name
    // Angles are stored as cosines: 90 degrees gives about 0, and 0 degrees gives exactly 1.
    EXPECT_NEAR(g_smoothvalues[0], 0.0f, 1e-6);
    EXPECT_EQ(g_smoothvalues[1], 1.0f);
    // A single number fills all three channels. Two numbers are refused, as is 1.2 for lying above
    // 1, and both textures keep 0.
    EXPECT_EQ(g_translucenttextures[0], (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(g_translucenttextures[1][0], 0.0f);
    EXPECT_EQ(g_translucenttextures[3][0], 0.0f);
    // A texture named like the "origin" key can never be given a value.
    EXPECT_EQ(g_translucenttextures[4], (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(g_lightingconeinfo[4], (std::array<float, 2>{1, 1}));
    EXPECT_EQ(g_lightingconeinfo[0], (std::array<float, 2>{3, 2}));  // a later bad value keeps it
    // From "3 0.5" the second number comes out as 1, whereas "3" alone gave WALL a 2 there.
    EXPECT_EQ(g_lightingconeinfo[1], (std::array<float, 2>{3, 1}));
    EXPECT_EQ(g_lightingconeinfo[3], (std::array<float, 2>{1, 1}));
    EXPECT_NE(out.find("Warning: ignore bad translucent value '0.5 0.5'"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: translucent value should be 0.0-1.0"), std::string::npos);
    EXPECT_NE(out.find("Warning: ignore disallowed angular fade value '-1'"), std::string::npos);
    EXPECT_NE(out.find("Warning: ignore bad angular fade value 'x'"), std::string::npos);
}

}  // namespace
