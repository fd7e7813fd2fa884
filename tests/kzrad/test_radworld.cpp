// The final sizing of the light lump.
#include <gtest/gtest.h>

#include <vector>

#include "radtest.h"

using kztest::Capture;
using kztest::ExpectExit;

namespace {

class LightLump : public ::testing::Test {
protected:
    void SetUp() override
    {
        radtest::ResetSettings();
        radtest::SetSoundLevel();
        saved_limit = g_max_map_lightdata;
    }
    void TearDown() override
    {
        g_max_map_lightdata = saved_limit;
        radtest::SetTextureLump({});
    }
    int saved_limit = 0;
};

TEST_F(LightLump, EmptyLumpBecomesOneZeroByte)
{
    g_dlightdata[0] = 0x55;
    Capture([] { SizeLightLump(); });
    EXPECT_EQ(g_lightdatasize, 1);
    EXPECT_EQ(g_dlightdata[0], 0);
}

TEST_F(LightLump, RoomForAFullLightmapOfEveryStyle)
{
    g_lightdatasize = 1200;
    ReserveLightData(30000);
    for (int i = 0; i < 30000; i++)
        g_dlightdata[i] = 0x77;
    g_dfaces[0].lightofs = 1000;
    g_dfaces[0].styles[0] = 0;
    g_dfaces[0].styles[1] = 5;
    Capture([] { SizeLightLump(); });
    EXPECT_EQ(g_lightdatasize, 1000 + 2 * 12675);
    EXPECT_EQ(g_dlightdata[1199], 0x77);  // bytes already in the lump kept
    for (int i = 1200; i < g_lightdatasize; i++)
        ASSERT_EQ(g_dlightdata[i], 0) << i;
}

// The level loader refuses a light lump of exactly the limit, so the lump
// must end below it; offsets near the int range do not wrap.
TEST_F(LightLump, LimitIsExclusive)
{
    const struct {
        int32_t lightofs;
        bool fits;
    } cases[] = {{40000 - 12675 - 1, true}, {40000 - 12675, false}, {INT32_MAX - 10, false}};
    for (const auto& c : cases) {
        radtest::SetSoundLevel();
        g_max_map_lightdata = 40000;
        g_dfaces[0].lightofs = c.lightofs;
        g_dfaces[0].styles[0] = 0;
        if (c.fits) {
            Capture([] { SizeLightLump(); });
            EXPECT_EQ(g_lightdatasize, 39999);
        } else {
            std::string out = ExpectExit([] { SizeLightLump(); });
            EXPECT_NE(out.find("Exceeded MAX_MAP_LIGHTING"), std::string::npos) << out;
            fatal = false;
        }
    }
}

}  // namespace
