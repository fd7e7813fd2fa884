// The entity writer: light styles, light conversions, the named-light
// optimisation and the entity text.
#include <gtest/gtest.h>

#include "texture_helpers.h"

namespace {

// Entities made from key lists; keys are set in the given order (so the
// last one given is first in the list).
entity_t* AddEntity(const std::vector<std::pair<const char*, const char*>>& keys)
{
    // The count before the increment is the new slot. The reset state already holds worldspawn in
    // slot 0, so a test's first entity gets index 1.
    entity_t* e = &g_entities[g_numentities++];
    // Clearing the slot leaves an empty key list for SetKeyValue to build on, whatever an earlier
    // test left there.
    memset(e, 0, sizeof(*e));
    for (const auto& kv : keys)
        SetKeyValue(e, kv.first, kv.second);
    return e;
}

std::string Text()
{
    // g_entdatasize includes the closing zero byte, which is dropped here; a size of 0 gives an
    // empty string.
    return std::string(g_dentdata, g_entdatasize > 0 ? g_entdatasize - 1 : 0);
}

class EntWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        csgtest::ResetTextureState();
        // Style numbers are handed out from state that lasts between calls, and the tests expect
        // the first one to be 32.
        ResetLightStyles();
        g_nolightopt = false;
    }
    void TearDown() override
    {
        g_nolightopt = false;
        csgtest::ResetTextureState();
    }
    std::string Unparse()
    {
        // Only the messages are returned. The entity text itself goes to g_dentdata and is read
        // with Text().
        testing::internal::CaptureStdout();
        UnparseEntities_CSG();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(EntWriterTest, SwitchableStylesAreNumberedInEntityOrder)
{
    entity_t* light1 = AddEntity({{"classname", "light"}, {"targetname", "hall"}});
    entity_t* wall1 = AddEntity({{"classname", "func_wall"}, {"style", "-1"}});
    entity_t* light2 = AddEntity({{"classname", "light_spot"}, {"targetname", "hall"}});
    entity_t* wall2 = AddEntity({{"classname", "func_wall"}, {"style", "-2"}});
    entity_t* plain = AddEntity({{"classname", "func_wall"}, {"style", "0"}, {"targetname", "hall"}});
    entity_t* usestyle = AddEntity({{"classname", "light"}, {"targetname", "x"}, {"vorq_usestyle", "hall"}});
    entity_t* nullstyle = AddEntity({{"classname", "light"}, {"targetname", "y"}, {"vorq_usestyle", "NULL"}, {"style", "5"}});
    entity_t* conveyor = AddEntity({{"classname", "func_conveyor"}, {"style", "-3"}, {"targetname", "belt"}});
    entity_t* unnamed = AddEntity({{"classname", "light"}, {"style", "7"}});
    entity_t* door = AddEntity({{"classname", "func_door"}, {"style", "4"}, {"targetname", "hall"}});
    SetLightStyles();
    // Numbers start at 32 and are taken at first use: hall gets 32, wall1 33, wall2 34 and belt
    // 35. A later light with the name hall reuses 32.
    EXPECT_STREQ(ValueForKey(light1, "style"), "32");
    EXPECT_STREQ(ValueForKey(wall1, "style"), "33");
    EXPECT_STREQ(ValueForKey(light2, "style"), "32");
    // Style -2 takes a fresh number like -1 does, but stores it negated.
    EXPECT_STREQ(ValueForKey(wall2, "style"), "-34");
    // Style 0 on a non-light stays 0 even though its name already has a number.
    EXPECT_STREQ(ValueForKey(plain, "style"), "0");
    // vorq_usestyle wins over the light's own name, so x gets no number of its own.
    EXPECT_STREQ(ValueForKey(usestyle, "style"), "32");
    // The value NULL leaves the written style alone and uses up no number, which is why the
    // conveyor still gets 35.
    EXPECT_STREQ(ValueForKey(nullstyle, "style"), "5");
    EXPECT_STREQ(ValueForKey(conveyor, "style"), "35");
    EXPECT_STREQ(ValueForKey(unnamed, "style"), "7");
    // A nonzero style on a named non-light is replaced by the number of that name.
    EXPECT_STREQ(ValueForKey(door, "style"), "32");
}

TEST_F(EntWriterTest, Style3WithoutNameBecomesZero)
{
    // Style -3 takes its number from the targetname, as the conveyor named belt shows above;
    // without a name there is nothing to number.
    entity_t* e = AddEntity({{"classname", "func_wall"}, {"style", "-3"}});
    SetLightStyles();
    EXPECT_STREQ(ValueForKey(e, "style"), "0");
}

TEST_F(EntWriterTest, MoreThan256SwitchedLightsEndTheRun)
{
    char name[32];
    for (int i = 0; i < 257; i++) {
        // The names must differ, because lights of one name share a number and would never reach
        // the limit.
        snprintf(name, sizeof(name), "l%d", i);
        AddEntity({{"classname", "light"}, {"targetname", name}});
    }
    testing::internal::CaptureStdout();
    // The fatal error arrives as an exception, so the test can go on to read the captured message.
    EXPECT_THROW(SetLightStyles(), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Exceeded MAX_SWITCHED_LIGHTS"), std::string::npos) << out;
}

TEST_F(EntWriterTest, TextLayoutNewestKeyFirstAndEmptyEntitiesSkipped)
{
    AddEntity({{"classname", "info_player_start"}, {"origin", "1 2 3"}});
    entity_t* gone = AddEntity({{"classname", "func_wall"}});
    // Removing its only key leaves an entity that still counts in g_numentities but has nothing to
    // write.
    DeleteKey(gone, "classname");
    Unparse();
    EXPECT_EQ(Text(), "{\n\"classname\" \"worldspawn\"\n}\n{\n\"origin\" \"1 2 3\"\n\"classname\" \"info_player_start\"\n}\n");
    EXPECT_EQ(g_entdatasize, (int)Text().size() + 1);
    EXPECT_EQ(g_dentdata[g_entdatasize - 1], '\0');

    csgtest::ClearEntities();
    Unparse();
    // With no entities just the closing zero byte remains, which also shows that each run starts
    // the text afresh.
    EXPECT_EQ(g_entdatasize, 1);
}

TEST_F(EntWriterTest, SunlightBecomesAFakeLightEnvironmentAtTheEnd)
{
    entity_t* sun = AddEntity({{"classname", "info_sunlight"}, {"pitch", "-60"}, {"_light", "255 255 200 300"}});
    AddEntity({{"classname", "light_environment"}, {"pitch", "-45"}, {"angles", "0 90 0"}});
    AddEntity({{"classname", "info_player_start"}});
    Unparse();
    // World, sun, environment and player make 4; the moved sun is appended as the fifth, at index
    // 4.
    EXPECT_EQ(g_numentities, 5);
    // The old slot is emptied rather than removed, so the indices of the entities after it don't
    // shift.
    EXPECT_EQ(sun->epairs, nullptr);
    entity_t* moved = &g_entities[4];
    EXPECT_STREQ(ValueForKey(moved, "classname"), "light_environment");
    EXPECT_STREQ(ValueForKey(moved, "_fake"), "1");
    // The pitch moves into the first number of angles, and the pitch key is then gone.
    EXPECT_STREQ(ValueForKey(moved, "angles"), "-60 0 0");
    EXPECT_STREQ(ValueForKey(moved, "pitch"), "");
    EXPECT_STREQ(ValueForKey(moved, "_light"), "255 255 200 300");
    // The map's own light_environment is changed too: pitch -45 replaces the whole of "0 90 0", so
    // the 90 is lost.
    EXPECT_STREQ(ValueForKey(&g_entities[2], "angles"), "-45 0 0");
    std::string text = Text();
    // The sun's old place writes nothing: world, env, player, moved sun.
    size_t blocks = 0;
    for (size_t p = text.find("{\n"); p != std::string::npos; p = text.find("{\n", p + 1))
        blocks++;
    EXPECT_EQ(blocks, 4u);
    EXPECT_GT(text.find("\"_fake\" \"1\""), text.find("info_player_start"));
}

TEST_F(EntWriterTest, ShadowBounceAndSurfaceLightsAreStoredConverted)
{
    entity_t* shadow = AddEntity({{"classname", "light_shadow"}, {"convertto", "light_spot"}});
    entity_t* bounce = AddEntity({{"classname", "light_bounce"}});
    entity_t* surface = AddEntity({{"classname", "light_surface"}, {"convertto", "light_spot"}, {"_tex", "LAMP"}});
    entity_t* surface2 = AddEntity({{"classname", "light_surface"}});
    Unparse();
    EXPECT_STREQ(ValueForKey(shadow, "classname"), "light_spot");
    // The original class is kept under convertfrom, while convertto is used up by the conversion.
    EXPECT_STREQ(ValueForKey(shadow, "convertfrom"), "light_shadow");
    EXPECT_STREQ(ValueForKey(shadow, "convertto"), "");
    // Without convertto the class falls back to light.
    EXPECT_STREQ(ValueForKey(bounce, "classname"), "light");
    EXPECT_STREQ(ValueForKey(bounce, "convertfrom"), "light_bounce");
    EXPECT_STREQ(ValueForKey(surface, "classname"), "light_spot");
    EXPECT_STREQ(ValueForKey(surface, "_tex"), "LAMP");
    EXPECT_STREQ(ValueForKey(surface, "convertto"), "");
    EXPECT_STREQ(ValueForKey(surface2, "classname"), "light");
    // A missing _tex is filled with blanks instead of being left out.
    EXPECT_STREQ(ValueForKey(surface2, "_tex"), "                ");
}

TEST_F(EntWriterTest, SurfaceLightMustConvertToALightClass)
{
    AddEntity({{"classname", "light_surface"}, {"convertto", "func_wall"}});
    testing::internal::CaptureStdout();
    EXPECT_THROW(UnparseEntities_CSG(), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("New classname for 'light_surface' should begin with 'light' not 'func_wall'."),
              std::string::npos)
        << out;
}

TEST_F(EntWriterTest, NamedLightsOfOneNameAndStyleKeepOnlyTheLastName)
{
    entity_t* a = AddEntity({{"classname", "light"}, {"targetname", "t"}, {"style", "32"}});
    entity_t* b = AddEntity({{"classname", "light_spot"}, {"targetname", "t"}, {"style", "32"}});
    entity_t* other = AddEntity({{"classname", "light"}, {"targetname", "t"}, {"style", "33"}});
    entity_t* notlight = AddEntity({{"classname", "func_wall"}, {"targetname", "t"}, {"style", "32"}});
    entity_t* c = AddEntity({{"classname", "light_environment"}, {"targetname", "t"}, {"style", "32"}});
    std::string out = Unparse();
    // Lights of different classes form one group when name and style agree. Of a, b and c the last
    // keeps its name, so two names are removed; the other style and the func_wall stay out of the
    // group.
    EXPECT_STREQ(ValueForKey(a, "targetname"), "");
    EXPECT_STREQ(ValueForKey(b, "targetname"), "");
    EXPECT_STREQ(ValueForKey(other, "targetname"), "t");
    EXPECT_STREQ(ValueForKey(notlight, "targetname"), "t");
    EXPECT_STREQ(ValueForKey(c, "targetname"), "t");
    EXPECT_NE(out.find("2 redundant named lights optimized."), std::string::npos) << out;
}

TEST_F(EntWriterTest, NoLightOptKeepsEveryName)
{
    entity_t* a = AddEntity({{"classname", "light"}, {"targetname", "t"}});
    AddEntity({{"classname", "light"}, {"targetname", "t"}});
    // The switch must be set before the writer runs, since that is where names are removed;
    // TearDown clears it again.
    g_nolightopt = true;
    std::string out = Unparse();
    EXPECT_STREQ(ValueForKey(a, "targetname"), "t");
    EXPECT_EQ(out.find("redundant"), std::string::npos);
}

TEST_F(EntWriterTest, StylesThenOptimisationForTwoLightsOfOneName)
{
    entity_t* a = AddEntity({{"classname", "light"}, {"targetname", "first"}});
    entity_t* b = AddEntity({{"classname", "light"}, {"targetname", "first"}});
    // Styles must come first: they are looked up by targetname, and the writer then removes the
    // name from the first light.
    SetLightStyles();
    Unparse();
    EXPECT_STREQ(ValueForKey(a, "style"), "32");
    EXPECT_STREQ(ValueForKey(b, "style"), "32");
    EXPECT_STREQ(ValueForKey(a, "targetname"), "");
    EXPECT_STREQ(ValueForKey(b, "targetname"), "first");
}

TEST_F(EntWriterTest, TooLongTextEndsTheRun)
{
    std::string value(4000, 'v');
    char key[32];
    entity_t* e = AddEntity({{"classname", "info_null"}});
    // The keys must differ so that none replaces another: 600 values of 4000 characters give
    // 2,400,000 characters, more than the entity text may hold.
    for (int i = 0; i < 600; i++) {
        snprintf(key, sizeof(key), "k%d", i);
        SetKeyValue(e, key, value.c_str());
    }
    testing::internal::CaptureStdout();
    EXPECT_THROW(UnparseEntities_CSG(), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Entity text too long"), std::string::npos) << out;
}

}  // namespace
