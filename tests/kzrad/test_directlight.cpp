// Direct light: the sky direction sets, light records made from entities,
// and the light arriving at a point of the one-room test world (empty for
// 0 < x < 64 below z = 64, sky above, solid beyond x = 64, water below x = 0).
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "worldfixture.h"

using namespace worldtest;

namespace {

// Degrees times this give radians, and radians divided by it give degrees again, as the sun test
// does with acos.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// The world with a floor face (face 0, texture axes x and y) and lights from
// entity text, filed by CreateDirectLights.
void LightWorld(directlights_t& lights, const std::string& entities, std::string* log = nullptr, bool create = true)
{
    // Callers set g_rad before this, because the coring thresholds below and the light creation
    // read it.
    BuildWorld();
    // The floor lies at z = 0 with its normal up, so expected distances to a floor point can be
    // taken straight from a light's z.
    const int floorplane = AddPlane(0, 0, 1, 0, PLANE_Z);
    AddFace({{{0, -64, 0}}, {{0, 64, 0}}, {{64, 64, 0}}, {{64, -64, 0}}}, floorplane, 0, AddTexinfo(0));
    g_dmodels[0].visleafs = 4;
    g_dmodels[0].numfaces = 1;
    PrepareTracing();
    // No patches are left over from an earlier test, so the lists start from the entity text
    // alone.
    g_num_patches = 0;
    lights.corings[0] = 0;  // as CreateDirectLights makes them
    // The thresholds are filled in here too, so they hold values even when create is false. Style
    // 0 has threshold 0 and the loop starts at style 1.
    for (int s = 1; s < MAX_STYLES_CORED; s++)
        lights.corings[s] = g_rad.coring;
    // This maximum is a global, so a loss recorded by an earlier test would otherwise carry over.
    g_maxdiscardedlight = 0;
    SetEntities("{\"classname\" \"worldspawn\"}" + entities);
    BuildDiffuseNormals();
    // With create false the world is ready but the lists are not filled. A test that expects
    // CreateDirectLights to end the run makes that call itself, inside its own capture.
    if (!create)
        return;
    const std::string out = kztest::Capture([&lights] { CreateDirectLights(lights); });
    if (log)
        *log = out;
}

// The result of one gather: light[i] belongs to styles[i], and the first 255 in styles ends the
// used slots.
struct Gathered {
    vec3_t light[ALLSTYLES];
    uint8_t styles[ALLSTYLES];
    samplesink_t sink;  // what the gather dropped
    // The light of a style, zero when it was not stored.
    const vec_t* Of(int style) const
    {
        // Static, because a pointer to it is returned and must outlive the call. A pointer to a
        // stored light points into this object instead and is good only as long as the object
        // lives.
        static const vec3_t zero = {0, 0, 0};
        for (int i = 0; i < ALLSTYLES && styles[i] != 255; i++)
            if (styles[i] == style)
                return light[i];
        return zero;
    }
};

// Gathers the light at one point into a fresh result. Coring losses land in that result's own
// sink, so two calls in one test do not mix their records.
Gathered Gather(const directlights_t& lights, const std::array<float, 3>& point, const std::array<float, 3>& normal,
                int pass = 0)
{
    Gathered g;
    memset(g.light, 0, sizeof g.light);
    // 255 in every slot marks them all as empty, which is also what Of relies on to stop.
    memset(g.styles, 255, sizeof g.styles);
    // All 64 leaf bits are set, so no light of this small world is left out for visibility. A dark
    // result then has to come from the trace, the angle, the cone or the coring.
    const uint8_t pvs[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    GatherSampleLight(lights, g.sink, point.data(), pvs, normal.data(), g.light, g.styles, pass, 0, 0);
    // Slot 0 is checked whatever its style. When nothing was stored it still holds the zeros from
    // above and passes.
    for (int k = 0; k < 3; k++)
        EXPECT_TRUE(std::isfinite(g.light[0][k]));
    return g;
}

// All lights of the world's lists, in list order.
std::vector<const lightsource_t*> Lights(const directlights_t& lights)
{
    // The pointers are borrowed from the lists, so callers must be done with them before
    // DeleteDirectLights.
    std::vector<const lightsource_t*> all;
    for (int leaf : lights.lightleafs)
        for (const lightsource_t* l = lights.directlights[leaf]; l; l = l->next)
            all.push_back(l);
    return all;
}

// Checks the direction table level by level, with the weights treated as shares of the whole
// sphere.
TEST(SkyNormals, EveryLevelCoversTheSphereWithUnitDirectionsAndWeightsSummingToOne)
{
    BuildDiffuseNormals();
    for (int level = 1; level <= SKYLEVELMAX; level++) {
        SCOPED_TRACE(level);
        // The count is 4 to the power of the level, plus 2: 6 at level 1, 18 at level 2, 66 at
        // level 3. These are the corner counts of an octahedron whose faces are split in four from
        // one level to the next. The check is fatal because the loop below indexes by this count.
        ASSERT_EQ(g_numskynormals[level], (1 << (2 * level)) + 2);
        double sum = 0, mean[3] = {0, 0, 0};
        // Weights lie between 0 and 1, so these starting values give way to the first real weight.
        double wmin = 1, wmax = 0;
        for (int i = 0; i < g_numskynormals[level]; i++) {
            const vec_t* v = g_skynormals[level][i];
            EXPECT_NEAR(VectorLength(v), 1.0, 1e-5);
            const double w = g_skynormalsizes[level][i];
            sum += w;
            wmin = std::min(wmin, w);
            wmax = std::max(wmax, w);
            for (int k = 0; k < 3; k++)
                mean[k] += w * v[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // Spread evenly: the weighted mean direction is the centre, and no
        // direction weighs more than a few times another.
        for (double m : mean)
            EXPECT_NEAR(m, 0.0, 1e-5);
        EXPECT_GT(wmin, 0);
        EXPECT_LT(wmax / wmin, 4.0);
    }
    // The six directions of level 1 are the axes, with +x first and -z last.
    EXPECT_FLOAT_EQ(g_skynormals[1][0][0], 1);
    EXPECT_FLOAT_EQ(g_skynormals[1][5][2], -1);
}

// Each light entity has its own y, 0 to 7, which later serves as its key. Two of the eight are
// refused: y = 2 for having two numbers in its value, y = 6 for style 255. That leaves the six the
// log must report.
TEST(DirectLights, LightEntitiesBecomeRecords)
{
    directlights_t lights;
    g_rad = radsettings_t{};
    std::string log;
    LightWorld(lights, "{\"classname\" \"light\" \"origin\" \"32 0 32\" \"_light\" \"100\"}"
                       "{\"classname\" \"light\" \"origin\" \"32 1 32\" \"_light\" \"255 128 0 200\" \"_fade\" \"3\"}"
                       "{\"classname\" \"light\" \"origin\" \"32 2 32\" \"_light\" \"10 20\"}"
                       "{\"classname\" \"light_spot\" \"origin\" \"32 3 32\" \"_light\" \"10\" \"angles\" \"-30 0 0\" "
                       "\"_cone2\" \"20\"}"
                       "{\"classname\" \"light_spot\" \"origin\" \"32 4 32\" \"_light\" \"10\" \"angle\" \"-1\" "
                       "\"_cone\" \"30\"}"
                       "{\"classname\" \"light\" \"origin\" \"32 5 32\" \"_light\" \"10\" \"target\" \"aim\"}"
                       "{\"classname\" \"info_null\" \"origin\" \"32 5 0\" \"targetname\" \"aim\"}"
                       "{\"classname\" \"light_shadow\" \"style\" \"5\"}"
                       "{\"classname\" \"light\" \"origin\" \"32 6 32\" \"_light\" \"10\" \"style\" \"-255\"}"
                       "{\"classname\" \"light\" \"origin\" \"32 7 32\" \"_light\" \"10\" \"style\" \"3\" "
                       "\"vorq_stylecoring\" \"2\"}",
                       &log);
    EXPECT_NE(log.find("light at (32.000000,2.000000,32.000000) has bad or missing '_light' value : '10 20'"),
              std::string::npos);
    EXPECT_NE(log.find("invalid style 255"), std::string::npos);
    EXPECT_NE(log.find("6 direct lights and 0 fast direct lights"), std::string::npos) << log;
    EXPECT_NE(log.find("3 light styles"), std::string::npos) << log;  // 0, 5 and 3
    EXPECT_FLOAT_EQ(lights.corings[3], 2);  // its light's "vorq_stylecoring"
    // Style 5 comes only from the light_shadow entity, which sets no coring, so the general
    // threshold stays.
    EXPECT_FLOAT_EQ(lights.corings[5], g_rad.coring);
    EXPECT_FLOAT_EQ(lights.corings[0], 0);

    // Keying by y makes the checks independent of the order of the lists. Two lights with the same
    // y would overwrite each other and show up in the size check.
    std::map<int, const lightsource_t*> byy;  // by the origin's y
    for (const lightsource_t* l : Lights(lights))
        byy[(int)l->origin[1]] = l;
    ASSERT_EQ(byy.size(), 6u);
    struct Case {
        int y;
        emittype_t type;
        float intensity[3];
        float normal[3];
        float stopdot, stopdot2, fade;
    };
    const float c30 = (float)cos(30 * kDeg), s30 = (float)sin(30 * kDeg);
    // A fourth number in '_light' rescales the colour by itself over 255: 255 128 0 200 becomes
    // 200, about 100.4 and 0, and the factor 200 * 200 / 10 = 4000 follows. At y = 4 only '_cone'
    // is given, so both cone cosines are those of 30 degrees. At y = 5 the target turns a plain
    // light into a spot aimed straight down, with both cones at 10 degrees.
    const Case cases[] = {
        {0, emit_point, {100000, 100000, 100000}, {0, 0, 0}, 0, 0, 1},
        {1, emit_point, {200 * 4000.0f, 128 * (200 / 255.0f) * 4000, 0}, {0, 0, 0}, 0, 0, 3},
        {3, emit_spotlight, {10, 10, 10}, {c30, 0, -s30}, (float)cos(10 * kDeg), (float)cos(20 * kDeg), 1},
        {4, emit_spotlight, {10, 10, 10}, {0, 0, 0}, c30, c30, 1},
        {5, emit_spotlight, {10, 10, 10}, {0, 0, -1}, (float)cos(10 * kDeg), (float)cos(10 * kDeg), 1},
        {7, emit_point, {100, 100, 100}, {0, 0, 0}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.y);
        // Fatal on purpose: the lookup below would insert a null pointer for a missing y, and the
        // checks after it would follow that pointer.
        ASSERT_TRUE(byy.count(c.y));
        const lightsource_t* l = byy[c.y];
        EXPECT_EQ(l->type, c.type);
        const float* want = c.intensity;
        for (int k = 0; k < 3; k++) {
            // Point lights are listed with, spot lights before, the factor
            // of the brightest channel's square over 10.
            const float m = std::max(want[0], std::max(want[1], want[2]));
            // For a spot of 10 the factor is 10 * 10 / 10 = 10, so the record must hold 100. Point
            // rows of the table already include it: 100 gives 100 * 1000 = 100000.
            const float scale = c.type == emit_point ? 1 : m * m / 10;
            // The tolerance is relative for bright lights, with a small fixed part so that a
            // channel expected to be 0 has some room as well.
            EXPECT_NEAR(l->intensity[k], want[k] * scale, 1e-3 * want[k] * scale + 1e-3);
            EXPECT_NEAR(l->normal[k], c.normal[k], 1e-5);
        }
        EXPECT_NEAR(l->stopdot, c.stopdot, 1e-6);
        EXPECT_NEAR(l->stopdot2, c.stopdot2, 1e-6);
        EXPECT_FLOAT_EQ(l->fade, c.fade);
    }
    DeleteDirectLights(lights);
}

TEST(DirectLights, SunSpreadGivesDirectionsNearTheSunWithUnitWeight)
{
    directlights_t lights;
    for (float spread : {0.0f, 5.0f, 40.0f}) {
        SCOPED_TRACE(spread);
        g_rad = radsettings_t{};
        LightWorld(lights, "{\"classname\" \"light_environment\" \"origin\" \"32 0 32\" \"_light\" \"100\" "
                           "\"angles\" \"-90 0 0\" \"_spread\" \"" +
                           std::to_string(spread) + "\"}");
        const auto all = Lights(lights);
        ASSERT_EQ(all.size(), 1u);
        const lightsource_t* l = all[0];
        EXPECT_EQ(l->type, emit_skylight);
        EXPECT_FLOAT_EQ(l->intensity[0], 100);  // sky lights are not scaled
        // A spread of 0 must leave exactly the one sun direction, and any other spread must split
        // it into several. The loop below relies on the count.
        ASSERT_EQ(l->numsunnormals > 1, spread > 0);
        double sum = 0, widest = 0;
        for (int i = 0; i < l->numsunnormals; i++) {
            sum += l->sunnormalweights[i];
            // Rounding can push the dot product of two unit vectors just above 1, where acos gives
            // NaN, hence the cap.
            widest = std::max(widest, acos(std::min(1.0f, DotProduct(l->sunnormals[i], l->normal))) / kDeg);
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // For a spread of 40 the widest direction may reach 42.01 degrees and must pass 32. For a
        // spread of 0 only the fixed 0.01 degrees remains as room for rounding.
        EXPECT_LE(widest, spread * 1.05 + 0.01);  // pulled to about the spread
        if (spread > 0) {
            EXPECT_GT(widest, spread * 0.8);
        }
        DeleteDirectLights(lights);
    }
    // Here the creation is expected to end the run, so the world is built without it and the call
    // is made under ExpectExit.
    LightWorld(lights, "{\"classname\" \"light_environment\" \"origin\" \"32 0 32\" \"_light\" \"100\" "
                       "\"_spread\" \"181\"}",
                       nullptr, false);
    const std::string out = kztest::ExpectExit([&lights] { CreateDirectLights(lights); });
    EXPECT_NE(out.find("Invalid spread angle '181'"), std::string::npos) << out;
    DeleteDirectLights(lights);
}

TEST(GatherSampleLight, PointLightFollowsTheDistanceLawAndTheCosine)
{
    directlights_t lights;
    g_rad = radsettings_t{};
    LightWorld(lights, "{\"classname\" \"light\" \"origin\" \"32 0 32\" \"_light\" \"100\"}");
    // The value 100 times the point light's factor 100 * 100 / 10.
    const float I = 100000;
    struct Case {
        std::array<float, 3> point, normal;
        float expect;
    };
    const float c45 = (float)cos(45 * kDeg);
    // Straight below at distance 32 the light is 100000 / 1024, about 97.7. Moving the point 32
    // units sideways doubles the squared distance and adds a cosine of 45 degrees, which leaves
    // about 34.5.
    const Case cases[] = {
        {{32, 0, 16}, {0, 0, 1}, I / (16 * 16)},
        {{32, 0, 0}, {0, 0, 1}, I / (32 * 32)},
        {{32, 0, 0}, {c45, 0, c45}, I * c45 / (32 * 32)},
        {{32, 32, 0}, {0, 0, 1}, I * c45 / (2 * 32 * 32)},
        {{32, 0, 31.5f}, {0, 0, 1}, I},    // nearer than 1 counts as 1
        {{32, 0, 32}, {0, 0, 1}, 0},       // at the light: no direction
        {{32, 0, 0}, {0, 0, -1}, 0},       // facing away
        {{32, 0, 0}, {1, 0, 0}, 0},        // grazing
        {{-32, 0, 0}, {0, 0, 1}, 0},       // behind the water's boundary
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point[0] << " " << c.point[1] << " " << c.point[2]);
        const Gathered g = Gather(lights, c.point, c.normal);
        // The tolerance scales with the expected value, so the rows that expect 0 demand exactly
        // 0. Of gives zero for a style that was not stored, so both ways of being dark pass.
        EXPECT_NEAR(g.Of(0)[0], c.expect, c.expect * 1e-4);
        EXPECT_FLOAT_EQ(g.Of(0)[0], g.Of(0)[2]);
    }
    // The fast pass does not see a light of the fine samples.
    EXPECT_EQ(Gather(lights, {32, 0, 0}, {0, 0, 1}, 1).styles[0], 255);
    DeleteDirectLights(lights);
}

TEST(GatherSampleLight, SpotConeFullInsideLinearAcrossTheEdgeNothingBeyond)
{
    directlights_t lights;
    g_rad = radsettings_t{};
    LightWorld(lights, "{\"classname\" \"light_spot\" \"origin\" \"32 0 48\" \"_light\" \"10\" \"angles\" \"-90 0 0\" "
                       "\"_cone\" \"30\" \"_cone2\" \"45\"}");
    // The value 10 times the spot's factor 10 * 10 / 10, so 100.
    const float I = 10 * (10 * 10 / 10.0f);
    const float inner = (float)cos(30 * kDeg), outer = (float)cos(45 * kDeg);
    // The angles lie on both sides of the inner edge at 30 and the outer edge at 45 degrees but
    // never on an edge, where rounding would decide the branch.
    for (double angle : {0.0, 20.0, 29.0, 31.0, 40.0, 44.0, 46.0, 60.0}) {
        SCOPED_TRACE(angle);
        // The spot hangs 48 above the floor and points straight down, so this offset puts the
        // floor point at the given angle from its axis.
        const float y = (float)(48 * tan(angle * kDeg));
        const float d2 = 48 * 48 + y * y;
        const float e = (float)cos(angle * kDeg);
        // The floor faces up and the cone points down, so both cosines are the same e. At 40
        // degrees e is 0.766 and d2 about 3926, giving 0.0149. The edge blend of about 0.371
        // brings that down to 0.0055.
        float expect = e * e / d2 * I;  // receiver cosine times cone cosine
        // Cosines fall as angles grow, so a value at or under the outer cosine means outside the
        // cone.
        if (e <= outer)
            expect = 0;
        else if (e <= inner)
            expect *= (e - outer) / (inner - outer);
        const Gathered g = Gather(lights, {32, y, 0}, {0, 0, 1});
        EXPECT_NEAR(g.Of(0)[1], expect, 1e-4 * I / d2);
    }
    DeleteDirectLights(lights);
}

TEST(GatherSampleLight, SunReachesThroughTheSkyAndNotThroughSolid)
{
    directlights_t lights;
    struct Case {
        const char* angles;
        std::array<float, 3> point;
        float expect;
    };
    // Light at "-45 180 0" travels down towards -x, so the way back climbs towards +x and meets
    // the solid at x = 64 when it is only at z = 32, below the sky. At "-60 90 0" the way back
    // stays at x = 32 and reaches z = 64 about 37 units along y, and the floor gets 200 * sin 60,
    // about 173.2.
    const Case cases[] = {
        {"-90 0 0", {32, 0, 0}, 200},                          // straight down through the sky above
        {"-60 90 0", {32, 0, 0}, 200 * (float)sin(60 * kDeg)},  // slanted along y, still reaching the sky
        {"-45 180 0", {32, 0, 0}, 0},                          // the way back runs into the solid at x = 64
        {"45 0 0", {32, 0, 0}, 0},                             // shining upwards: below the horizon
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angles);
        g_rad = radsettings_t{};
        // The diffuse light is set to 0 so that the sun alone decides the result.
        LightWorld(lights, std::string("{\"classname\" \"light_environment\" \"origin\" \"32 0 32\" \"_light\" \"200\" "
                                       "\"_diffuse_light\" \"0\" \"angles\" \"") +
                           c.angles + "\"}");
        const Gathered g = Gather(lights, c.point, {0, 0, 1});
        EXPECT_NEAR(g.Of(0)[0], c.expect, 1e-3);
        DeleteDirectLights(lights);
    }
}

TEST(GatherSampleLight, TextureLightLightsItsFrontOnlyAndCoringDropsWeakStyles)
{
    directlights_t lights;
    g_rad = radsettings_t{};
    LightWorld(lights, "{\"classname\" \"light\" \"origin\" \"32 0 32\" \"_light\" \"1\" \"style\" \"2\"}");
    // A far-field texture light half a unit above z = 40, shining upwards.
    lightsource_t* dl = new lightsource_t{};
    dl->type = emit_surface;
    dl->origin[0] = 32;
    dl->origin[2] = 40.5f;
    VectorFill(dl->intensity, 1000);
    dl->normal[2] = 1;
    dl->patch_area = 1;
    dl->patch_emitter_range = 0;
    // The new record goes to the head of leaf 1's list and keeps whatever was there behind it.
    dl->next = lights.directlights[1];
    lights.directlights[1] = dl;

    const Gathered front = Gather(lights, {32, 0, 60}, {0, 0, -1});
    // The distance counts from z = 40, the surface itself, and not from the record's origin half a
    // unit above. From the origin it would be 19.5 and the light about 2.63 in place of 2.5, well
    // outside the tolerance.
    EXPECT_NEAR(front.Of(0)[0], 1000 / (20.0f * 20.0f), 1e-3);
    const Gathered behind = Gather(lights, {32, 0, 0}, {0, 0, 1});
    EXPECT_FLOAT_EQ(behind.Of(0)[0], 0);
    // The style-2 point light gives 0.1 / 32^2 at the floor: below a tenth
    // of the coring threshold, dropped and recorded as the largest loss.
    EXPECT_FLOAT_EQ(behind.Of(2)[0], 0);
    EXPECT_NEAR(behind.sink.discard.light, 0.1f / (32 * 32), 1e-7);
    EXPECT_FLOAT_EQ(behind.sink.discard.pos[2], 0);
    // With the threshold at 0 the same gather must now store the light it dropped before, which
    // shows that the coring and nothing else had removed it.
    lights.corings[2] = 0;
    EXPECT_NEAR(Gather(lights, {32, 0, 0}, {0, 0, 1}).Of(2)[0], 0.1f / (32 * 32), 1e-7);
    DeleteDirectLights(lights);
}

}  // namespace

namespace {

// A light value that is not finite, or that is or would become (by the
// point light's factor, or over its fade) brighter than any light may be,
// gives no light and a line naming the light; the others keep theirs, and
// the light gathered anywhere stays finite.
TEST(DirectLights, TooBrightOrNotFiniteLightsGiveNoLightAndSaySo)
{
    directlights_t lights;
    struct Case {
        const char* entity;  // keys after the classname and origin
        const char* classname;
        const char* message;  // "" for none: the light is kept
    };
    // The limit applies after the factor. A point light of 1e9 becomes 1e9 * 1e18 / 10 = 1e26 and
    // is kept, while a spot of 1e12 would reach 1e35. The light of 1e6 reaches only 1e17, but its
    // fade of 1e-30 would lift that to 1e47. Sky lights take no factor, so 1e29 passes and 1e31
    // does not.
    const Case cases[] = {
        {"\"_light\" \"255 255 255 1e14\"", "light",
         "light at (32.000000,0.000000,32.000000) has bad or missing '_light' value : '255 255 255 1e14'"},
        {"\"_light\" \"inf\"", "light", "has bad or missing '_light' value : 'inf'"},
        {"\"_light\" \"nan 1 1\"", "light", "has bad or missing '_light' value : 'nan 1 1'"},
        {"\"_light\" \"1e40\"", "light", "has bad or missing '_light' value : '1e40'"},
        {"\"_light\" \"1e12\" \"angles\" \"-90 0 0\"", "light_spot", "has bad or missing '_light' value : '1e12'"},
        {"\"_light\" \"1e9\"", "light", ""},
        {"\"_light\" \"255 255 255 1e6\" \"_fade\" \"1e-30\"", "light",
         "light at (32.000000,0.000000,32.000000) has the '_fade' value '1e-30', which makes its light brighter "
         "than 1e+30; it gives no light"},
        {"\"_light\" \"100\" \"_fade\" \"nan\"", "light", "has the '_fade' value 'nan'"},
        {"\"_light\" \"1e31\" \"angles\" \"-90 0 0\"", "light_environment",
         "has bad or missing '_light' value : '1e31'"},
        {"\"_light\" \"1e29\" \"angles\" \"-90 0 0\"", "light_environment", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entity);
        g_rad = radsettings_t{};
        std::string log;
        // A good light at y = 8 stands before the tested one in each case, so a refusal must leave
        // exactly one light and an accepted value two.
        LightWorld(lights,
                   std::string("{\"classname\" \"light\" \"origin\" \"32 8 32\" \"_light\" \"100\"}{\"classname\" \"") +
                       c.classname + "\" \"origin\" \"32 0 32\" " + c.entity + "}",
                   &log);
        // An empty message needs its own branch, since a search for an empty text succeeds in any
        // log.
        const bool kept = !*c.message;
        if (kept) {
            EXPECT_EQ(log.find("bad or missing"), std::string::npos) << log;
            EXPECT_EQ(log.find("gives no light"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        const auto all = Lights(lights);
        ASSERT_EQ(all.size(), kept ? 2u : 1u);
        for (const lightsource_t* l : all)
            for (int k = 0; k < 3; k++) {
                // Written as a comparison that must be true, so a NaN fails it as well.
                EXPECT_TRUE(std::fabs(l->intensity[k]) <= MAX_LIGHT_VALUE);
                EXPECT_TRUE(std::fabs(l->diffuse_intensity[k]) <= MAX_LIGHT_VALUE);
            }
        const Gathered g = Gather(lights, {32, 4, 0}, {0, 0, 1});
        // The good light alone is enough for this, whatever became of the tested one.
        EXPECT_GT(g.Of(0)[0], 0);
        DeleteDirectLights(lights);
    }
}

// A sky light's diffuse colour that is bad is logged and taken from its
// intensity, like one not given.
TEST(DirectLights, BadDiffuseSkyColourIsTheIntensity)
{
    directlights_t lights;
    g_rad = radsettings_t{};
    std::string log;
    // The two bad keys fail in different ways, one with a number that is not finite and one with
    // two numbers in place of a colour. The channels 100, 50 and 25 differ, so a copy that mixed
    // them up would show.
    LightWorld(lights, "{\"classname\" \"light_environment\" \"origin\" \"32 0 32\" \"_light\" \"100 50 25\" "
                       "\"angles\" \"-90 0 0\" \"_diffuse_light\" \"inf 1 1\" \"_diffuse_light2\" \"1 2\"}",
                       &log);
    EXPECT_NE(log.find("has bad or missing '_diffuse_light' value : 'inf 1 1'"), std::string::npos) << log;
    EXPECT_NE(log.find("has bad or missing '_diffuse_light2' value : '1 2'"), std::string::npos) << log;
    const auto all = Lights(lights);
    ASSERT_EQ(all.size(), 1u);
    for (int k = 0; k < 3; k++) {
        EXPECT_FLOAT_EQ(all[0]->diffuse_intensity[k], all[0]->intensity[k]);
        EXPECT_FLOAT_EQ(all[0]->diffuse_intensity2[k], all[0]->intensity[k]);
    }
    DeleteDirectLights(lights);
}

// |style| modulo 256 for any value of the key, the smallest int included
// (whose magnitude is no int); out-of-range numbers saturate first.
TEST(DirectLights, StyleOfAnyValue)
{
    directlights_t lights;
    struct Case {
        const char* value;
        int style;
    };
    // -261 has magnitude 261, which leaves 5. The smallest int has magnitude 2147483648, a
    // multiple of 256, so it gives 0. 99999999999 saturates to 2147483647 and leaves 255.
    const Case cases[] = {{"5", 5},           {"-261", 5},        {"-2147483648", 0}, {"2147483647", 255},
                          {"-2147483647", 255}, {"-99999999999", 0}, {"99999999999", 255}, {"", 0}};
    for (const Case& c : cases) {
        entity_t e{};
        SetKeyValue(&e, "style", c.value);
        // Only the reduction is tested here, so 255 is a valid answer, although the creation of a
        // light refuses that style.
        EXPECT_EQ(LightStyleForKey(&e, "style"), c.style) << c.value;
        DeleteKey(&e, "style");
    }
    g_rad = radsettings_t{};
    // The smallest int also has to pass through the whole creation: it reduces to style 0, so the
    // light is kept and not refused.
    LightWorld(lights, "{\"classname\" \"light\" \"origin\" \"32 0 32\" \"_light\" \"100\" \"style\" \"-2147483648\"}");
    const auto all = Lights(lights);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->style, 0);
    DeleteDirectLights(lights);
}

}  // namespace
