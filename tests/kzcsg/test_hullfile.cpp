// Hull definitions: the hull definition file in both forms and its errors,
// info_hullshape shapes and the growth of brushes by them.
#include <random>

#include "csg_test_helpers.h"
#include "testutil.h"

using namespace csgtest;

namespace {

// Feeds hull definition files and maps with info_hullshape entities to the loaders, then checks
// the hull boxes, shape tables and clip hulls that result. The file tests call LoadHullfile and
// read g_hull_size. The shape tests join map text from small string builders and run ParseMap,
// which takes in the shapes, and then CreateAllBrushes where grown brushes or creation errors are
// wanted. All of this works on global state, so the tests that loop over cases reset it before
// each one. A fatal error ends the run under test, so Capture hands back both the output and
// whether an exit happened.
class HullFileTest : public CsgTest {};

// FaceWithNormal is given unit normals here, so a face written as (1, 1, 0) in map text is looked
// up as (1/kR2, 1/kR2, 0).
const double kR2 = std::sqrt(2.0);

TEST_F(HullFileTest, BothFileFormsSetTheHullBoxes)
{
    kztest::TempDir dir;
    std::string old = dir.file("old.txt");
    // The old form gives a mins and a maxs corner per line, and the first line is hull 0. The
    // boxes need not be symmetric.
    kztest::WriteText(old, "( -1 -2 -3 ) ( 1 2 3 )\n( -10 -10 -20 ) ( 10 10 20 )\n( -30 -30 -30 ) ( 30 30 30 )\n"
                           "( -4 -4 -5 ) ( 4 4 5 )\n");
    LoadHullfile(old.c_str());
    EXPECT_EQ(g_hull_size[0][0][2], -3);
    EXPECT_EQ(g_hull_size[0][1][1], 2);
    EXPECT_EQ(g_hull_size[1][1][2], 20);
    EXPECT_EQ(g_hull_size[3][0][0], -4);

    std::string fresh = dir.file("new.txt");
    // The new form gives full sizes, starts at hull 1 and centres each box on the origin. A height
    // of 72 becomes -36 to 36, and 33 becomes -16.5 to 16.5, so halves must not be rounded.
    kztest::WriteText(fresh, "32 32 72\n64 64 64\n32 32 33\n");
    LoadHullfile(fresh.c_str());
    EXPECT_EQ(g_hull_size[0][0][2], -3);  // hull 0 keeps its box
    EXPECT_EQ(g_hull_size[1][0][2], -36);
    EXPECT_EQ(g_hull_size[1][1][0], 16);
    EXPECT_EQ(g_hull_size[2][0][1], -32);
    EXPECT_EQ(g_hull_size[3][1][2], 16.5);

    // A line holds its hull once it yields its six numbers: the last ")"
    // may be missing, on any line, the last included.
    kztest::WriteText(old, "( -1 -2 -3 ) ( 1 2 3\n( -10 -10 -20 ) ( 10 10 20 )\n( -30 -30 -30 ) ( 30 30 30\n"
                           "( -4 -4 -5 ) ( 4 4 6");
    LoadHullfile(old.c_str());
    EXPECT_EQ(g_hull_size[0][1][2], 3);
    // The load before this one left -36 here and 16.5 in the top of hull 3, so -20 and 6 can only
    // come from the lines just read.
    EXPECT_EQ(g_hull_size[1][0][2], -20);
    EXPECT_EQ(g_hull_size[2][1][0], 30);
    EXPECT_EQ(g_hull_size[3][0][0], -4);
    EXPECT_EQ(g_hull_size[3][1][2], 6);

    // later lines beyond the hulls are not read
    std::string many = dir.file("many.txt");
    std::string text;
    for (int i = 0; i < 100; i++)
        text += "8 8 8\n";
    kztest::WriteText(many, text);
    LoadHullfile(many.c_str());
    // Half of 8, so the surplus lines neither stop the load nor disturb the hulls already filled.
    EXPECT_EQ(g_hull_size[2][1][2], 4);
}

TEST_F(HullFileTest, SizesAreReadInSinglePrecision)
{
    // 0.1 and 36.3 are not exact in either precision: the boxes hold the
    // single-precision values, as the hull-size file and the planes do.
    kztest::TempDir dir;
    std::string old = dir.file("old.txt");
    kztest::WriteText(old, "( -0.1 0 0 ) ( 0 0 36.3 )\n( -16 -16 -36.3 ) ( 16 16 36.3 )\n"
                           "( -32 -32 -32 ) ( 32 32 32 )\n( -16 -16 -18 ) ( 16 16 0.1 )\n");
    LoadHullfile(old.c_str());
    // Widening 0.1f to double gives a different number than the double literal 0.1, so this exact
    // comparison fails if the text is read in double precision.
    EXPECT_EQ(g_hull_size[0][0][0], (double)0.1f * -1);
    EXPECT_EQ(g_hull_size[0][1][2], (double)36.3f);
    EXPECT_EQ(g_hull_size[1][0][2], -(double)36.3f);
    EXPECT_EQ(g_hull_size[3][1][2], (double)0.1f);

    std::string fresh = dir.file("new.txt");
    kztest::WriteText(fresh, "32 32 72.6\n64 64 64\n32 32 0.2\n");
    LoadHullfile(fresh.c_str());
    // Halving a float of this size is exact, so it makes no difference whether the size is halved
    // before or after it is widened to double.
    EXPECT_EQ(g_hull_size[1][1][2], (double)(72.6f / 2.0f));
    EXPECT_EQ(g_hull_size[3][0][2], -(double)(0.2f / 2.0f));
}

TEST_F(HullFileTest, BrokenFilesStopAndKeepTheBoxes)
{
    kztest::TempDir dir;
    struct Case {
        const char* text;  // null: no file
        const char* message;
    };
    // The pair in a message is the hull and the index of the value that could not be read, both
    // from zero. In "( 1 2 3 ( 4 5 6 )" the values 0 to 2 of hull 0 are read and the missing ")"
    // stops value 3, giving (0, 3). New-form files start at hull 1, so two good lines give (3, 0).
    // An empty file counts as the new form and gives (1, 0).
    const Case cases[] = {
        {nullptr, "Could not find hull definition file '"},
        {"( 1 2 3 ) ( 4 5 )\n", "Could not parse old hull definition file '"},
        {"( 1 2 3 ) ( 4 5 6 )\n( 1 2 3 ) ( 4 5 6 )\n", "(2, 0)"},
        {"( 1 2 3 ( 4 5 6 )\n", "(0, 3)"},
        {"32 32\n", "Could not parse new hull definition file '"},
        {"32 32 72\n64 64 64\n", "(3, 0)"},
        {"32 32 72\nnan 64 64\n", "(2, 0)"},
        {"32 32 1e999\n", "(1, 2)"},
        {"32 1e39 8\n", "(1, 1)"},  // beyond single precision
        {"( 1 2 3 ) ( 4 5 -1e300 )\n", "(0, 5)"},
        {"", "(1, 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        ResetCsgForTest();
        ResetMessagesForTest();
        std::string path = dir.file("hulls.txt");
        // The cases share one path, so a file left by the previous case has to go first. A null
        // text then really means that no file exists.
        remove(path.c_str());
        if (c.text)
            kztest::WriteText(path, c.text);
        bool exited = false;
        std::string out = Capture([&] { LoadHullfile(path.c_str()); }, &exited);
        EXPECT_TRUE(exited);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // 36 is the top of the hull 1 box after the reset, so a failed load must leave it in
        // place.
        EXPECT_EQ(g_hull_size[1][1][2], 36);
    }
}

// The entity is left open here. Shape() adds the keys and brushes and closes it, so this text is
// not valid map input by itself.
const char* kShapeHeader = "{\n\"classname\" \"info_hullshape\"\n";

// The ORIGIN brush puts the shape's origin at (1000, 0, 0).
std::string OriginBrush()
{
    // The brush spans 992 to 1008 in x and -8 to 8 in y and z, and its centre is the origin meant.
    return BoxText(992, -8, -8, 1008, 8, 8, "ORIGIN");
}

// An octagonal prism around the origin: x, y = +/-16, |x| + |y| = 24, z = +/-36.
std::string Octagon(double ox = 1000)
{
    // Each row is a normal, a point on the plane and a texture. The normals need not have unit
    // length: (1, 1, 0) through (ox + 24, 0, 0) is the plane x + y = 24 relative to ox. It cuts
    // the corner at (16, 16) back to (16, 8) and (8, 16).
    return BrushText({{{1, 0, 0}, {ox + 16, 0, 0}, "W"},
                      {{-1, 0, 0}, {ox - 16, 0, 0}, "W"},
                      {{0, 1, 0}, {ox, 16, 0}, "W"},
                      {{0, -1, 0}, {ox, -16, 0}, "W"},
                      {{1, 1, 0}, {ox + 24, 0, 0}, "W"},
                      {{1, -1, 0}, {ox + 24, 0, 0}, "W"},
                      {{-1, 1, 0}, {ox - 24, 0, 0}, "W"},
                      {{-1, -1, 0}, {ox - 24, 0, 0}, "W"},
                      {{0, 0, 1}, {ox, 0, 36}, "W"},
                      {{0, 0, -1}, {ox, 0, -36}, "W"}});
}

// Keys have to end with a newline, since the brush text follows them directly.
std::string Shape(const std::string& keys, const std::string& brushes)
{
    return kShapeHeader + keys + brushes + "}\n";
}

TEST_F(HullFileTest, DefaultShapeGrowsEveryBrushByTheShape)
{
    std::string out = Capture([] {
        // The value of defaulthulls is a bit mask with bit h for hull h, so "2" selects hull 1
        // alone.
        ParseMap(World(BoxText(0, 0, 0, 64, 64, 64)) +
                 Shape("\"targetname\" \"oct\"\n\"defaulthulls\" \"2\"\n", OriginBrush() + Octagon()));
    });
    // Only worldspawn and its box remain. The ORIGIN brush and the octagon are taken out of the
    // map brushes too.
    EXPECT_EQ(g_numentities, 1);  // the shape entity is gone
    ASSERT_EQ(g_nummapbrushes, 1);
    const hullshape_t& d = g_defaulthulls[1];
    EXPECT_STREQ(d.name, "oct");
    EXPECT_FALSE(d.disabled);
    ASSERT_EQ(d.numbrushes, 1);
    EXPECT_EQ(d.brushes[0]->numfaces, 10);
    // Eight corners on each of two ends make 16 vertexes. Eight edges around each end plus eight
    // upright ones make 24, which fits 16 - 24 + 10 = 2 for a closed convex solid.
    EXPECT_EQ(d.brushes[0]->numvertexes, 16);
    EXPECT_EQ(d.brushes[0]->numedges, 24);
    EXPECT_TRUE(g_defaulthulls[2].disabled);
    EXPECT_EQ(g_hullshapes[0].brushes[0]->numfaces, 10);  // the named copy stays

    CreateAllBrushes();
    const brush_t& b = g_mapbrushes[0];
    // box faces grown by 16 and 36, and the four corners cut by the shape's
    // diagonal faces
    EXPECT_EQ(FaceCount(b.hulls[1]), 10);
    const bface_t* diag = FaceWithNormal(b.hulls[1], 1 / kR2, 1 / kR2, 0);
    ASSERT_NE(diag, nullptr);
    // The box corner at (64, 64) lies on x + y = 128 and the shape reaches 24 further, so the
    // plane is x + y = 152. Dividing by the length of (1, 1, 0) gives the distance.
    EXPECT_NEAR(diag->plane->dist, (128 + 24) / kR2, 1e-9);
    EXPECT_DOUBLE_EQ(b.hulls[1].bounds.maxs[0], 80);
    EXPECT_DOUBLE_EQ(b.hulls[1].bounds.mins[2], -36);
    // hull 2 keeps its box
    EXPECT_EQ(FaceCount(b.hulls[2]), 6);
    EXPECT_DOUBLE_EQ(b.hulls[2].bounds.maxs[0], 96);
}

TEST_F(HullFileTest, BoxShapedShapeGivesTheBoxExpansion)
{
    // The brush is a square turned by 45 degrees, with its corners at 64 on the x and y axes. Bit
    // value 8 assigns the shape to hull 3.
    ParseMap(World(BrushText({{{1, 1, 0}, {64, 0, 0}, "W"}, {{1, -1, 0}, {64, 0, 0}, "W"},
                              {{-1, 1, 0}, {-64, 0, 0}, "W"}, {{-1, -1, 0}, {-64, 0, 0}, "W"},
                              {{0, 0, 1}, {0, 0, 64}, "W"}, {{0, 0, -1}, {0, 0, 0}, "W"}})) +
             Shape("\"targetname\" \"box\"\n\"defaulthulls\" \"8\"\n", OriginBrush() + BoxText(984, -16, -18, 1016, 16, 18)));
    CreateAllBrushes();
    const brush_t& b = g_mapbrushes[0];
    // same faces as growing by the hull-3 box (16 x 16 x 18): four grown
    // sides, four corner cuts, top and bottom
    EXPECT_EQ(FaceCount(b.hulls[3]), 10);
    const bface_t* side = FaceWithNormal(b.hulls[3], 1 / kR2, 1 / kR2, 0);
    ASSERT_NE(side, nullptr);
    // A corner of the 16 x 16 box reaches (16 + 16) / kR2 along the diagonal normal. Along x the
    // brush corner moves from 64 to 80, and the top rises by 18 to 82.
    EXPECT_NEAR(side->plane->dist, 64 / kR2 + 32 / kR2, 1e-9);
    EXPECT_NEAR(b.hulls[3].bounds.maxs[0], 80, 1e-9);
    EXPECT_NEAR(b.hulls[3].bounds.maxs[2], 82, 1e-9);
}

// Growing a brush by a shape must give exactly the Minkowski sum of the
// brush and the mirrored shape: in every direction the grown hull reaches
// as far as the brush plus the mirrored shape.
TEST_F(HullFileTest, ShapeGrowthIsTheMinkowskiSum)
{
    const std::string brushes[] = {
        BrushText({{{1, 1, 2}, {64, 0, 0}, "W"}, {{1, 1, -2}, {64, 0, 0}, "W"}, {{-1, -1, 0}, {0, 0, 0}, "W"},
                   {{1, -1, 0}, {64, 0, 0}, "W"}, {{-1, 1, 0}, {0, 64, 0}, "W"}}),
        BrushText({{{1, 1, 0}, {64, 0, 0}, "W"}, {{1, -1, 0}, {64, 0, 0}, "W"}, {{-1, 1, 0}, {-64, 0, 0}, "W"},
                   {{-1, -1, 0}, {-64, 0, 0}, "W"}, {{0, 0, 1}, {0, 0, 64}, "W"}, {{0, 0, -1}, {0, 0, 0}, "W"}}),
        BrushText({{{1, 0, 0}, {64, 0, 0}, "W"}, {{-1, 0, 0}, {0, 0, 0}, "W"}, {{0, 1, 0}, {0, 64, 0}, "W"},
                   {{0, -1, 0}, {0, 0, 0}, "W"}, {{0, 0, -1}, {0, 0, 0}, "W"}, {{3, 1, 4}, {0, 0, 64}, "W"}}),
    };
    // an octagonal prism and a shape with slanted faces (not symmetric)
    const std::string shapes[] = {
        Octagon(),
        BrushText({{{1, 0, 0}, {1016, 0, 0}, "W"}, {{-1, 0, 0}, {984, 0, 0}, "W"}, {{0, 1, 0}, {1000, 16, 0}, "W"},
                   {{0, -1, 0}, {1000, -16, 0}, "W"}, {{0, 0, -1}, {1000, 0, -24}, "W"}, {{1, 2, 4}, {1000, 0, 32}, "W"}}),
    };
    // The fixed seed keeps the directions the same from run to run, so a failure can be repeated.
    // Three normal values scaled to length one spread evenly over the sphere, without favouring
    // the axes.
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0, 1);
    std::vector<std::array<double, 3>> dirs;
    for (int i = 0; i < 300; i++) {
        std::array<double, 3> u = {g(rng), g(rng), g(rng)};
        double l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (double& v : u)
            v /= l;
        dirs.push_back(u);
    }
    // The farthest point of a convex hull in a direction is at a vertex, so looking at the winding
    // points is enough. The start value lies far below zero because a reach can be negative.
    auto reach = [](const brushhull_t& h, const double* u) {
        double best = -1e300;
        for (const bface_t* f = h.faces; f; f = f->next)
            for (uint32_t k = 0; f->w && k < f->w->m_NumPoints; k++)
                best = std::max(best, DotProduct(f->w->m_Points[k], u));
        return best;
    };
    for (size_t si = 0; si < 2; si++) {
        for (size_t bi = 0; bi < 3; bi++) {
            SCOPED_TRACE(testing::Message() << "shape " << si << " brush " << bi);
            ResetCsgForTest();
            ResetMessagesForTest();
            std::string out = Capture([&] {
                ParseMap(World(brushes[bi]) + Shape("\"targetname\" \"s\"\n\"defaulthulls\" \"2\"\n", OriginBrush() + shapes[si]));
                CreateAllBrushes();
            });
            EXPECT_EQ(CountOf(out, "Illegal Brush"), 0) << out;
            const brush_t& b = g_mapbrushes[0];
            const hullbrush_t* hb = g_defaulthulls[1].brushes[0];
            // A hull without faces would leave reach() at its start value, so it is caught here
            // with a clearer failure.
            ASSERT_GT(FaceCount(b.hulls[1]), 0);
            for (const auto& u : dirs) {
                // The minus sign mirrors the shape. The octagon equals its own mirror image, so
                // only the slanted shape can show a missing mirror: it spans z from -24 to 44, and
                // a brush must therefore grow by 24 upward and 44 downward.
                double shape = -1e300;
                for (int k = 0; k < hb->numvertexes; k++)
                    shape = std::max(shape, -DotProduct(hb->vertexes[k], u.data()));
                // The reach of a Minkowski sum is the sum of the two reaches in the same
                // direction, so no reference solid has to be built.
                double expect = reach(b.hulls[0], u.data()) + shape;
                ASSERT_NEAR(reach(b.hulls[1], u.data()), expect, 0.01) << u[0] << " " << u[1] << " " << u[2];
            }
        }
    }
}

TEST_F(HullFileTest, NamedShapesAndDisabledShapes)
{
    struct Case {
        const char* what;
        std::string shapes;
        const char* brushkeys;
        int hull1faces;
        const char* message;  // warning expected, or null
    };
    const std::string oct = OriginBrush() + Octagon();
    // Six faces mean the plain box growth, ten the octagon and none an empty hull 1. With two
    // shapes of one name the first is used, as the second has only an ORIGIN brush and could not
    // give ten faces. The warning says entity 3 because shape entities still count in the
    // numbering. An "origin" key takes the place of the ORIGIN brush, and with neither the shape
    // is used around the world origin, which is why that octagon sits at 0.
    const Case cases[] = {
        {"disabled default", Shape("\"targetname\" \"a\"\n\"defaulthulls\" \"2\"\n\"disabled\" \"1\"\n", oct), "", 6, nullptr},
        {"named for hull 1", Shape("\"targetname\" \"a\"\n", oct), "\"vorq_hull1\" \"a\"\n", 10, nullptr},
        {"two with the name", Shape("\"targetname\" \"a\"\n", oct) + Shape("\"targetname\" \"a\"\n", OriginBrush()),
         "\"vorq_hull1\" \"a\"\n", 10, "Entity 3, Brush 0: Found several info_hullshape entities with the same name 'a'."},
        {"shape without brush", Shape("\"targetname\" \"e\"\n\"origin\" \"0 0 0\"\n", ""), "\"vorq_hull1\" \"e\"\n", 0,
         nullptr},
        {"no origin", Shape("\"targetname\" \"n\"\n", Octagon(0)), "\"vorq_hull1\" \"n\"\n", 10,
         "info_hullshape with no ORIGIN brush."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetCsgForTest();
        ResetMessagesForTest();
        std::string out = Capture([&] {
            // The world has no brush of its own, so the func_wall box is the only map brush left
            // once the shapes are taken out.
            ParseMap(World("") + c.shapes + "{\n\"classname\" \"func_wall\"\n" + c.brushkeys + BoxText(0, 0, 0, 64, 64, 64) +
                     "}\n");
            CreateAllBrushes();
        });
        ASSERT_EQ(g_nummapbrushes, 1) << out;
        EXPECT_EQ(FaceCount(g_mapbrushes[0].hulls[1]), c.hull1faces);
        // A shape given for hull 1 must leave the other clip hulls growing by their boxes.
        EXPECT_EQ(FaceCount(g_mapbrushes[0].hulls[2]), 6);
        if (c.message) {
            EXPECT_EQ(CountOf(out, c.message), 1) << out;
        } else {
            EXPECT_EQ(CountOf(out, "Warning"), 0) << out;
        }
    }
}

TEST_F(HullFileTest, ShapeErrors)
{
    // The box is half a unit wide on every side, centred on the shape's origin.
    std::string tiny = BoxText(999.75, -0.25, -0.25, 1000.25, 0.25, 0.25);
    std::string many;
    // One shape more than the limit of 128. They need no brushes, as the entities themselves are
    // counted.
    for (int i = 0; i < 129; i++)
        many += Shape("\"targetname\" \"s\"\n\"origin\" \"0 0 0\"\n", "");
    struct Case {
        const char* what;
        std::string map;
        bool create;  // the error comes from brush creation
        const char* message;
    };
    const Case cases[] = {
        {"two brushes", World("") + Shape("\"targetname\" \"a\"\n", OriginBrush() + Octagon() + Octagon()), false,
         "Entity 1, Brush 0: Too many brushes in info_hullshape."},
        {"tiny edges", World("") + Shape("\"targetname\" \"a\"\n", OriginBrush() + tiny), false,
         "invalid brush. This brush cannot be used for info_hullshape."},
        {"too many", World("") + many, false, "Too many info_hullshape entities. Can not exceed 128."},
        {"missing name", World("") + "{\n\"classname\" \"func_wall\"\n\"vorq_hull2\" \"nope\"\n" + BoxText(0, 0, 0, 8, 8, 8) + "}\n",
         true, "Entity 1, Brush 0: Couldn't find info_hullshape entity 'nope'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetCsgForTest();
        ResetMessagesForTest();
        bool exited = false;
        std::string out = Capture(
            [&] {
                ParseMap(c.map);
                // The other cases must already stop inside ParseMap, as nothing else runs for
                // them. An unknown shape name is looked up only when the brush is created.
                if (c.create)
                    CreateAllBrushes();
            },
            &exited);
        EXPECT_TRUE(exited);
        EXPECT_NE(out.find(c.message), std::string::npos) << out.substr(0, 2000);
    }
}

TEST_F(HullFileTest, OffGridShapeVertexWarns)
{
    std::string out = Capture([] {
        // The face at x = 1010.02 lies 10.02 from the shape's origin at 1000, and the remaining
        // faces lie on whole units.
        ParseMap(World("") + Shape("\"targetname\" \"g\"\n",
                                   OriginBrush() + BrushText({{{1, 0, 0}, {1010.02, 0, 0}, "W"}, {{-1, 0, 0}, {990, 0, 0}, "W"},
                                                              {{0, 1, 0}, {0, 10, 0}, "W"}, {{0, -1, 0}, {0, -10, 0}, "W"},
                                                              {{0, 0, 1}, {0, 0, 10}, "W"}, {{0, 0, -1}, {0, 0, -10}, "W"}})));
    });
    EXPECT_GE(CountOf(out, "of an info_hullshape entity is slightly off-grid."), 1) << out;
    // The vertex is printed relative to the shape's origin, as 10.02 and not 1010.02. The text
    // searched for ends after x because several vertexes share that value.
    EXPECT_NE(out.find("vertex (10.02000000 "), std::string::npos) << out;
}

}  // namespace
