/*
 * Checks how entity text becomes the g_entities table and how that table is written back as text.
 * Parse and ParseError put a text into g_dentdata, run ParseEntities and return what it printed;
 * ParseError also demands that the run ends with exit code 1. The tests then look at the pairs
 * through the key functions, change them, or call UnparseEntities and compare the new lump. They
 * share the global table, its count and the text buffer, so tests that use the table begin with
 * FreeEntities, directly or through Parse.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "messages.h"

namespace {

// Loads text as the lump. It must be shorter than MAX_MAP_ENTSTRING so that the closing NUL still
// fits, and g_entdatasize counts that NUL: an empty text has size 1. The function returns void
// because ASSERT_LT leaves it with a plain return.
void SetEntityText(const std::string& text)
{
    ASSERT_LT(text.size(), (size_t)MAX_MAP_ENTSTRING);
    memcpy(g_dentdata, text.data(), text.size());
    g_dentdata[text.size()] = '\0';
    g_entdatasize = (int)text.size() + 1;
}

// Parses text as the entity lump; returns what was printed.
std::string Parse(const std::string& text)
{
    FreeEntities();
    SetEntityText(text);
    testing::internal::CaptureStdout();
    ParseEntities();
    return testing::internal::GetCapturedStdout();
}

// Parses text, which must end the run; returns what was printed.
std::string ParseError(const std::string& text)
{
    // Asks for a fatal end to be thrown as KzExitError, so the test program can carry on and look
    // at the output.
    KzThrowOnExit();
    FreeEntities();
    SetEntityText(text);
    testing::internal::CaptureStdout();
    bool ended = false;
    try {
        ParseEntities();
    } catch (const KzExitError& e) {
        // Only exit code 1 counts. A normal return from ParseEntities or another code leaves ended
        // false, and the check below then fails and shows the output.
        ended = e.code == 1;
    }
    // Fetched after the try block, so the capture is closed whether ParseEntities returned or
    // threw.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended) << out;
    return out;
}

// The pairs of an entity in list order.
std::vector<std::pair<std::string, std::string>> Pairs(const entity_t* ent)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const keyvalue_t* ep = ent->epairs; ep; ep = ep->next)
        pairs.emplace_back(ep->key, ep->value);
    return pairs;
}

std::string EntityText()
{
    // The closing NUL is counted in g_entdatasize but is not part of the text. The size must be at
    // least 1, or the subtraction would wrap around.
    return std::string(g_dentdata, (size_t)g_entdatasize - 1);
}

}  // namespace

TEST(EntityParse, EmptyTextsAndEmptyEntities)
{
    EXPECT_EQ(Parse(""), "");
    EXPECT_EQ(g_numentities, 0);

    // Braces with nothing between them still take a place in the table. A key that is not there
    // reads as an empty string, not as null, so callers can compare the result directly.
    Parse("{\n}\n");
    ASSERT_EQ(g_numentities, 1);
    EXPECT_EQ(g_entities[0].epairs, nullptr);
    EXPECT_STREQ(ValueForKey(&g_entities[0], "classname"), "");
}

TEST(EntityParse, PairsAreListedNewestFirst)
{
    // The parser puts each new pair at the head of the list. The first entity has one pair per
    // line and the second stands on a single line; both layouts are accepted.
    Parse("{\n\"classname\" \"worldspawn\"\n\"wad\" \"a.wad\"\n\"wad\" \"b.wad\"\n}\n"
          "// comment between entities\n{ \"classname\" \"info_null\" }");
    ASSERT_EQ(g_numentities, 2);
    using P = std::vector<std::pair<std::string, std::string>>;
    // The parentheses around P{...} are needed: without them the preprocessor would split the
    // macro argument at the commas inside the braces.
    EXPECT_EQ(Pairs(&g_entities[0]), (P{{"wad", "b.wad"}, {"wad", "a.wad"}, {"classname", "worldspawn"}}));
    // The later occurrence of a key is the one found.
    EXPECT_STREQ(ValueForKey(&g_entities[0], "wad"), "b.wad");
    // Keys compare case-sensitively.
    EXPECT_STREQ(ValueForKey(&g_entities[0], "WAD"), "");
    EXPECT_STREQ(ValueForKey(&g_entities[1], "classname"), "info_null");
}

TEST(EntityParse, ClassConversionsOnReading)
{
    struct Case {
        const char* name;
        const char* text;
        int entities;                           // entities after parsing
        // An expected "" means that the key is missing or empty, because ValueForKey returns "" in
        // both cases.
        std::map<std::string, std::string> keys;  // expected values of the last entity
    };
    // When the reader changes a class, it keeps the class it found in convertto. A light_spot with
    // _tex turns into light_surface with convertto light_spot. For the two convertfrom classes
    // that come back, the stored name becomes the classname again and convertfrom is removed.
    const Case cases[] = {
        {"textured light is a light_surface", "{ \"classname\" \"light_spot\" \"_tex\" \"x\" }", 1,
         {{"classname", "light_surface"}, {"convertto", "light_spot"}}},
        {"light without _tex stays", "{ \"classname\" \"light\" }", 1, {{"classname", "light"}, {"convertto", ""}}},
        {"light class test is case-sensitive", "{ \"classname\" \"Light\" \"_tex\" \"x\" }", 1,
         {{"classname", "Light"}, {"convertto", ""}}},
        {"light_shadow comes back", "{ \"classname\" \"light\" \"convertfrom\" \"light_shadow\" }", 1,
         {{"classname", "light_shadow"}, {"convertto", "light"}, {"convertfrom", ""}}},
        {"light_bounce comes back", "{ \"classname\" \"light_spot\" \"convertfrom\" \"light_bounce\" }", 1,
         {{"classname", "light_bounce"}, {"convertto", "light_spot"}, {"convertfrom", ""}}},
        {"other convertfrom is kept", "{ \"classname\" \"light\" \"convertfrom\" \"info_null\" }", 1,
         {{"classname", "light"}, {"convertfrom", "info_null"}}},
        {"fake sun is info_sunlight", "{ \"classname\" \"light_environment\" \"_fake\" \"1\" }", 1,
         {{"classname", "info_sunlight"}}},
        {"real sun stays", "{ \"classname\" \"light_environment\" \"_fake\" \"0\" }", 1,
         {{"classname", "light_environment"}}},
        {"sun converted from info_sunlight is dropped",
         "{ \"classname\" \"worldspawn\" }\n{ \"classname\" \"light_environment\" \"convertfrom\" \"info_sunlight\" }\n"
         "{ \"classname\" \"info_null\" }",
         2, {{"classname", "info_null"}}},
    };
    for (const Case& c : cases) {
        Parse(c.text);
        ASSERT_EQ(g_numentities, c.entities) << c.name;
        // Looking at the last entity also shows that a dropped one leaves no gap: of the three
        // entities in the final case the second goes, so info_null is found at index 1.
        const entity_t* ent = &g_entities[g_numentities - 1];
        for (const auto& [key, value] : c.keys)
            EXPECT_STREQ(ValueForKey(ent, key.c_str()), value.c_str()) << c.name << ": " << key;
    }
    // The dropped entity's record is cleared.
    Parse("{ \"classname\" \"light_environment\" \"convertfrom\" \"info_sunlight\" }");
    EXPECT_EQ(g_numentities, 0);
    EXPECT_EQ(g_entities[0].epairs, nullptr);
}

// The hook is handed only the entity, so it reports to the test through these two variables.
int s_params_calls = 0;
// Holds the pointer that ValueForKey returned, not a copy. It is compared before the next Parse,
// which frees the entities first.
const char* s_params_origin = nullptr;

void CountParams(entity_t* ent)
{
    ++s_params_calls;
    s_params_origin = ValueForKey(ent, "origin");
}

TEST(EntityParse, CompileParametersEntityCallsTheRegisteredHook)
{
    // The third class name lacks the final s and must not set off the hook, so a call count of 1
    // shows that the whole name is compared.
    const std::string text = "{ \"classname\" \"worldspawn\" }\n"
                             "{ \"classname\" \"info_compile_parameters\" \"origin\" \"1 2 3\" }\n"
                             "{ \"classname\" \"info_compile_parameter\" }";
    SetCompileParamsHook(CountParams);
    s_params_calls = 0;
    std::string out = Parse(text);
    EXPECT_EQ(s_params_calls, 1);
    EXPECT_STREQ(s_params_origin, "1 2 3");  // called with the entity, its keys read
    EXPECT_NE(out.find("Map entity info_compile_parameters detected, using compile settings\n"), std::string::npos);

    // Without a hook the entity is only parsed.
    SetCompileParamsHook(nullptr);
    out = Parse(text);
    // The counter was not reset, so 1 is still the call from the first parse.
    EXPECT_EQ(s_params_calls, 1);
    EXPECT_EQ(g_numentities, 3);
    EXPECT_NE(out.find("Map entity info_compile_parameters detected, using compile settings\n"), std::string::npos);
}

TEST(EntityParse, KeyAndValueLengthLimits)
{
    // The longest lengths that pass: 254 characters for a key and 4094 for a value. One more
    // character in either ends the run, and the message gives the length found, 255 or 4095.
    std::string key254(254, 'k'), value4094(4094, 'v');
    Parse("{ \"" + key254 + "\" \"" + value4094 + "\" }");
    ASSERT_EQ(g_numentities, 1);
    EXPECT_EQ(std::string(ValueForKey(&g_entities[0], key254.c_str())), value4094);

    EXPECT_NE(ParseError("{ \"" + key254 + "k\" \"v\" }").find("ParseEpair: Key token too long (255 > MAX_KEY)"),
              std::string::npos);
    EXPECT_NE(ParseError("{ \"k\" \"" + value4094 + "v\" }").find("ParseEpar: Value token too long (4095 > MAX_VALUE)"),
              std::string::npos);
}

TEST(EntityParse, BrokenTextEndsTheRun)
{
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, because one case holds a NUL. Its explicit
        // length of 16 is 12 characters, the NUL and the 3 of "{ }"; without it the text would
        // stop after the first entity.
        std::string text;
        const char* message;
    };
    // A key and its value must stand on the same line. An unterminated quote takes in everything
    // up to the end of the text, so the closing brace is never seen as a token. The value of 5000
    // characters already fails as a token, before the value limit gets its turn.
    const Case cases[] = {
        {"no opening brace", "\"classname\" \"light\"", "ParseEntity: { not found"},
        {"missing closing brace", "{ \"classname\" \"light\"\n", "ParseEntity: EOF without closing brace"},
        {"unterminated quote swallows the brace", "{ \"classname\" \"light }\n", "ParseEntity: EOF without closing brace"},
        {"value on the next line", "{\n\"classname\"\n\"light\" }", "Line 2 is incomplete"},
        {"key at the end", "{ \"classname\"", "is incomplete"},
        {"NUL inside the text", std::string("{ \"a\" \"b\" }\n\0{ }", 16), "Line 2 holds a NUL byte"},
        {"oversized token", "{ \"a\" \"" + std::string(5000, 'x') + "\" }", "Token too large on line 0"},
    };
    for (const Case& c : cases) {
        std::string out = ParseError(c.text);
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    }
}

TEST(EntityParse, TableHoldsAtMost8192Entities)
{
    // Empty entities are enough, as each pair of braces uses up one record. Exactly
    // MAX_MAP_ENTITIES of them must fit, and one more must end the run.
    std::string text;
    for (int i = 0; i < MAX_MAP_ENTITIES; i++)
        text += "{ }\n";
    Parse(text);
    EXPECT_EQ(g_numentities, MAX_MAP_ENTITIES);
    std::string out = ParseError(text + "{ }\n");
    EXPECT_NE(out.find("g_numentities == MAX_MAP_ENTITIES"), std::string::npos) << out;
    // Leaves no full table behind for the tests that follow.
    FreeEntities();
}

TEST(EntityKeys, NumbersFromValues)
{
    // Each value covers one way a number can end early or be missing. Reading takes the longest
    // numeric start and ignores the rest, so "12abc" gives 12 and "2.5e1x" gives 25, while text
    // without a numeric start gives 0.
    Parse("{ \"i\" \"12abc\" \"neg\" \"-7\" \"big\" \"99999999999\" \"word\" \"abc\" \"f\" \"2.5e1x\""
          " \"v2\" \"1 2\" \"v4\" \"1 -2.5 3 4\" \"vbad\" \"1 x 3\" }");
    const entity_t* e = &g_entities[0];
    EXPECT_EQ(IntForKey(e, "i"), 12);
    EXPECT_EQ(IntForKey(e, "neg"), -7);
    // A number too large for int stops at INT_MAX instead of wrapping.
    EXPECT_EQ(IntForKey(e, "big"), INT_MAX);
    EXPECT_EQ(IntForKey(e, "word"), 0);
    EXPECT_EQ(IntForKey(e, "missing"), 0);
    EXPECT_EQ(FloatForKey(e, "f"), 25.0);
    EXPECT_EQ(FloatForKey(e, "word"), 0.0);

    const struct {
        const char* key;
        vec_t expect[3];
    } vectors[] = {
        {"v2", {1, 2, 0}}, {"v4", {1, -2.5, 3}}, {"vbad", {1, 0, 0}}, {"missing", {0, 0, 0}}};
    for (const auto& c : vectors) {
        // Starts at 9 so that components the text does not supply are seen to be set to 0. In "1 x
        // 3" reading stops at the x, so the 3 is not used either; a fourth number, as in v4, is
        // ignored.
        vec3_t v = {9, 9, 9};
        GetVectorForKey(e, c.key, v);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(v[i], c.expect[i]) << c.key << "[" << i << "]";
    }
}

TEST(EntityKeys, SetAndDeleteKeys)
{
    FreeEntities();
    // Works on a record directly, without the parser, to show that SetKeyValue alone can start a
    // list.
    entity_t* e = &g_entities[0];
    g_numentities = 1;
    using P = std::vector<std::pair<std::string, std::string>>;
    SetKeyValue(e, "a", "1");
    SetKeyValue(e, "b", "2");
    EXPECT_EQ(Pairs(e), (P{{"b", "2"}, {"a", "1"}}));
    // Replacing keeps the pair's place; the value may be the pair's own text.
    SetKeyValue(e, "a", "3");
    // The new value is the very text being replaced, so SetKeyValue has to copy it before it gives
    // up the old one.
    SetKeyValue(e, "b", ValueForKey(e, "b"));
    EXPECT_EQ(Pairs(e), (P{{"b", "2"}, {"a", "3"}}));
    // An empty value deletes.
    SetKeyValue(e, "b", "");
    EXPECT_EQ(Pairs(e), (P{{"a", "3"}}));
    // Deleting a key that is not there changes nothing, and deleting the last pair leaves a null
    // list.
    DeleteKey(e, "missing");
    DeleteKey(e, "a");
    EXPECT_EQ(e->epairs, nullptr);
    FreeEntities();
}

TEST(EntityKeys, LookUpsOverTheTable)
{
    // Two entities share the target name and two share model *1, so the lookups below show that
    // the first in table order wins.
    Parse("{ \"classname\" \"worldspawn\" }\n{ \"model\" \"*1\" \"targetname\" \"t\" }\n"
          "{ \"model\" \"*2\" \"targetname\" \"t\" }\n{ \"model\" \"*1\" }");
    EXPECT_EQ(FindTargetEntity("t"), &g_entities[1]);
    EXPECT_EQ(FindTargetEntity("T"), nullptr);
    EXPECT_EQ(EntityForModel(1), &g_entities[1]);
    EXPECT_EQ(EntityForModel(2), &g_entities[2]);
    // A model number that no entity names falls back to entity 0, the world.
    EXPECT_EQ(EntityForModel(3), &g_entities[0]);

    // The test for a parameter compares text, not numbers: "0" and "0.0" count as not set, but
    // "0.00" counts as set although its value is also zero.
    Parse("{ \"a\" \"0\" \"b\" \"0.0\" \"c\" \"0.00\" \"d\" \"-1\" \"e\" \"\" }");
    const struct {
        const char* key;
        bool present;
    } params[] = {{"a", false}, {"b", false}, {"c", true}, {"d", true}, {"e", false}, {"f", false}};
    for (const auto& p : params)
        EXPECT_EQ(MapHasParamFromEnt(&g_entities[0], p.key), p.present) << p.key;
}

TEST(EntityKeys, AnglesForVector)
{
    // The pitch is in angles[0] and the yaw in angles[1]; the length of the direction has no
    // effect. Straight up or down gives a pitch of 90 or -90 with yaw 0. The yaw of (0,-1,0) is
    // 270, while that of (-1,0,0) is -180 and not 180.
    const struct {
        vec_t dir[3];
        vec_t angles[3];
    } cases[] = {
        {{0, 0, -5}, {-90, 0, 0}}, {{0, 0, 2}, {90, 0, 0}},  {{-1, 0, 0}, {0, -180, 0}},
        {{0, -1, 0}, {0, 270, 0}}, {{1, 0, 0}, {0, 0, 0}},   {{0, 3, 0}, {0, 90, 0}},
        {{1, 0, 1}, {45, 0, 0}},   {{1, -1, 0}, {0, 315, 0}},
    };
    for (const auto& c : cases) {
        vec3_t angles;
        ASSERT_TRUE(anglesforvector(angles, c.dir));
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(angles[i], c.angles[i], 1e-4) << c.dir[0] << " " << c.dir[1] << " " << c.dir[2];
    }
    vec3_t angles = {7, 8, 9};
    const vec3_t tiny = {1e-6, 0, 0};
    // A direction this short has no usable angle: the function returns false, and the values
    // already in the array stay as they were.
    EXPECT_FALSE(anglesforvector(angles, tiny));
    EXPECT_EQ(angles[0], 7);
    EXPECT_EQ(angles[1], 8);
}

TEST(EntityWrite, TextRoundTripsThroughTheParser)
{
    const std::string text =
        "{\n\"classname\" \"worldspawn\"\n\"wad\" \"a.wad\"\n}\n"
        "{\n\"classname\" \"light_spot\"\n\"_tex\" \"lamp\"\n\"origin\" \"1 2 3\"\n}\n"
        "{\n\"classname\" \"func_wall\"\n\"model\" \"*1\"\n}\n";
    Parse(text);
    ASSERT_EQ(g_numentities, 3);
    // Makes sure the conversion took place on reading; otherwise finding light_spot in the written
    // text would prove nothing.
    ASSERT_STREQ(ValueForKey(&g_entities[1], "classname"), "light_surface");
    UnparseEntities();
    // Pairs are written newest first, so one pass reverses them and the
    // read-side light conversion is undone.
    const std::string reversed =
        "{\n\"wad\" \"a.wad\"\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"origin\" \"1 2 3\"\n\"_tex\" \"lamp\"\n\"classname\" \"light_spot\"\n}\n"
        "{\n\"model\" \"*1\"\n\"classname\" \"func_wall\"\n}\n";
    EXPECT_EQ(EntityText(), reversed);
    EXPECT_EQ(g_entdatasize, (int)reversed.size() + 1);
    // A second pass turns the order round again, so the first text must come back character for
    // character. That only works because it already has the writer's layout of one pair per line.
    Parse(reversed);
    UnparseEntities();
    EXPECT_EQ(EntityText(), text);
    FreeEntities();
}

TEST(EntityWrite, WriteSideConversions)
{
    Parse("{ \"classname\" \"worldspawn\" }\n"
          "{ \"classname\" \"light\" \"convertfrom\" \"light_shadow\" }\n"
          "{ \"pitch\" \"-60\" \"classname\" \"info_sunlight\" }\n"
          "{ \"classname\" \"light_surface\" }\n"
          "{ }\n");
    UnparseEntities();
    // Five entities were read and the sun was added at the end as the sixth. Its old record is
    // emptied but stays in place, so the other indexes do not shift.
    ASSERT_EQ(g_numentities, 6);
    // light_shadow is stored under its own class again.
    EXPECT_STREQ(ValueForKey(&g_entities[1], "classname"), "light");
    EXPECT_STREQ(ValueForKey(&g_entities[1], "convertfrom"), "light_shadow");
    EXPECT_STREQ(ValueForKey(&g_entities[1], "convertto"), "");
    // The sun moved to the end as a fake light_environment.
    EXPECT_EQ(g_entities[2].epairs, nullptr);
    EXPECT_STREQ(ValueForKey(&g_entities[5], "classname"), "light_environment");
    EXPECT_STREQ(ValueForKey(&g_entities[5], "_fake"), "1");
    // The pitch of -60 moves into the first number of angles, and the pitch key itself is removed.
    EXPECT_STREQ(ValueForKey(&g_entities[5], "angles"), "-60 0 0");
    EXPECT_STREQ(ValueForKey(&g_entities[5], "pitch"), "");
    // A light_surface without _tex or convertto becomes a light.
    EXPECT_STREQ(ValueForKey(&g_entities[3], "classname"), "light");
    // The value is blanks and not empty, since SetKeyValue deletes a key that is given an empty
    // value.
    EXPECT_STREQ(ValueForKey(&g_entities[3], "_tex"), "                ");
    // Entities without keys write nothing.
    EXPECT_EQ(EntityText(),
              "{\n\"classname\" \"worldspawn\"\n}\n"
              "{\n\"convertfrom\" \"light_shadow\"\n\"classname\" \"light\"\n}\n"
              "{\n\"_tex\" \"                \"\n\"classname\" \"light\"\n}\n"
              "{\n\"_fake\" \"1\"\n\"angles\" \"-60 0 0\"\n\"classname\" \"light_environment\"\n}\n");

    FreeEntities();
    g_numentities = 0;
    // With no entities the lump still holds its closing NUL, hence a size of 1.
    UnparseEntities();
    EXPECT_EQ(g_entdatasize, 1);
}

TEST(EntityWrite, ErrorsOfTheWriter)
{
    KzThrowOnExit();
    Parse("{ \"classname\" \"light_surface\" \"convertto\" \"info_null\" }");
    testing::internal::CaptureStdout();
    // The exception leaves the capture running; fetching the output in the next check ends it.
    EXPECT_THROW(UnparseEntities(), KzExitError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "New classname for 'light_surface' should begin with 'light' not 'info_null'."),
              std::string::npos);

    // More text than the lump holds.
    FreeEntities();
    std::string big(4000, 'v');
    // Enough entities for their values alone to pass the limit. With 2097152 bytes this is 524 + 1
    // = 525 entities, or 2100000 bytes of values, while each value stays under the limit for a
    // single one.
    g_numentities = MAX_MAP_ENTSTRING / 4000 + 1;
    for (int i = 0; i < g_numentities; i++)
        SetKeyValue(&g_entities[i], "k", big.c_str());
    testing::internal::CaptureStdout();
    EXPECT_THROW(UnparseEntities(), KzExitError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Entity text too long"), std::string::npos);

    // A sun that finds the table full.
    FreeEntities();
    // The count alone makes the table full; the other records stay without keys. Writing the sun
    // needs a new record at the end, and none is left.
    g_numentities = MAX_MAP_ENTITIES;
    SetKeyValue(&g_entities[0], "classname", "info_sunlight");
    testing::internal::CaptureStdout();
    EXPECT_THROW(UnparseEntities(), KzExitError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("g_numentities == MAX_MAP_ENTITIES"), std::string::npos);
    FreeEntities();
}
