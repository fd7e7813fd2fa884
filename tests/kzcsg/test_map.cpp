// Map source parser: both side formats, the "TX" comments, the per-brush
// and per-entity rules, and broken map sources.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "csg_test_helpers.h"

using namespace csgtest;

namespace {

// Hands small map sources, built as strings, to ParseMap and checks what it leaves in the global
// tables of entities, brushes and sides. World and Entity supply the braces and keys, while
// BoxText, BrushText and kBox220 supply brushes. Capture collects the printed output and, when
// given a flag, reports whether the parse ended the program. The tables are global, so a test that
// parses more than once calls ResetCsgForTest in between, and options such as g_scalesize are set
// after that and before the parse. Many expectations use fixed indexes, so the order of entities,
// brushes and sides in a source matters.
class MapTest : public CsgTest {};

// A cube from 0 to 64 in the bracketed side format. Only the first side, on x = 64, has telling
// values: shifts 4 and 8, rotation 15, scales 2 and 0.5, with U along +y and V along -z. The tests
// read that side at index 0, so it must stay first, and the transform test's expected numbers are
// worked out from its values.
const char* kBox220 =
    "{\n"
    "( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) WALL [ 0 1 0 4 ] [ 0 0 -1 8 ] 15 2 0.5\n"
    "( 0 0 0 ) ( 0 0 64 ) ( 0 64 0 ) WALL [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
    "( 0 64 0 ) ( 0 64 64 ) ( 64 64 0 ) WALL [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
    "( 0 0 0 ) ( 64 0 0 ) ( 0 0 64 ) WALL [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
    "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) WALL [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
    "( 0 0 0 ) ( 0 64 0 ) ( 64 0 0 ) WALL [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
    "}\n";

// Keys go in before brushes because the parser warns about a key that follows a brush. Both
// arguments must end in a newline of their own, as nothing is added between them. With no brushes
// the result is a point entity.
std::string Entity(const std::string& keys, const std::string& brushes = "")
{
    return "{\n" + keys + brushes + "}\n";
}

TEST_F(MapTest, ClassicAndAxisFormatsAreRead)
{
    // A single side is enough here: the parser reads it without demanding a closed solid. Both
    // scales, 2 and 0.25, are exact in binary, so plain equality works. The name is written in
    // lower case to show that it is stored in upper case.
    ParseMap(World("{\n( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) wall_a 3 -5 90 2 0.25\n}\n"));
    const side_t& s = g_brushsides[0];
    EXPECT_STREQ(s.td.name, "WALL_A");
    EXPECT_EQ(s.td.vects.uv.shift[0], 3);
    EXPECT_EQ(s.td.vects.uv.shift[1], -5);
    EXPECT_EQ(s.td.vects.uv.rotate, 90);
    EXPECT_EQ(s.td.vects.uv.scale[0], 2);
    EXPECT_EQ(s.td.vects.uv.scale[1], 0.25);
    EXPECT_EQ(s.planepts[2][2], 64);
    EXPECT_EQ(s.td.txcommand, 0);

    // Without the reset the six new sides would follow the one from the first parse, and index 0
    // would still show the classic side.
    ResetCsgForTest();
    ParseMap(World(kBox220, "\"mapversion\" \"220\"\n"));
    ASSERT_EQ(g_numbrushsides, 6);
    const side_t& v = g_brushsides[0];
    EXPECT_EQ(g_nMapFileVersion, 220);
    EXPECT_EQ(v.td.vects.uv.UAxis[1], 1);
    EXPECT_EQ(v.td.vects.uv.VAxis[2], -1);
    EXPECT_EQ(v.td.vects.uv.shift[0], 4);
    EXPECT_EQ(v.td.vects.uv.shift[1], 8);
    EXPECT_EQ(v.td.vects.uv.rotate, 0);  // the axes hold the rotation
    EXPECT_EQ(v.td.vects.uv.scale[0], 2);
    EXPECT_EQ(v.td.vects.uv.scale[1], 0.5);

    // with mapversion 220 the bracketed form is required from the first brush on
    ResetCsgForTest();
    // The source declares version 220 but writes a classic side, so the parser meets the shift 0
    // where it needs '[' and must stop instead of guessing the format.
    bool exited = false;
    std::string out = Capture(
        [] { ParseMap(World("{\n( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) WALL 0 0 0 1 1\n}\n", "\"mapversion\" \"220\"\n")); },
        &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("Missing '[' in texturedef (U)"), std::string::npos) << out;
}

// A "//TX1" or "//TX2" comment after a side makes the parser derive the texture vectors from the
// three plane points, ignoring the shifts and scales on the line. Such a side is read through
// vects.st, one without the comment through vects.uv, and txcommand holds the digit that tells
// them apart.
TEST_F(MapTest, TextureCommentGivesVectorsFromThePoints)
{
    // The second side has no comment and follows one that does, which shows that the command does
    // not carry over to the next side.
    ParseMap(World("{\n( 0 0 0 ) ( 0 128 0 ) ( 256 0 0 ) WALL 0 0 0 1 1 //TX2\n"
                   "( 8 8 8 ) ( 8 136 8 ) ( 264 8 8 ) WALL 0 0 0 1 1\n"
                   "( 0 0 0 ) ( 128 0 0 ) ( 0 0 128 ) WALL 0 0 0 1 1 //TX1\n"
                   "( 0 0 0 ) ( 1 0 0 ) ( 2 0 0 ) WALL 0 0 0 1 1 //TX1\n}\n"));
    // The checks below index up to side 3, so a wrong count has to end the test here.
    ASSERT_EQ(g_numbrushsides, 4);
    const float(*v)[4] = g_brushsides[0].td.vects.st.vects;
    EXPECT_EQ(g_brushsides[0].td.txcommand, '2');
    // TX2: a = (P1 - P0) / 128 = (0, 1, 0), b = (P2 - P0) / 128 = (2, 0, 0)
    EXPECT_FLOAT_EQ(v[0][1], 1);  // s.a = 1, s.b = 0
    EXPECT_FLOAT_EQ(v[0][0], 0);
    // With b = (2, 0, 0), a t of (-0.5, 0, 0) gives t.b = -0.5 * 2 = -1, so a longer edge between
    // the points means a shorter vector.
    EXPECT_FLOAT_EQ(v[1][0], -0.5f);  // t.b = -1, t.a = 0
    EXPECT_FLOAT_EQ(v[1][1], 0);
    EXPECT_FLOAT_EQ(v[0][3], 0);
    // the same side without the comment has none
    EXPECT_EQ(g_brushsides[1].td.txcommand, 0);
    EXPECT_EQ(g_brushsides[1].td.vects.uv.scale[0], 1);
    // TX1 swaps the roles: a = (P2 - P0) / 128 = (0, 0, 1), b = (1, 0, 0)
    const float(*w)[4] = g_brushsides[2].td.vects.st.vects;
    EXPECT_EQ(g_brushsides[2].td.txcommand, '1');
    EXPECT_FLOAT_EQ(w[0][2], 1);
    EXPECT_FLOAT_EQ(w[1][0], -1);
    // points on a line: degenerate, zero vectors (the brush error comes later)
    const float(*z)[4] = g_brushsides[3].td.vects.st.vects;
    EXPECT_EQ(z[0][0], 0);
    EXPECT_EQ(z[1][3], 0);
}

TEST_F(MapTest, TextureCommentOffsetsUseTheFirstPoint)
{
    // The first point lies off the origin, unlike in the test above, so the offsets become
    // visible: s.P0 = 32 gives -32, and t.P0 = -16 gives +16.
    ParseMap(World("{\n( 16 32 0 ) ( 16 160 0 ) ( 144 32 0 ) WALL 0 0 0 1 1 //TX2\n}\n"));
    const float(*v)[4] = g_brushsides[0].td.vects.st.vects;
    // s = (0, 1, 0), t = (-1, 0, 0): offsets -(s.P0) and -(t.P0)
    EXPECT_FLOAT_EQ(v[0][3], -32);
    EXPECT_FLOAT_EQ(v[1][3], 16);
}

TEST_F(MapTest, DetailEntitiesMergeIntoTheWorld)
{
    // The map holds four entities, and the func_detail is the third. Its brush has to move in
    // front of the func_wall's brush, because the brushes of an entity are found as one run from
    // firstbrush.
    ParseMap(World(BoxText(0, 0, 0, 64, 64, 64)) +
             Entity("\"classname\" \"func_wall\"\n", BoxText(100, 0, 0, 164, 64, 64)) +
             Entity("\"classname\" \"func_detail\"\n\"vorq_detaillevel\" \"1\"\n", BoxText(200, 0, 0, 264, 64, 64)) +
             Entity("\"classname\" \"func_door\"\n", BoxText(300, 0, 0, 364, 64, 64)));
    // World, func_wall and func_door remain. The detail entity is gone, so func_door drops from
    // number 3 to number 2.
    ASSERT_EQ(g_numentities, 3);
    EXPECT_EQ(g_entities[0].numbrushes, 2);
    EXPECT_STREQ(ValueForKey(&g_entities[1], "classname"), "func_wall");
    // The world now owns brushes 0 and 1, so the brush of func_wall, read as number 1, ends up at
    // index 2.
    EXPECT_EQ(g_entities[1].firstbrush, 2);
    EXPECT_EQ(g_entities[2].firstbrush, 3);
    const brush_t& detail = g_mapbrushes[1];
    EXPECT_EQ(detail.entitynum, 0);
    EXPECT_EQ(detail.brushnum, 1);
    EXPECT_EQ(detail.detaillevel, 1);
    EXPECT_EQ(detail.originalentitynum, 2);  // messages keep the map numbering
    // The brush moved within the table, but firstside must still lead to its own sides: 264 is the
    // far x of the detail box.
    EXPECT_EQ(g_brushsides[detail.firstside].planepts[0][0], 264);
    EXPECT_EQ(g_mapbrushes[2].entitynum, 1);
    EXPECT_EQ(g_mapbrushes[3].originalentitynum, 3);
}

TEST_F(MapTest, OriginAndBoundingBoxBrushes)
{
    const char* O = "ORIGIN";
    // An uneven box: x from 32 to 41, y from -16 to -7, z from 0 to 8. The halves in its centre,
    // one positive and one negative, tell truncation towards zero apart from rounding and from
    // flooring, which would give -12 on y.
    std::string origin = BrushText({{{1, 0, 0}, {41, 0, 0}, O}, {{-1, 0, 0}, {32, 0, 0}, O},
                                    {{0, 1, 0}, {0, -7, 0}, O}, {{0, -1, 0}, {0, -16, 0}, O},
                                    {{0, 0, 1}, {0, 0, 8}, O}, {{0, 0, -1}, {0, 0, 0}, O}});
    ParseMap(World("") + Entity("\"classname\" \"func_rotating\"\n", BoxText(0, 0, 0, 64, 64, 64) + origin));
    const entity_t& e = g_entities[1];
    // centre (36.5, -11.5, 4) truncated towards zero
    EXPECT_STREQ(ValueForKey(&e, "origin"), "36 -11 4");
    EXPECT_EQ(g_mapbrushes[1].contents, CONTENTS_ORIGIN);
    // An origin brush only marks a point, so no hull may receive faces from it.
    for (int h = 0; h < NUM_HULLS; h++)
        EXPECT_EQ(g_mapbrushes[1].hulls[h].faces, nullptr);
    // The key text and the numeric origin of the entity are kept apart, and both have to carry the
    // derived value.
    EXPECT_DOUBLE_EQ(e.origin[0], 36);

    const char* B = "BOUNDINGBOX";
    std::string bbox = BrushText({{{1, 0, 0}, {10, 0, 0}, B}, {{-1, 0, 0}, {-10, 0, 0}, B},
                                  {{0, 1, 0}, {0, 20, 0}, B}, {{0, -1, 0}, {0, -20, 0}, B},
                                  {{0, 0, 1}, {0, 0, 30}, B}, {{0, 0, -1}, {0, 0, -30}, B}});
    ResetCsgForTest();
    ParseMap(World("") + Entity("\"classname\" \"func_door\"\n", BoxText(0, 0, 0, 8, 8, 8) + bbox));
    // The bounding box brush turns into a key with the three minimums followed by the three
    // maximums.
    EXPECT_STREQ(ValueForKey(&g_entities[1], "vorq_minsmaxs"), "-10 -20 -30 10 20 30");

    struct Case {
        std::string brushes;
        const char* error;
    };
    // The message names brush 1 because brushes count from 0 and the second marker brush is the
    // one refused. The middle case uses a different box, so it is the kind of brush that counts,
    // not its position.
    const Case cases[] = {{origin + origin, "Entity 1, Brush 1: Only one ORIGIN brush allowed."},
                          {origin + BoxText(0, 0, 0, 8, 8, 8, "ORIGIN"), "Entity 1, Brush 1: Only one ORIGIN brush allowed."},
                          {bbox + bbox, "Entity 1, Brush 1: Only one BoundingBox brush allowed."}};
    for (const Case& c : cases) {
        ResetCsgForTest();
        ResetMessagesForTest();
        bool exited = false;
        std::string out = Capture([&] { ParseMap(World("") + Entity("\"classname\" \"func_door\"\n", c.brushes)); }, &exited);
        EXPECT_TRUE(exited);
        EXPECT_NE(out.find(c.error), std::string::npos) << "[" << out << "]";
    }
    // a key of 254 characters is the longest the entity model takes
    ResetCsgForTest();
    ResetMessagesForTest();
    bool exited = false;
    // One character past the longest key that is accepted.
    std::string out = Capture([] { ParseMap("{\n\"" + std::string(255, 'k') + "\" \"v\"\n}\n"); }, &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("ParseEpair: Key token too long"), std::string::npos) << out;
}

// An entity with vorq_usemodel still has its brushes read, since the origin brush must yield the
// origin key, and only then are brushes and sides taken out of the tables again.
TEST_F(MapTest, UsemodelEntityKeepsItsOriginAndLosesItsBrushes)
{
    const char* O = "ORIGIN";
    std::string origin = BrushText({{{1, 0, 0}, {8, 0, 0}, O}, {{-1, 0, 0}, {0, 0, 0}, O},
                                    {{0, 1, 0}, {0, 8, 0}, O}, {{0, -1, 0}, {0, 0, 0}, O},
                                    {{0, 0, 1}, {0, 0, 8}, O}, {{0, 0, -1}, {0, 0, 0}, O}});
    std::string out = Capture([&] {
        ParseMap(World(BoxText(0, 0, 0, 64, 64, 64)) +
                 Entity("\"classname\" \"func_door\"\n\"vorq_usemodel\" \"door1\"\n", BoxText(0, 0, 0, 16, 16, 16) + origin) +
                 Entity("\"classname\" \"func_door\"\n\"vorq_usemodel\" \"door1\"\n", BoxText(0, 0, 0, 16, 16, 16)));
    });
    // The origin box runs from 0 to 8 on the three axes, so its centre is 4 4 4.
    EXPECT_STREQ(ValueForKey(&g_entities[1], "origin"), "4 4 4");
    EXPECT_EQ(g_entities[1].numbrushes, 0);
    EXPECT_EQ(g_entities[2].numbrushes, 0);
    // Only the world box is left, with its six sides. The brushes of both doors are gone,
    // including those of the second, which merely got a warning for having no origin brush.
    EXPECT_EQ(g_nummapbrushes, 1);
    EXPECT_EQ(g_numbrushsides, 6);
    EXPECT_EQ(CountOf(out, "Entity 2: 'vorq_usemodel' requires the entity to have an origin brush."), 1) << out;
}

TEST_F(MapTest, EntityRulesWarnings)
{
    struct Case {
        std::string entity;
        const char* warning;  // null: no warning at all
    };
    // The range check takes in the limit itself: -131072 passes and -131073 warns. A light may lie
    // outside the range without a warning. The case with two negative settings expects one warning
    // for the brush, not one per key.
    const Case cases[] = {
        {Entity("\"classname\" \"light\"\n\"origin\" \"200000 0 0\"\n"), nullptr},
        {Entity("\"classname\" \"info_null\"\n\"origin\" \"0 -131073 0\"\n"),
         "Entity 1 (classname \"info_null\"): origin outside +/-131072: (0,-131073,0)"},
        {Entity("\"classname\" \"info_null\"\n\"origin\" \"0 -131072 0\"\n"), nullptr},
        {Entity("\"classname\" \"func_wall\"\n", BoxText(0, 0, 0, 8, 8, 8)) + "", nullptr},
        {"{\n\"classname\" \"func_wall\"\n" + BoxText(0, 0, 0, 8, 8, 8) + "\"rendermode\" \"4\"\n}\n",
         "Error: ParseEntity: Keyvalue comes after brushes."},
        {Entity("\"classname\" \"func_wall\"\n\"vorq_detaillevel\" \"-2\"\n\"vorq_chopup\" \"-1\"\n", BoxText(0, 0, 0, 8, 8, 8)),
         "Entity 1, Brush 0: incorrect settings for detail brush."},
        {Entity("\"classname\" \"func_wall\"\n\"vorq_transform\" \"1 2\"\n", BoxText(0, 0, 0, 8, 8, 8)),
         "bad value '1 2' for key 'vorq_transform'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entity);
        ResetCsgForTest();
        ResetMessagesForTest();
        // World("") adds entity 0 without brushes, so the entity under test is number 1 and its
        // first brush is number 0 within it, as the messages show.
        std::string out = Capture([&] { ParseMap(World("") + c.entity); });
        if (c.warning) {
            EXPECT_EQ(CountOf(out, c.warning), 1) << out;
        } else {
            EXPECT_EQ(CountOf(out, "Warning"), 0) << out;
        }
    }
    // the key after the brushes still counts; negative levels became 0
    ResetCsgForTest();
    Capture([] { ParseMap(World("") + "{\n\"classname\" \"func_wall\"\n" + BoxText(0, 0, 0, 8, 8, 8) + "\"rendermode\" \"4\"\n}\n"); });
    EXPECT_STREQ(ValueForKey(&g_entities[1], "rendermode"), "4");
    ResetCsgForTest();
    Capture([] {
        ParseMap(World("") + Entity("\"classname\" \"func_wall\"\n\"vorq_detaillevel\" \"-2\"\n\"vorq_chopup\" \"3\"\n",
                                    BoxText(0, 0, 0, 8, 8, 8)));
    });
    // A negative detail level is replaced by 0, while the valid chopup value next to it is kept.
    EXPECT_EQ(g_mapbrushes[0].detaillevel, 0);
    EXPECT_EQ(g_mapbrushes[0].chopup, 3);
}

TEST_F(MapTest, TransformScalesAndMovesBrushesAndTextures)
{
    struct Case {
        const char* transform;
        double x;          // first point's x after the transform (was 64)
        double scale;      // first side's scale x (was 2)
        double shift;      // first side's shift x (was 4)
    };
    // One value is a scale, three are a move, and four are a scale followed by a move. Moving by
    // 32 along U changes the shift by 32 divided by the scale in force: 4 - 32 / 2 = -12 unscaled,
    // but 4 - 32 / 4 = -4 after doubling, because the move is not scaled itself.
    const Case cases[] = {
        {"2", 128, 4, 4},             // about the origin (0, 0, 0): shifts keep
        {"16 0 0", 80, 2, 4},          // U axis (0, 1, 0) is not moved along x
        {"0 32 0", 64, 2, 4 - 32 / 2.0},
        {"2 0 32 0", 128, 4, 4 - 32 / 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transform);
        ResetCsgForTest();
        ParseMap(World("", "\"mapversion\" \"220\"\n") +
                 Entity(std::string("\"classname\" \"func_wall\"\n\"vorq_transform\" \"") + c.transform + "\"\n", kBox220));
        const side_t& s = g_brushsides[0];
        EXPECT_DOUBLE_EQ(s.planepts[0][0], c.x);
        EXPECT_DOUBLE_EQ(s.td.vects.uv.scale[0], c.scale);
        EXPECT_DOUBLE_EQ(s.td.vects.uv.shift[0], c.shift);
        // The key reads back as empty, so the transform cannot be applied a second time by a later
        // reader of the entity.
        EXPECT_STREQ(ValueForKey(&g_entities[1], "vorq_transform"), "");
    }
    // a scale about the entity origin moves the shift by d/k - d/(k s)
    ResetCsgForTest();
    ParseMap(World("", "\"mapversion\" \"220\"\n") +
             Entity("\"classname\" \"func_wall\"\n\"origin\" \"0 10 0\"\n\"vorq_transform\" \"2\"\n", kBox220));
    const side_t& s = g_brushsides[0];
    // The point at y = 64 is 54 from the origin at y = 10, so doubling puts it at 118. The shift
    // becomes 4 + 5 - 2.5 = 6.5, which keeps the texture fixed to the brush.
    EXPECT_DOUBLE_EQ(s.planepts[1][1], (64 - 10) * 2 + 10);
    EXPECT_DOUBLE_EQ(s.td.vects.uv.shift[0], 4 + 10 / 2.0 - 10 / 4.0);

    // the classic format refuses the transform
    ResetCsgForTest();
    std::string out = Capture([] {
        ParseMap(World("") + Entity("\"classname\" \"func_wall\"\n\"vorq_transform\" \"2\"\n", BoxText(0, 0, 0, 8, 8, 8)));
    });
    EXPECT_NE(out.find("kzcsg scaling hack is not supported in Plotwright 2.1- or QuArK mode"), std::string::npos);
    // The x of the first side is still 8 and not 16: refusing the transform leaves the brush as it
    // was.
    EXPECT_EQ(g_brushsides[0].planepts[0][0], 8);
    EXPECT_EQ(g_brushsides[0].planepts[0][1], 64);
}

TEST_F(MapTest, WorldScaleScalesOriginAndBounds)
{
    // This scale applies to the whole map, with no key on the entity. It reaches plane points (64
    // to 96), texture scales (2 to 3) and the keys that hold positions or bounds.
    g_scalesize = 1.5;
    ParseMap(World("", "\"mapversion\" \"220\"\n") +
             Entity("\"classname\" \"func_door\"\n\"origin\" \"3 -3 0\"\n\"vorq_minsmaxs\" \"-2 -2 -2 2 2 2\"\n", kBox220));
    EXPECT_STREQ(ValueForKey(&g_entities[1], "origin"), "5 -5 0");  // 4.5 rounds away from zero
    EXPECT_STREQ(ValueForKey(&g_entities[1], "vorq_minsmaxs"), "-3 -3 -3 3 3 3");
    EXPECT_DOUBLE_EQ(g_brushsides[0].planepts[0][0], 96);
    EXPECT_DOUBLE_EQ(g_brushsides[0].td.vects.uv.scale[0], 3);
}

TEST_F(MapTest, SideNameRules)
{
    struct Case {
        const char* keys;
        bool nullifytrigger;
        const char* in[6];
        const char* out[6];
    };
    // With vorq_invisible, ordinary names become NULL, but SKIP, HINTX and SKYLIGHT are left
    // alone. The value 0 does not hide WALL, yet a trigger or contents name still turns into NULL.
    // The last case has the same trigger name with nullifytrigger off and keeps it. SPLITFACE
    // becomes SKIP with no key at all.
    const Case cases[] = {
        {"\"vorq_invisible\" \"1\"\n", true,
         {"WALL", "SKIP", "HINTX", "BEVEL", "SKYLIGHT", "!WATER"},
         {"NULL", "SKIP", "HINTX", "NULL", "SKYLIGHT", "NULL"}},
        {"\"vorq_invisible\" \"0\"\n", true,
         {"AAATRIGGER", "WALL", "CONTENTWATER", "WALL", "WALL", "WALL"},
         {"NULL", "WALL", "NULL", "WALL", "WALL", "WALL"}},
        {"", true,
         {"SPLITFACE", "SPLITFACE", "SPLITFACE", "SPLITFACE", "SPLITFACE", "SPLITFACE"},
         {"SKIP", "SKIP", "SKIP", "SKIP", "SKIP", "SKIP"}},
        {"", false,
         {"AAATRIGGER", "WALL", "WALL", "WALL", "WALL", "WALL"},
         {"AAATRIGGER", "WALL", "WALL", "WALL", "WALL", "WALL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ResetCsgForTest();
        g_nullifytrigger = c.nullifytrigger;
        const char* const* t = c.in;
        ParseMap(World("") + Entity(std::string("\"classname\" \"func_wall\"\n") + c.keys,
                                    BrushText({{{1, 0, 0}, {64, 0, 0}, t[0]}, {{-1, 0, 0}, {0, 0, 0}, t[1]},
                                               {{0, 1, 0}, {0, 64, 0}, t[2]}, {{0, -1, 0}, {0, 0, 0}, t[3]},
                                               {{0, 0, 1}, {0, 0, 64}, t[4]}, {{0, 0, -1}, {0, 0, 0}, t[5]}})));
        // The world has no brushes here, so the six sides of the func_wall start at index 0 in the
        // order they were written.
        for (int i = 0; i < 6; i++)
            EXPECT_STREQ(g_brushsides[i].td.name, c.out[i]) << i;
    }
    // the contents were decided before the renames: CONTENTWATER made water
    EXPECT_EQ(g_mapbrushes[0].contents, CONTENTS_SOLID);
    ResetCsgForTest();
    ParseMap(World("") + Entity("\"classname\" \"func_wall\"\n",
                                BrushText({{{1, 0, 0}, {64, 0, 0}, "CONTENTWATER"}, {{-1, 0, 0}, {0, 0, 0}, "W"},
                                           {{0, 1, 0}, {0, 64, 0}, "W"}, {{0, -1, 0}, {0, 0, 0}, "W"},
                                           {{0, 0, 1}, {0, 0, 64}, "W"}, {{0, 0, -1}, {0, 0, 0}, "W"}})));
    EXPECT_EQ(g_mapbrushes[0].contents, CONTENTS_WATER);
}

// The count of 4 is made up of the world, the light with a targetname, the light with style 2 and
// info_null. The other two lights do not count: the class name is compared without regard to case,
// and style 0 is the same as no style. The entity table itself keeps its six entries.
TEST_F(MapTest, EngineEntityCountLeavesOutPlainLights)
{
    ParseMap(World("") + Entity("\"classname\" \"light\"\n") + Entity("\"classname\" \"LIGHT_spot\"\n\"style\" \"0\"\n") +
             Entity("\"classname\" \"light\"\n\"targetname\" \"a\"\n") + Entity("\"classname\" \"light\"\n\"style\" \"2\"\n") +
             Entity("\"classname\" \"info_null\"\n"));
    EXPECT_EQ(g_numentities, 6);
    EXPECT_EQ(CountEngineEntities(), 4);
}

TEST_F(MapTest, BrokenSourcesStopWithAClearMessage)
{
    const std::string side = "( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) WALL 0 0 0 1 1\n";
    std::string longkey(5000, 'k');
    // The explicit length is needed because the text contains a NUL byte: building the string from
    // the bare literal would end it there, and the case would test something else.
    std::string binary("{\n\"classname\" \"worldspawn\"\n\x01\x02\x00\x7f\xff}\n", 33);
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // In these messages entities and brushes count from 0 but sides from 1, so a bad first side is
    // "Side 1". The number checks cover both a value that overflows a double, 1e999, and nan,
    // which strtod would accept. The close paren message has a tab after "Parsing" where its
    // neighbour has a space, and the search is exact.
    const Case cases[] = {
        {"truncated", "{\n\"classname\" \"worldspawn\"\n{\n( 64 0 0 ) ( 64 64", "Line 3 is incomplete"},
        {"missing brace", "{\n\"classname\" \"worldspawn\"\n{\n" + side, "ParseEntity: EOF without closing brace"},
        {"side with two points", "{\n{\n( 64 0 0 ) ( 64 64 0 ) WALL 0 0 0 1 1\n}\n}\n",
         "Parsing Entity 0, Brush 0, Side 1 : Expecting '(' got 'WALL'"},
        {"missing close paren", "{\n{\n( 64 0 0 0 ) ( 64 64 0 ) ( 1 2 3 ) WALL 0 0 0 1 1\n}\n}\n",
         "Parsing\tEntity 0, Brush 0, Side 1 : Expecting ')' got '0'"},
        {"huge number", "{\n{\n( 1e999 0 0 ) ( 64 64 0 ) ( 64 0 64 ) WALL 0 0 0 1 1\n}\n}\n",
         "Parsing Entity 0, Brush 0, Side 1 : bad number '1e999' on line 3"},
        {"not a number", "{\n{\n" + side + "( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) WALL 0 0 0 nan 1\n}\n}\n",
         "Parsing Entity 0, Brush 0, Side 2 : bad number 'nan' on line 4"},
        {"long key", "{\n\"" + longkey + "\" \"v\"\n}\n", "Token too large on line 1"},
        {"empty", "", "the map holds no entities"},
        {"only a comment", "// nothing here\n", "the map holds no entities"},
        {"binary", binary, "NUL byte"},
        {"garbage", "classname worldspawn\n", "Parsing Entity 0, expected '{' got 'classname'"},
        {"second entity garbage", "{\n}\n}\n", "Parsing Entity 1, expected '{' got '}'"},
        {"missing ] (U)", "{\n\"mapversion\" \"220\"\n{\n( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) W [ 0 1 0 0 [ 0 0 -1 0 ] 0 1 1\n}\n}\n",
         "missing ']' in texturedef (U)"},
        {"missing ] (V)", "{\n\"mapversion\" \"220\"\n{\n( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) W [ 0 1 0 0 ] [ 0 0 -1 0 0 1 1\n}\n}\n",
         "missing ']' in texturedef (V)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that stops the parse leaves the tables partly filled, so the next one must start
        // from a reset.
        ResetCsgForTest();
        ResetMessagesForTest();
        bool exited = false;
        std::string out = Capture([&] { ParseMap(c.text); }, &exited);
        EXPECT_TRUE(exited) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(MapTest, SideNumbersInEveryFormStrtodReads)
{
    // The forms are a trailing point, a plus sign, an exponent, a leading point, negative zero and
    // hexadecimal: 6.4e1 is 64, 1e1 is 10 and 0x2 is 2.
    ParseMap(World("{\n( 64. 0 0 ) ( +64 64 0 ) ( 6.4e1 0 64 ) wall_a .5 -0 1e1 0x2 0.25\n}\n"));
    const side_t& s = g_brushsides[0];
    EXPECT_EQ(s.planepts[0][0], 64);
    EXPECT_EQ(s.planepts[1][0], 64);
    EXPECT_EQ(s.planepts[2][0], 64);
    EXPECT_EQ(s.td.vects.uv.shift[0], 0.5);
    // Equality cannot show this, since -0 == 0 holds, so the sign bit is read directly.
    EXPECT_TRUE(std::signbit(s.td.vects.uv.shift[1]));
    EXPECT_EQ(s.td.vects.uv.rotate, 10);
    EXPECT_EQ(s.td.vects.uv.scale[0], 2);
    EXPECT_EQ(s.td.vects.uv.scale[1], 0.25);
}

TEST_F(MapTest, KeysKeepTheirOrderAndManyKeysAreReadQuickly)
{
    // A key given again keeps its place with the later value; an empty
    // value deletes it, and a later one goes to the front again.
    ParseMap("{\n\"classname\" \"worldspawn\"\n\"a\" \"1\"\n\"b\" \"2\"\n\"a\" \"3\"\n\"c\" \"4\"\n"
             "\"c\" \"\"\n\"d\" \"5\"\n\"c\" \"6\"\n}\n");
    std::string order;
    for (const keyvalue_t* ep = g_entities[0].epairs; ep; ep = ep->next)
        order += std::string(ep->key) + "=" + ep->value + " ";
    // New keys go to the front of the list, so it runs from newest to oldest. Here a keeps its
    // place with value 3, while c, once deleted, comes back ahead of d. The parser adds the
    // compiler key itself, and its text is read back so that the test does not depend on it.
    EXPECT_EQ(order, "compiler=" + std::string(ValueForKey(&g_entities[0], "compiler")) +
                         " c=6 d=5 b=2 a=3 classname=worldspawn ");

    // A hundred thousand keys that fit the entity text are all read.
    ResetCsgForTest();
    std::string many = "{\n\"classname\" \"worldspawn\"\n";
    // The lines add up to about 1.29 million characters, which fits the entity text. A search
    // through the whole list for each new key would take billions of steps here.
    for (int i = 0; i < 100000; i++)
        many += "\"k" + std::to_string(i) + "\" \"v\"\n";
    many += "}\n";
    ParseMap(many);
    EXPECT_STREQ(ValueForKey(&g_entities[0], "k99999"), "v");
    // As the oldest of the numbered keys, k0 sits near the far end of the list, so finding it
    // shows that the chain is whole.
    EXPECT_STREQ(ValueForKey(&g_entities[0], "k0"), "v");
}

TEST_F(MapTest, EntityTextTooLongIsRefusedOnceKnown)
{
    // The keys alone are more than the entity text holds: refused right
    // after the entity, before the brushes of the next are read.
    std::string text = "{\n\"classname\" \"worldspawn\"\n";
    // 600 values of 4000 characters make 2.4 million, more than the limit.
    for (int i = 0; i < 600; i++)
        text += "\"key" + std::to_string(i) + "\" \"" + std::string(4000, 'v') + "\"\n";
    // The second entity has a side with only two points, which would stop the parse with a
    // different message. Seeing the length message instead proves that the check ran before that
    // entity was read.
    text += "}\n{\n\"classname\" \"func_wall\"\n{\n( 64 0 0 ) ( 64 64 0 ) WALL 0 0 0 1 1\n}\n}\n";
    bool exited = false;
    std::string out = Capture([&] { ParseMap(text); }, &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("Entity text too long"), std::string::npos) << out.substr(0, 500);

    // Keys of an entity merged into the world are never written: a
    // func_group holding as much does not stop the parse.
    ResetCsgForTest();
    ResetMessagesForTest();
    std::string group = "{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"func_group\"\n";
    for (int i = 0; i < 600; i++)
        group += "\"key" + std::to_string(i) + "\" \"" + std::string(4000, 'v') + "\"\n";
    group += "}\n";
    exited = false;
    Capture([&] { ParseMap(group); }, &exited);
    // Merging a func_group drops its keys, so their size must not count towards the limit.
    EXPECT_FALSE(exited);
}

TEST_F(MapTest, LongTextureNamesAreCutAndUnusualValuesStayInBounds)
{
    std::string tex(40, 'T');
    ParseMap(World("{\n( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) " + tex + " 0 0 0 1 1\n}\n", "\"message\" \"" + std::string(4000, 'm') + "\"\n"));
    // Names longer than 31 characters are cut so that the terminating zero still fits, whereas the
    // 4000 characters of a key's value are kept whole.
    EXPECT_EQ(strlen(g_brushsides[0].td.name), 31u);
    EXPECT_EQ(strlen(ValueForKey(&g_entities[0], "message")), 4000u);
}

TEST_F(MapTest, TooManyBrushesStopWithTheLimitMessage)
{
    std::string text = "{\n\"classname\" \"worldspawn\"\n";
    const std::string brush = "{\n( 64 0 0 ) ( 64 64 0 ) ( 64 0 64 ) W 0 0 0 1 1\n}\n";
    // Reserving the full size first avoids repeated copying while the text grows to several
    // megabytes.
    text.reserve(brush.size() * 70001 + 64);
    for (int i = 0; i < 70000; i++)
        text += brush;
    text += "}\n";
    bool exited = false;
    std::string out = Capture([&] { ParseMap(text); }, &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("MAX_MAP_BRUSHES"), std::string::npos) << out.substr(0, 500);
    // The count stops exactly at the limit, which shows that the check comes before a brush is
    // added and nothing is written past the end of the table.
    EXPECT_EQ(g_nummapbrushes, MAX_MAP_BRUSHES);
}

}  // namespace
