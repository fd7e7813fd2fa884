// Contents of texture names and brushes, the texture-name rewrites, clip and
// sky-clip brushes and the plane errors of brush creation.
#include "csg_test_helpers.h"

using namespace csgtest;

namespace {

// Each test writes a small map as text, parses it into the tool's global tables and compares the
// brushes, sides, hull faces or printed messages with expected values. Parsing already settles
// contents, rewrites texture names and adds clip copies, but hulls have faces only after
// CreateAllBrushes or CreateBrush has run. Some errors throw during parsing or brush creation,
// while others are only noted and end the run when CheckFatal is called, so calls expected to fail
// are wrapped in Capture. The tables outlive a single parse, so tests that parse several maps
// reset them before each one.
class BrushTest : public CsgTest {};

// Builds a cube from the origin to s on each axis. The names go to the sides in the order +x, -x,
// +y, -y, +z, -z, so tex[3] is the -y side. The list must hold at least six names, because the
// indexing is not checked.
std::string BoxWith(const std::vector<const char*>& tex, double s = 64)
{
    return BrushText({{{1, 0, 0}, {s, 0, 0}, tex[0]},
                      {{-1, 0, 0}, {0, 0, 0}, tex[1]},
                      {{0, 1, 0}, {0, s, 0}, tex[2]},
                      {{0, -1, 0}, {0, 0, 0}, tex[3]},
                      {{0, 0, 1}, {0, 0, s}, tex[4]},
                      {{0, 0, -1}, {0, 0, 0}, tex[5]}});
}

TEST_F(BrushTest, TextureContentsRules)
{
    struct Case {
        const char* name;
        contents_t contents;
    };
    // Upper and lower case give the same result, and a leading { or * does not hide the ! of a
    // liquid. The prefix +0 does hide it: "+0!lava" is solid. A ! that matches no other liquid
    // name falls back to water, even when it stands alone.
    const Case cases[] = {
        {"CONTENTSOLID", CONTENTS_SOLID}, {"contentwater", CONTENTS_WATER}, {"CONTENTEMPTY", CONTENTS_TOEMPTY},
        {"CONTENTSKY", CONTENTS_SKY},     {"SKY", CONTENTS_SKY},            {"sky_blue", CONTENTS_SKY},
        {"ENV_SKY", CONTENTS_SKY},        {"!LAVA1", CONTENTS_LAVA},         {"+0!lava", CONTENTS_SOLID},
        {"{!slime", CONTENTS_SLIME},      {"*!lava", CONTENTS_LAVA},         {"!SLIME", CONTENTS_SLIME},
        {"!cur_90", CONTENTS_CURRENT_90}, {"!cur_0", CONTENTS_CURRENT_0},    {"!CUR_270", CONTENTS_CURRENT_270},
        {"!cur_180", CONTENTS_CURRENT_180}, {"!cur_up", CONTENTS_CURRENT_UP}, {"!cur_dwn", CONTENTS_CURRENT_DOWN},
        {"!water", CONTENTS_WATER},       {"!", CONTENTS_WATER},             {"ORIGIN", CONTENTS_ORIGIN},
        {"BOUNDINGBOX", CONTENTS_BOUNDINGBOX}, {"SOLIDHINT", CONTENTS_NULL}, {"SPLITFACE", CONTENTS_HINT},
        {"HINT", CONTENTS_TOEMPTY},       {"SKIP", CONTENTS_TOEMPTY},        {"@glass", CONTENTS_TRANSLUCENT},
        {"TRANSLUCENT_X", CONTENTS_TRANSLUCENT}, {"NULL", CONTENTS_NULL},    {"BEVEL", CONTENTS_NULL},
        {"WALL", CONTENTS_SOLID},         {"", CONTENTS_SOLID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextureContents(c.name), c.contents) << c.name;
    EXPECT_STREQ(ContentsToString(CONTENTS_TOEMPTY), "EMPTY");
    EXPECT_STREQ(ContentsToString(CONTENTS_CURRENT_DOWN), "CURRENT_DOWN");
    // A number that belongs to no contents value must still give printable text, since the error
    // messages build on these names.
    EXPECT_STREQ(ContentsToString(-8), "UNKNOWN");
}

TEST_F(BrushTest, TextureNameRewrites)
{
    struct Case {
        const char* token;
        const char* name;
        int noclip;
        bool brushbevel;
        bool sidebevel;
        // A bit mask: every clip name sets 16, and a hull digit adds 1 << digit. CLIPHULL2 gives
        // 16 | 4 and CLIPHULL3X gives 16 | 8, so text after the digit does no harm. CLIPHULL4 adds
        // no bit and ends up the same as plain CLIP.
        uint32_t cliphull;
    };
    // The last token has 40 characters and is cut to 31, which leaves room for the terminating
    // null in a 32-byte name. CLIPBEVELBRUSH sets both bevel flags, while BEVELBRUSH sets only
    // that of the brush.
    const Case cases[] = {
        {"NOCLIP", "NULL", 1, false, false, 0},
        {"NULLNOCLIP", "NULL", 1, false, false, 0},
        {"BEVELBRUSH", "NULL", 0, true, false, 0},
        {"BEVEL", "NULL", 0, false, true, 0},
        {"CLIP", "SKIP", 0, false, false, 16},
        {"CLIPHULL2", "SKIP", 0, false, false, 16 | 4},
        {"CLIPHULL3X", "SKIP", 0, false, false, 16 | 8},
        {"CLIPHULL4", "SKIP", 0, false, false, 16},
        {"CLIPBEVEL", "SKIP", 0, false, true, 16},
        {"CLIPBEVELBRUSH", "SKIP", 0, true, true, 16},
        {"WALL", "WALL", 0, false, false, 0},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 0, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        // Both structs start zeroed for each token, so a flag set by one name cannot make the next
        // case pass.
        brush_t b{};
        side_t s{};
        ApplyTextureNameRules(&b, &s, c.token);
        EXPECT_STREQ(s.td.name, c.name);
        EXPECT_EQ(b.noclip, c.noclip);
        EXPECT_EQ(b.bevel, c.brushbevel);
        EXPECT_EQ(s.bevel, c.sidebevel);
        EXPECT_EQ(b.cliphull, c.cliphull);
    }
}

TEST_F(BrushTest, BrushContentsAndContentsErrors)
{
    struct Case {
        const char* classname;  // null: world
        std::vector<const char*> tex;
        contents_t contents;
        // Expected text right after the "Entity, Brush" prefix. It also decides whether the run
        // must exit: a null here means that parsing has to finish normally.
        const char* error;  // null: none
    };
    const char* W = "WALL";
    // A CONTENT name on one side decides for the whole brush without an error, but two that
    // disagree are an error and the first one stays. "!water" beside WALL is an error too, whereas
    // SKY beside WALL quietly gives a solid brush. The entity matters as well: @glass fails in
    // func_wall and passes in func_group.
    const Case cases[] = {
        {nullptr, {W, "CONTENTWATER", W, W, W, W}, CONTENTS_WATER, nullptr},
        {nullptr, {"CONTENTWATER", W, "CONTENTSOLID", W, W, W}, CONTENTS_WATER, "mixed face contents\n    Texture CONTENTWATER and CONTENTSOLID"},
        {nullptr, {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}, CONTENTS_SOLID, nullptr},
        {nullptr, {"NULL", "SKY", "NULL", "NULL", "SKY", "NULL"}, CONTENTS_SKY, nullptr},
        {nullptr, {"SKY", W, W, W, W, W}, CONTENTS_SOLID, nullptr},
        {nullptr, {"!water", W, W, W, W, W}, CONTENTS_SOLID, "mixed face contents\n    Texture WALL and !WATER"},
        {nullptr, {"HINT", "SKIP", "HINT", "HINT", "HINT", "HINT"}, CONTENTS_TOEMPTY, nullptr},
        {nullptr, {"ORIGIN", "ORIGIN", "ORIGIN", "ORIGIN", "ORIGIN", "ORIGIN"}, CONTENTS_ORIGIN, "ORIGIN brushes not allowed in world"},
        {"func_wall", {"!cur_up", "!cur_up", "!cur_up", "!cur_up", "!cur_up", "!cur_up"}, CONTENTS_CURRENT_UP, "CURRENT_UP brushes not allowed in entity"},
        {"func_wall", {"!lava", "!lava", "!lava", "!lava", "!lava", "!lava"}, CONTENTS_LAVA, nullptr},
        {"func_wall", {"@glass", "@glass", "@glass", "@glass", "@glass", "@glass"}, CONTENTS_TRANSLUCENT, "TRANSLUCENT brushes not allowed in entity"},
        {"func_wall", {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}, CONTENTS_SOLID, nullptr},
        {"func_group", {"@glass", "@glass", "@glass", "@glass", "@glass", "@glass"}, CONTENTS_TRANSLUCENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.classname ? c.classname : "world") << " " << c.tex[0] << " " << c.tex[2]);
        ResetCsgForTest();
        ResetMessagesForTest();
        // For an entity case the world is left without brushes. The tested brush is then still
        // g_mapbrushes[0], and only the entity number in the message changes from 0 to 1.
        std::string map = c.classname ? World("") + "{\n\"classname\" \"" + c.classname + "\"\n" + BoxWith(c.tex) + "}\n"
                                      : World(BoxWith(c.tex));
        bool exited = false;
        std::string out = Capture([&] { ParseMap(map); }, &exited);
        EXPECT_EQ(exited, c.error != nullptr) << out;
        if (c.error) {
            EXPECT_NE(out.find(std::string(c.classname ? "Entity 1, Brush 0: " : "Entity 0, Brush 0: ") + c.error),
                      std::string::npos)
                << out;
        }
        // Checked for failing cases too: the brush is counted and its contents are stored before
        // the error ends the parse.
        ASSERT_GE(g_nummapbrushes, 1);
        EXPECT_EQ(g_mapbrushes[0].contents, c.contents);
    }
}

TEST_F(BrushTest, ClipBrushesMakeOnlyTheirHulls)
{
    struct Case {
        const char* tex;
        bool noclip;
        // Expected face count by hull number; a whole box has 6 and a hull that is not built has
        // 0. A clip brush leaves hull 0 empty, while HINT fills nothing but hull 0.
        int faces[NUM_HULLS];
    };
    const Case cases[] = {
        {"CLIP", false, {0, 6, 6, 6}},
        {"CLIPHULL2", false, {0, 0, 6, 0}},
        {"CLIPHULL1", false, {0, 6, 0, 0}},
        {"CLIP", true, {0, 0, 0, 0}},
        {"WALL", true, {6, 0, 0, 0}},
        {"WALL", false, {6, 6, 6, 6}},
        {"HINT", false, {6, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tex << (c.noclip ? " -noclip" : ""));
        ResetCsgForTest();
        // Set after the reset and before the parse, so this case's value is in force both while
        // the brush is read and while its hulls are made.
        g_noclip = c.noclip;
        const char* t = c.tex;
        ParseMap(World(BoxWith({t, t, t, t, t, t})));
        ASSERT_EQ(g_nummapbrushes, 1);
        CreateAllBrushes();
        const brush_t& b = g_mapbrushes[0];
        for (int h = 0; h < NUM_HULLS; h++)
            EXPECT_EQ(FaceCount(b.hulls[h]), c.faces[h]) << "hull " << h;
        if (strncmp(t, "CLIP", 4) == 0 && !c.noclip) {
            EXPECT_EQ(b.contents, CONTENTS_SOLID);
        }
    }
}

TEST_F(BrushTest, ClipBrushWithVisibleSidesKeepsThemInACopy)
{
    // Sides 1 (WALL) and 3 (NULL) are the ones that are not CLIP. Splitting gives a clip brush
    // whose six sides are all NULL, and a second brush without clip bits that carries the WALL
    // side.
    ParseMap(World(BoxWith({"CLIP", "WALL", "CLIP", "NULL", "CLIP", "CLIP"})));
    ASSERT_EQ(g_nummapbrushes, 2);
    const brush_t& clip = g_mapbrushes[0];
    const brush_t& copy = g_mapbrushes[1];
    EXPECT_EQ(clip.contents, CONTENTS_SOLID);
    EXPECT_NE(clip.cliphull, 0u);
    EXPECT_EQ(copy.cliphull, 0u);
    EXPECT_EQ(copy.contents, CONTENTS_TOEMPTY);
    // The copy gets its own table index but keeps the number the brush had in the map, so messages
    // can name the brush as the mapper counts it.
    EXPECT_EQ(copy.originalbrushnum, 0);
    EXPECT_EQ(copy.brushnum, 1);
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(g_brushsides[clip.firstside + i].td.name, "NULL");
    EXPECT_STREQ(g_brushsides[copy.firstside + 1].td.name, "WALL");
    EXPECT_STREQ(g_brushsides[copy.firstside + 3].td.name, "SKIP");  // NULL became SKIP
}

TEST_F(BrushTest, SkyBrushesGetSolidClipCopies)
{
    struct Case {
        bool skyclip;
        const char* keys;
        int brushes;
    };
    // The copy needs both the global switch and a world without the noclip key; either one alone
    // turns it off and leaves the single sky brush.
    const Case cases[] = {{true, "", 2}, {false, "", 1}, {true, "\"vorq_noclip\" \"1\"\n", 1}};
    for (const Case& c : cases) {
        ResetCsgForTest();
        g_skyclip = c.skyclip;
        ParseMap(World(BoxWith({"SKY", "SKY", "SKY", "SKY", "SKY", "SKY"}), c.keys));
        ASSERT_EQ(g_nummapbrushes, c.brushes);
        if (c.brushes == 2) {
            const brush_t& copy = g_mapbrushes[1];
            EXPECT_EQ(copy.contents, CONTENTS_SOLID);
            // All bits are set, not just those a CLIP name gives. The copy still has no faces in
            // hull 0 and is there only for the clip hulls.
            EXPECT_EQ(copy.cliphull, ~0u);
            EXPECT_STREQ(g_brushsides[copy.firstside].td.name, "NULL");
            // The reference taken above is read again after this call, so the test relies on the
            // hulls being filled in place in the brush table.
            CreateAllBrushes();
            EXPECT_EQ(FaceCount(copy.hulls[0]), 0);
            EXPECT_EQ(FaceCount(copy.hulls[1]), 6);
            EXPECT_EQ(FaceCount(g_mapbrushes[0].hulls[1]), 6);
        }
    }
}

TEST_F(BrushTest, PlaneErrorsAreAllReportedBeforeTheRunStops)
{
    // sides 2 and 4 repeat planes (the second one facing the other way);
    // side 5 has its points on one line
    std::string brush = "{\n" + SideLine({{1, 0, 0}, {64, 0, 0}, "WALL"}) + SideLine({{-1, 0, 0}, {0, 0, 0}, "WALL"}) +
                        SideLine({{1, 0, 0}, {64, 5, 5}, "DUP"}) + SideLine({{0, 1, 0}, {0, 64, 0}, "WALL"}) +
                        SideLine({{-1, 0, 0}, {64, 0, 0}, "OPP"}) +
                        "( 0 0 0 ) ( 1 1 1 ) ( 2 2 2 ) WALL 0 0 0 1 1\n" + SideLine({{0, -1, 0}, {0, 0, 0}, "WALL"}) +
                        SideLine({{0, 0, 1}, {0, 0, 64}, "WALL"}) + SideLine({{0, 0, -1}, {0, 0, 0}, "WALL"}) + "}\n";
    // The origin key does not shift the reported coordinates. They are the first point of the side
    // as written: SideLine puts it 64 units along the plane from the given point, so (64, 5, 5)
    // with normal +x becomes (64, 69, 5).
    ParseMap(World("") + "{\n\"classname\" \"func_wall\"\n\"origin\" \"8 0 0\"\n" + brush + "}\n");
    std::string out = Capture([] { CreateAllBrushes(); });
    EXPECT_NE(out.find("Entity 1, Brush 0, Side 2: has a coplanar plane at (64, 69, 5), texture DUP"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Entity 1, Brush 0, Side 4: has a coplanar plane at (64, -64, 0), texture OPP"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Entity 1, Brush 0, Side 5: plane with no normal"), std::string::npos) << out;
    // Sides 0, 2 and 4 share a plane, yet only the later two are reported, once each. Side 0 must
    // not be blamed as well.
    EXPECT_EQ(CountOf(out, "coplanar plane"), 2);
    // Creating the brushes only notes the errors, which lets all three sides be listed. The exit
    // comes from this separate call.
    bool exited = false;
    Capture([] { CheckFatal(); }, &exited);
    EXPECT_TRUE(exited);
}

TEST_F(BrushTest, DegenerateBrushesEndCleanly)
{
    // Sides A, B and D are the same plane z = 0 given through different points, and C is that
    // plane turned over, so no pair of sides encloses anything.
    const std::string flat = "{\n" + SideLine({{0, 0, 1}, {0, 0, 0}, "A"}) + SideLine({{0, 0, 1}, {5, 5, 0}, "B"}) +
                             SideLine({{0, 0, -1}, {0, 0, 0}, "C"}) + SideLine({{0, 0, 1}, {9, 0, 0}, "D"}) + "}\n";
    struct Case {
        const char* what;
        std::string brush;
        bool stops;
    };
    // "No volume" stops because its two x sides lie on one plane, x = 0. "Inside out" has sides on
    // separate planes, x = 64 and x = 0, that face each other; nothing is left between them, but
    // that is no plane error and the run goes on.
    const Case cases[] = {
        {"all sides on one plane", flat, true},
        {"no volume", BrushText({{{1, 0, 0}, {0, 0, 0}, "W"}, {{-1, 0, 0}, {0, 0, 0}, "W"}, {{0, 1, 0}, {0, 64, 0}, "W"},
                                 {{0, -1, 0}, {0, 0, 0}, "W"}, {{0, 0, 1}, {0, 0, 64}, "W"}, {{0, 0, -1}, {0, 0, 0}, "W"}}),
         true},
        {"inside out", BrushText({{{-1, 0, 0}, {64, 0, 0}, "W"}, {{1, 0, 0}, {0, 0, 0}, "W"}, {{0, 1, 0}, {0, 64, 0}, "W"},
                                  {{0, -1, 0}, {0, 0, 0}, "W"}, {{0, 0, 1}, {0, 0, 64}, "W"}, {{0, 0, -1}, {0, 0, 0}, "W"}}),
         false},
        // the points of a side that far out collapse into one
        {"plane at 1e30", BoxText(0, 0, 0, 64, 64, 64).insert(2, SideLine({{1, 1, 1}, {1e30, 1e30, 1e30}, "FAR"})), true},
        // every face is below the smallest area: dropping the first leaves
        // the others open, which the clip hulls report
        {"tiny", BoxText(0, 0, 0, 0.2, 0.2, 0.2), false},
        {"open brush", BrushText({{{1, 0, 0}, {64, 0, 0}, "W"}, {{0, 1, 0}, {0, 64, 0}, "W"}, {{0, 0, 1}, {0, 0, 64}, "W"}}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetCsgForTest();
        ResetMessagesForTest();
        ParseMap(World(c.brush));
        bool exited = false;
        // Both calls share one capture, so an exit thrown while brushes are made and one held back
        // until CheckFatal count alike as stopping.
        std::string out = Capture(
            [] {
                CreateAllBrushes();
                CheckFatal();
            },
            &exited);
        EXPECT_EQ(exited, c.stops) << out;
        if (exited) {
            EXPECT_NE(out.find("Entity 0, Brush 0"), std::string::npos) << out;
        }
        if (!strcmp(c.what, "tiny")) {
            // Each face has an area of only 0.2 x 0.2 = 0.04. The warning has to appear exactly
            // once for the brush, not once for every hull or edge.
            EXPECT_EQ(CountOf(out, "Illegal Brush (edge without opposite face): Entity 0, Brush 0"), 1) << out;
            EXPECT_LT(FaceCount(g_mapbrushes[0].hulls[0]), 6);
        }
        // whatever survives has closed windings
        for (int h = 0; h < NUM_HULLS; h++)
            for (const bface_t* f = g_mapbrushes[0].hulls[h].faces; f; f = f->next)
                EXPECT_TRUE(f->w && f->w->m_NumPoints >= 3);
    }
}

TEST_F(BrushTest, FacesBeyondTheWindingLimitNameTheBrush)
{
    // prisms whose top and bottom faces have one edge per side
    for (int n : {120, 140}) {
        SCOPED_TRACE(n);
        ResetCsgForTest();
        ResetMessagesForTest();
        std::vector<PlaneDef> sides;
        for (int i = 0; i < n; i++) {
            // Side i faces the angle 2 * pi * i / n at distance 512 from the axis. With 120 sides
            // each edge is about 26.8 long, so the point count is what is tested and not tiny
            // edges.
            double a = 2 * M_PI * i / n, c = std::cos(a), s = std::sin(a);
            sides.push_back({{c, s, 0}, {512 * c, 512 * s, 0}, "W"});
        }
        sides.push_back({{0, 0, 1}, {0, 0, 64}, "W"});
        sides.push_back({{0, 0, -1}, {0, 0, 0}, "W"});
        ParseMap(World(BrushText(sides)));
        // With several threads asked for, the error must still reach the caller as a KzExitError
        // that Capture can catch.
        g_numthreads = 3;
        bool exited = false;
        std::string out = Capture([] { CreateAllBrushes(); }, &exited);
        // The top and bottom faces have n points each: 120 fits in the limit of 128 and gives 120
        // + 2 faces, while 140 exceeds it.
        EXPECT_EQ(exited, n > 128) << out;
        if (n > 128) {
            EXPECT_NE(out.find("Error: Entity 0, Brush 0: a face has more than 128 points"), std::string::npos) << out;
        } else {
            EXPECT_EQ(FaceCount(g_mapbrushes[0].hulls[0]), n + 2);
        }
    }
}

// A texture name too long for the texture lump ends the run while the
// brush's faces are made; the faces made so far stay with the brush (freed
// with it), none is lost (the sanitizer builds check for leaks).
TEST_F(BrushTest, TextureNameTooLongEndsTheRunWithoutLosingFaces)
{
    // The 20-character name is short enough to survive parsing, where names are cut only after 31
    // characters, so the failure comes later, when side 2 gets its face.
    ParseMap(World(BrushText({{{1, 0, 0}, {64, 0, 0}, "WALL"},
                              {{-1, 0, 0}, {0, 0, 0}, "WALL"},
                              {{0, 1, 0}, {0, 64, 0}, "A_NAME_OF_TWENTY_CHR"},
                              {{0, -1, 0}, {0, 0, 0}, "WALL"},
                              {{0, 0, 1}, {0, 0, 64}, "WALL"},
                              {{0, 0, -1}, {0, 0, 0}, "WALL"}})));
    bool exited = false;
    std::string out = Capture([] { CreateBrush(0); }, &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("Texture name is too long (A_NAME_OF_TWENTY_CHR)"), std::string::npos) << out;
    // Sides are handled in order, so sides 0 and 1 already have their faces in hull 0 when side 2
    // fails.
    EXPECT_EQ(FaceCount(g_mapbrushes[0].hulls[0]), 2);
}

TEST_F(BrushTest, BrushWithoutSidesStopsAtOnce)
{
    // Here the parse itself throws; neither CreateAllBrushes nor CheckFatal is needed to end the
    // run.
    bool exited = false;
    std::string out = Capture([] { ParseMap(World("{\n}\n")); }, &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("Entity 0, Brush 0: Brush with no sides."), std::string::npos) << out;
}

}  // namespace
