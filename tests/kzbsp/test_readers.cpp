// Readers of the face, detail-brush, hull-size and plane files.
#include <cmath>
#include <cstdlib>

#include "kzbsp_fixture.h"

using namespace bsptest;

namespace {

// Fixture that gives each test four planes in two opposing pairs and ten texture projections. The
// cases below write these numbers out, so plane 4 and projection 10 are the first ones out of
// range; adding a plane or a texture here changes what those cases test.
class ReadersTest : public BspTest {
protected:
    void SetUp() override
    {
        BspTest::SetUp();
        zplane = AddPlane(0, 0, 1, 0);   // 0: z = 0 facing up
        xplane = AddPlane(1, 0, 0, 64);  // 2: x = 64
        // Tests refer to these by position in the list, for example 1 for "skip" and 9 for
        // "HINTSKIP", so new names can only go at the end without renumbering the cases.
        tex = SetTextures({"wall", "skip", "skipme", "hint", "null", "sky", "wallsky", "SOLIDHINT", "env_sky",
                           "HINTSKIP"});
    }
    // Square on z = 0 from (x0, y0) of side s, wound for the upward face.
    static std::vector<std::array<double, 3>> Square(double x0, double y0, double s)
    {
        // Seen from above the points run clockwise: for side 16 at the origin they are (0,0),
        // (0,16), (16,16), (16,0).
        return {{x0, y0, 0}, {x0, y0 + s, 0}, {x0 + s, y0 + s, 0}, {x0 + s, y0, 0}};
    }
    // Writes the text to a file, opens it as the hull's face file and returns its first model
    // only. The file stays open at that place, so later models come from further ReadSurfs calls
    // on polyfiles[hull].
    surfchain_t* ReadModel(const std::string& text, int hull = 0)
    {
        polyfiles[hull] = TextFile("m.p" + std::to_string(hull), text);
        std::snprintf(g_polyfilenames[hull], sizeof g_polyfilenames[hull], "m.p%d", hull);
        return ReadSurfs(polyfiles[hull]);
    }
    // First plane of each pair; adding 1 gives the same plane facing the other way.
    int zplane = 0, xplane = 0;
    std::vector<int> tex;
};

static int CountSurfaces(const surfchain_t* c)
{
    int n = 0;
    for (const surface_t* s = c->surfaces; s; s = s->next)
        n++;
    return n;
}

TEST_F(ReadersTest, ModelsAreReadInStepIntoOneSurfacePerPlanePair)
{
    // Model 0: two faces on z = 0 (one each way, different textures so they
    // stay apart), one detail face on x = 64; model 1 is empty; then the end.
    std::string text = FaceRecord(0, zplane, 0, -1, Square(0, 0, 64)) +
                       FaceRecord(0, zplane + 1, 0, -2, {{0, 0, 0}, {64, 0, 0}, {64, 64, 0}, {0, 64, 0}}) +
                       FaceRecord(2, xplane, 0, -1, {{64, 0, -8}, {64, 0, 8}, {64, 32, 8}, {64, 32, -8}}) + kEndModel +
                       kEndModel;
    // One open file serves the three ReadSurfs calls of this test, each going on where the last
    // one stopped.
    polyfiles[0] = TextFile("m.p0", text);
    surfchain_t* c = ReadSurfs(polyfiles[0]);
    ASSERT_NE(c, nullptr);
    // Three faces give two surfaces, since planes 0 and 1 are one pair and their faces share a
    // surface.
    EXPECT_EQ(CountSurfaces(c), 2);
    // The chain is built from plane pair 0 upwards, each new surface at the head.
    ASSERT_NE(c->surfaces, nullptr);
    const surface_t* sx = c->surfaces;
    const surface_t* sz = sx->next;
    EXPECT_EQ(sx->planenum, xplane);
    EXPECT_EQ(sx->detaillevel, 2);
    // The surface carries the first plane of the pair although one of its two faces lies on zplane
    // + 1.
    EXPECT_EQ(sz->planenum, zplane);
    EXPECT_EQ(sz->detaillevel, 0);
    int nz = 0;
    for (const face_t* f = sz->faces; f; f = f->next)
        nz++;
    EXPECT_EQ(nz, 2);
    // The bounds take in every face of the model, detail ones too: z runs from -8 to 8 because of
    // the face on x = 64, while the other two are flat at 0.
    EXPECT_DOUBLE_EQ(c->mins[0], 0);
    EXPECT_DOUBLE_EQ(c->mins[2], -8);
    EXPECT_DOUBLE_EQ(c->maxs[0], 64);
    EXPECT_DOUBLE_EQ(c->maxs[2], 8);
    FreeSurfChain(c);

    surfchain_t* empty = ReadSurfs(polyfiles[0]);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->surfaces, nullptr);
    // A model without faces still gives a chain, with its bounds left inside out. That tells it
    // apart from the end of the file, where the result is null.
    EXPECT_GT(empty->mins[0], empty->maxs[0]);
    FreeSurfChain(empty);

    EXPECT_EQ(ReadSurfs(polyfiles[0]), nullptr);
}

// A face file of many models read model by model: the text runs over many
// read blocks, one coordinate is 70,000 characters long, and the last line
// has no newline.
TEST_F(ReadersTest, LargeFaceFilesReadModelByModel)
{
    const int models = 2000;
    std::string text;
    std::vector<double> x0(models);
    for (int m = 0; m < models; m++) {
        // Steps of 0.37 have no exact binary form, so a small error in converting the text would
        // show in the comparison below.
        x0[m] = -1000 + m * 0.37;
        text += FaceRecord(0, zplane, 0, -1, Square(x0[m], 0.125 * m, 16)) + kEndModel;
    }
    // The digits alone stand for 1e70000, far beyond a double; only together with the exponent do
    // they make 1. The number therefore has to be converted as a whole, however many read blocks
    // it spans.
    const std::string longone = "1" + std::string(70000, '0') + "e-70000";  // 1
    // The last model is a triangle (1,2), (3,4), (5,2), written by hand to hold the long number.
    // The closing record of five -1 ends the file without a newline and must still count as the
    // end of the model.
    text += "0 " + std::to_string(zplane) + " 0 -1 3\n" + longone + " 2 0\n3 4 0\n5 2 0\n-1 -1 -1 -1 -1";
    polyfiles[0] = TextFile("m.p0", text);
    for (int m = 0; m < models; m++) {
        surfchain_t* c = ReadSurfs(polyfiles[0]);
        ASSERT_NE(c, nullptr) << m;
        ASSERT_NE(c->surfaces, nullptr) << m;
        const face_t* f = c->surfaces->faces;
        ASSERT_NE(f, nullptr);
        char want[64];
        // The wanted value takes the same way as one in a file, printed with eight decimals and
        // converted back, so exact equality can be asked. x0[m] itself may differ from it in the
        // last bits.
        std::snprintf(want, sizeof want, "%5.8f", x0[m]);
        EXPECT_EQ(f->pts[0][0], std::strtod(want, nullptr)) << m;
        // The second point of Square is (x0, y0 + s), so its y is 0.125 * m + 16; for m = 8 that
        // is 17.
        std::snprintf(want, sizeof want, "%5.8f", 0.125 * m + 16);
        EXPECT_EQ(f->pts[1][1], std::strtod(want, nullptr)) << m;
        FreeSurfChain(c);
    }
    surfchain_t* last = ReadSurfs(polyfiles[0]);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(last->surfaces, nullptr);
    // The smallest x comes from the 70,000-character number, so this checks its value.
    EXPECT_EQ(last->mins[0], 1);
    EXPECT_EQ(last->maxs[1], 4);
    FreeSurfChain(last);
    EXPECT_EQ(ReadSurfs(polyfiles[0]), nullptr);
}

// Every face of a chain in order, with all it was read with.
static std::string DescribeChain(const surfchain_t* c)
{
    if (!c)
        return "none\n";
    std::string out;
    // Wide enough for the longest line: three numbers in %a form take at most 24 characters each,
    // and six ints at most 11 each.
    char line[160];
    for (const surface_t* s = c->surfaces; s; s = s->next) {
        std::snprintf(line, sizeof line, "surface %d detail %d\n", s->planenum, s->detaillevel);
        out += line;
        for (const face_t* f = s->faces; f; f = f->next) {
            std::snprintf(line, sizeof line, " face %d %d %d %d %d %d\n", f->planenum, f->texinfo_index, f->contents,
                          f->detaillevel, f->face_kind, f->numpoints);
            out += line;
            for (int i = 0; i < f->numpoints; i++) {
                // %a prints a double without rounding, so two equal descriptions mean equal
                // coordinates down to the last bit.
                std::snprintf(line, sizeof line, "  %a %a %a\n", f->pts[i][0], f->pts[i][1], f->pts[i][2]);
                out += line;
            }
        }
    }
    return out;
}

// Large models are read on the helper threads in blocks (small ones here,
// so the text runs over many blocks and pieces): the faces, their order,
// the messages and the failures are those of reading one record at a time,
// also where a block ends inside a record, a face of texture "skip" or the
// end of a model falls inside a block, or a record is malformed.
TEST_F(ReadersTest, LargeModelsReadOnThreadsAsOneRecordAtATime)
{
    // With blocks of 64 KiB the models of thousands of faces run over many of them. These are
    // globals and are set again at the end of the test, so that later tests don't read with the
    // small sizes.
    g_threaded_read_block = 64 << 10;
    g_threaded_read_piece = 4 << 10;
    g_threaded_read_rest = 16 << 10;
    // Faces that never merge (a detail level each), of 3 to 28 points, on
    // both sides of two plane pairs; now and then a skipped face, leading
    // blanks or an empty line.
    const auto model = [&](int faces, int seed) {
        std::string text;
        for (int i = 0; i < faces; i++) {
            // The count goes through 3 to 28 as i grows, since 7 and 26 have no common factor.
            // Records so differ in length and block ends fall at varied places inside them.
            const int n = 3 + (i * 7 + seed) % 26;
            const int kind = (i + seed) % 3;
            const int plane = kind == 0 ? zplane : kind == 1 ? zplane + 1 : xplane;
            std::vector<std::array<double, 3>> pts;
            for (int k = 0; k < n; k++) {
                const double a = 6.283185307179586 * k / n, x = 100 * std::cos(a) + i, y = 100 * std::sin(a) - seed;
                // Kind 2 lies on x = 64, so the circle is laid out in y and z there; the other
                // kinds lie on z = 0.
                pts.push_back(kind == 2 ? std::array<double, 3>{64, x, y} : std::array<double, 3>{x, y, 0});
            }
            // Skips faces 17, 228, 439 and so on. The model of three faces has none.
            const int texinfo = i % 211 == 17 ? tex[1] : tex[0];
            // The face number doubles as the detail level, which keeps each face in a surface of
            // its own. Kind 1, the downward side, also gets other contents.
            std::string record = FaceRecord(i, plane, texinfo, CONTENTS_EMPTY - kind % 2, pts);
            // Face 0 meets both this condition and the next, so each model starts with a record
            // that has leading blanks and is followed by empty lines.
            if (i % 53 == 0)
                record = "   " + record;
            if (i % 61 == 0)
                record += "\n\n";
            text += record;
        }
        return text;
    };
    // The tiny model in the middle puts two model ends close together, and the large one after it
    // checks that reading picks up again at the right place.
    const std::string text = model(3000, 1) + kEndModel + model(3, 2) + kEndModel + model(2500, 3) + kEndModel;
    // A malformed record far into the first model.
    std::string broken = text;
    // A third of the way into the text is still inside the first model, which holds 3000 of the
    // 5503 faces. The insertion goes after a line end, so no number is cut in two.
    const size_t at = broken.find("\n", broken.size() / 3) + 1;
    broken.insert(at, "0 0 0 -1 3\n0 0 0\nnan 1 0\n1 1 0\n");

    std::string first, firstout, firstbroken;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // Both rounds must start from the same reader state, line count included, or their
        // messages couldn't be compared.
        ResetReaders();
        g_verbose = true;
        CurrentHull().helperthreads = threads;
        // This is a running count, so it is noted before reading and only its growth is checked.
        const int blocks = g_threaded_read_blocks;
        std::string chains;
        const std::string out = Captured([&] {
            surfchain_t* c = ReadModel(text);
            // ReadModel has opened the file and read model 0; the loop takes the rest until null
            // marks the end of the file.
            for (int m = 0; c; m++, c = ReadSurfs(polyfiles[0])) {
                chains += "model " + std::to_string(m) + "\n" + DescribeChain(c);
                FreeSurfChain(c);
            }
        });
        ResetReaders();
        // The run ends inside ReadModel, so FreeSurfChain isn't reached; it is there for the case
        // that the broken text is wrongly accepted.
        const std::string failed = ExpectExit([&] { FreeSurfChain(ReadModel(broken)); });
        CurrentHull().helperthreads = 1;
        g_verbose = false;
        // Blocks must be read on threads with 4 threads and not with 1. Without this check the
        // comparison below could pass by comparing the one-thread path with itself.
        EXPECT_EQ(g_threaded_read_blocks > blocks, threads > 1);
        EXPECT_NE(out.find("skipping a surface"), std::string::npos) << out;
        EXPECT_NE(failed.find("point coordinate is not a finite number"), std::string::npos) << failed;
        // The round with one thread comes first and is the reference for the other, so the order
        // of the thread counts matters.
        if (threads == 1) {
            first = chains;
            firstout = out;
            firstbroken = failed;
            // Models count from 0, so "model 2" shows that the third and last one was reached.
            EXPECT_NE(chains.find("model 2\n"), std::string::npos);
            continue;
        }
        // Compared with == inside EXPECT_TRUE, so a failure doesn't print both of these very long
        // strings.
        EXPECT_TRUE(chains == first);
        EXPECT_EQ(out, firstout);
        EXPECT_EQ(failed, firstbroken);
    }
    // The globals outlive this test, so they are set back to large sizes here.
    g_threaded_read_block = 8 << 20;
    g_threaded_read_piece = 256 << 10;
    g_threaded_read_rest = 4 << 20;
}

TEST_F(ReadersTest, FaceKindFollowsTextureNameAndContents)
{
    // The kind depends on more than the name: "null" is face_null only while nulltex is set,
    // "wallsky" with contents -6 is face_null where "sky" stays normal, and "env_sky" is face_null
    // even with contents -1. Projection -1 means no texture and gives a normal face.
    struct Case {
        int texinfo;
        int contents;
        bool nulltex;
        int kind;
    } cases[] = {
        {0, -1, true, face_normal},     {2, -1, true, face_skip},  // "skipme" is kept as a skip face
        {3, -1, true, face_hint},       {9, -1, true, face_hint},  // hint wins over skip
        {4, -1, true, face_null},       {4, -1, false, face_normal},
        {5, -6, true, face_normal},     {6, -6, true, face_null},  // SKY contents, name not "sky..."
        {7, -1, true, face_discardable}, {8, -1, true, face_null},
        {-1, -1, true, face_normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texinfo);
        ResetReaders();
        g_bUseNullTex = c.nulltex;
        surfchain_t* chain = ReadModel(FaceRecord(0, zplane, c.texinfo, c.contents, Square(0, 0, 16)) + kEndModel);
        ASSERT_NE(chain, nullptr);
        ASSERT_NE(chain->surfaces, nullptr);
        ASSERT_NE(chain->surfaces->faces, nullptr);
        EXPECT_EQ(chain->surfaces->faces->face_kind, c.kind);
        FreeSurfChain(chain);
    }
}

// Only z = 0 holds the skipped face, so dropping it must also leave no surface for that plane
// pair.
TEST_F(ReadersTest, FacesOfTextureSkipAreDropped)
{
    g_verbose = true;
    std::string out;
    surfchain_t* chain = nullptr;
    out = Captured([&] {
        chain = ReadModel(FaceRecord(0, zplane, 1, -1, Square(0, 0, 16)) +
                          FaceRecord(0, xplane, 0, -1, {{64, 0, 0}, {64, 0, 8}, {64, 8, 8}}) + kEndModel);
    });
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(CountSurfaces(chain), 1);
    EXPECT_EQ(chain->surfaces->planenum, xplane);
    // The message names the line of the face's header, here the first of the file.
    EXPECT_NE(out.find("ReadSurfs (line 1): skipping a surface"), std::string::npos) << out;
    FreeSurfChain(chain);
}

TEST_F(ReadersTest, DistancesFromThePlaneAreReportedAtTheHighestDeveloperLevel)
{
    g_developer = DEVELOPER_LEVEL_MEGASPAM;
    surfchain_t* chain = nullptr;
    std::string out = Captured([&] {
        // The points are 0.5, 0, 0 and -0.5 off the plane. Distances count without their sign:
        // (0.5 + 0 + 0 + 0.5) / 4 = 0.25, where a signed average would be 0.
        chain = ReadModel(FaceRecord(0, zplane, 0, -1, {{0, 0, 0.5}, {0, 16, 0}, {16, 16, 0}, {16, 0, -0.5}}) +
                          kEndModel);
    });
    EXPECT_NE(out.find("inaccuracy: average 0.25000000 max 0.50000000"), std::string::npos) << out;
    FreeSurfChain(chain);
}

TEST_F(ReadersTest, TwentyEightPointsAreRead)
{
    // Points on the world's edge are read too.
    surfchain_t* edge = ReadModel(FaceRecord(0, zplane, 0, -1, {{131072, 0, 0}, {0, -131072, 0}, {0, 0, 0}}) +
                                  kEndModel);
    ASSERT_NE(edge, nullptr);
    FreeSurfChain(edge);
    ResetReaders();
    std::vector<std::array<double, 3>> pts;
    for (int i = 0; i < MAXPOINTS; i++) {
        // The negative angle runs clockwise seen from above, the same way round as Square.
        double a = -2 * M_PI * i / MAXPOINTS;
        pts.push_back({100 * std::cos(a), 100 * std::sin(a), 0});
    }
    surfchain_t* chain = ReadModel(FaceRecord(0, zplane, 0, -1, pts) + kEndModel);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->surfaces->faces->numpoints, MAXPOINTS);
    FreeSurfChain(chain);
}

TEST_F(ReadersTest, MalformedFaceFilesEndTheRunNamingTheLine)
{
    // One point more than MAXPOINTS, which is 28.
    std::vector<std::array<double, 3>> many(29, {0, 0, 0});
    const std::string square = FaceRecord(0, zplane, 0, -1, Square(0, 0, 16));
    // Line numbers in the messages are those of the faulty line, or of the line where the text ran
    // out. Numbers too large for their type are caught by the range checks: 99999999999 is
    // reported as 2147483647, and 400 digits become a coordinate that isn't finite, while 1e300 is
    // finite and fails as outside the world.
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"file ends inside a face", "0 0 0 -1 4\n0 0 0\n0 16 0\n", "fscanf of points failed at line 4"},
        {"file ends inside a skipped face", "0 0 1 -1 4\n0 0 0\n", "(face_skip), fscanf of points failed at line 3"},
        {"file ends between faces of a model", square, "file ends inside a model"},
        {"plane number equal to the plane count", "0 4 0 -1 3\n", "ReadSurfs (line 1): 4 > g_numplanes"},
        {"negative plane number", "0 -3 0 -1 3\n", "plane number -3 is negative"},
        {"29 points", FaceRecord(0, zplane, 0, -1, many), "ReadSurfs (line 1): 29 > MAXPOINTS"},
        {"10000 points", "0 0 0 -1 10000\n", "ReadSurfs (line 1): 10000 > MAXPOINTS"},
        {"2 points", "0 0 0 -1 2\n0 0 0\n1 0 0\n", "a face of 2 points"},
        {"0 points", "0 0 0 -1 0\n", "a face of 0 points"},
        {"texture projection equal to the count", "0 0 10 -1 3\n", "ReadSurfs (line 1): 10 > g_numtexinfo"},
        {"texture projection below -1", "0 0 -2 -1 3\n", "texture projection -2 is below -1"},
        {"negative detail level", "-5 0 0 -1 3\n", "ReadSurfs (line 1): detaillevel -5 < 0"},
        {"header of four numbers", "0 0 0 -1\n\n", "ReadSurfs (line 1): scanf failure"},
        {"header that is not a number", square + "x y\n", "ReadSurfs (line 6): scanf failure"},
        {"NaN coordinate", "0 0 0 -1 3\n0 0 0\nnan 1 0\n1 1 0\n", "m.p0 (line 3): point coordinate is not a finite"},
        {"infinite coordinate", "0 0 0 -1 3\n0 0 0\n1 inf 0\n1 1 0\n", "point coordinate is not a finite"},
        {"coordinate beyond the world", "0 0 0 -1 3\n0 0 0\n1e300 1 0\n1 1 0\n",
         "m.p0 (line 3): point (1e+300 1 0) outside the world (+/-131072)"},
        {"coordinate just beyond the world", "0 0 0 -1 3\n0 0 0\n0 -131074 0\n1 1 0\n", "outside the world"},
        {"point line cut short at the end of the file", "0 0 0 -1 3\n0 0 0\n1 0 0\n1 1", "failed at line 4"},
        {"header cut short at the end of the file", square + "0 0", "ReadSurfs (line 6): scanf failure"},
        {"plane number beyond int", "0 99999999999 0 -1 3\n", "ReadSurfs (line 1): 2147483647 > g_numplanes"},
        {"coordinate of 400 digits", "0 0 0 -1 3\n0 0 0\n1" + std::string(400, '0') + " 0 0\n1 1 0\n",
         "m.p0 (line 3): point coordinate is not a finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the line count at 1 again, which the expected messages rely on.
        ResetReaders();
        std::string out = ExpectExit([&] { ReadModel(c.text); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// Both files hold text that neither reader could parse, so getting normal results shows it was not
// read. Faces give an empty chain with inside-out bounds, not null; brushes give null.
TEST_F(ReadersTest, NoHull2ReadsNothingFromHull2)
{
    g_nohull2 = true;
    polyfiles[2] = TextFile("m.p2", "garbage\n");
    brushfiles[2] = TextFile("m.b2", "garbage\n");
    surfchain_t* chain = ReadSurfs(polyfiles[2]);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->surfaces, nullptr);
    EXPECT_GT(chain->mins[0], chain->maxs[0]);
    FreeSurfChain(chain);
    EXPECT_EQ(ReadBrushes(brushfiles[2]), nullptr);
}

TEST_F(ReadersTest, DetailBrushesFaceInwardWithPointsReversed)
{
    // A brush starts with "0" and its sides end at "-1 -1"; a lone "-1" ends the model. Here the
    // first model has a brush of two sides and one of none, and the second model has no brushes.
    std::string text =
        "0\n" + std::to_string(zplane) + " 3\n1 2 0\n3 4 0\n5 6 0\n" + std::to_string(xplane) + " 3\n64 0 0\n64 1 0\n64 1 1\n-1 -1\n"
        "0\n-1 -1\n"
        "-1\n"
        "-1\n";
    brushfiles[0] = TextFile("m.b0", text);
    brush_t* list = ReadBrushes(brushfiles[0]);
    ASSERT_NE(list, nullptr);
    // Brushes go to the head of the list: the side-less one is first.
    EXPECT_EQ(list->sides, nullptr);
    brush_t* b = list->next;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->next, nullptr);
    side_t* s = b->sides;
    ASSERT_NE(s, nullptr);
    EXPECT_DOUBLE_EQ(s->plane.normal[2], -1);  // the other plane of the pair
    ASSERT_EQ(s->winding->m_NumPoints, 3u);
    // The points were written with x = 1, 3, 5 and come back as 5, 3, 1, to suit the plane that
    // now faces the other way.
    EXPECT_DOUBLE_EQ(s->winding->m_Points[0][0], 5);
    EXPECT_DOUBLE_EQ(s->winding->m_Points[2][0], 1);
    // Unlike the brushes, the sides keep the order of the file: z = 0 first, then x = 64.
    ASSERT_NE(s->next, nullptr);
    EXPECT_DOUBLE_EQ(s->next->plane.normal[0], -1);
    EXPECT_EQ(s->next->next, nullptr);
    // The second brush goes first, because its address is read from the first one.
    FreeBrush(list->next);
    FreeBrush(list);

    EXPECT_EQ(ReadBrushes(brushfiles[0]), nullptr);  // "-1" right away
    // Asking for a model past the last one ends the run here, whereas ReadSurfs returns null at
    // the end of its file.
    std::string out = ExpectExit([&] { ReadBrushes(brushfiles[0]); });
    EXPECT_NE(out.find("ReadBrushes: no more models"), std::string::npos) << out;
}

TEST_F(ReadersTest, MalformedDetailBrushFilesEndTheRun)
{
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"file ends inside a model", "0\n-1 -1\n", "ReadBrushes: file end"},
        {"side line of one number", "0\n0\n", "ReadBrushes: get side failed"},
        {"point line cut short", "0\n0 3\n1 2 0\n3 4\n", "ReadBrushes: get point failed"},
        {"plane outside the table", "0\n4 3\n", "m.b0 (line 2): plane number 4 outside the plane table"},
        {"negative plane", "0\n-2 3\n", "plane number -2 outside the plane table"},
        {"too many points", "0\n0 100000\n", "a brush side of 100000 points"},
        {"NaN point", "0\n0 3\n1 2 0\nnan 4 0\n", "m.b0 (line 4): point coordinate is not a finite"},
        {"point beyond the world", "0\n0 3\n1 2 0\n4 -2e6 0\n", "m.b0 (line 4): point (4 -2e+06 0) outside the world"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetReaders();
        brushfiles[0] = TextFile("m.b0", c.text);
        std::snprintf(g_brushfilenames[0], sizeof g_brushfilenames[0], "m.b0");
        std::string out = ExpectExit([&] { ReadBrushes(brushfiles[0]); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(ReadersTest, HullSizeFile)
{
    std::string path = dir.file("m.hsz");
    // One line for each of the four hulls, three minimums and then three maximums; text after the
    // fourth line is ignored. g_hull_size is indexed by hull, then 0 for minimum or 1 for maximum,
    // then axis.
    kztest::WriteText(path, "0 0 0 0 0 0\n-16 -16 -36 16 16 36\n-32 -32 -32 32 32 32\n-8 -8 -9 8 8 9.5\nextra\n");
    ASSERT_TRUE(ReadHullSizeFile(path.c_str()));
    EXPECT_DOUBLE_EQ(g_hull_size[3][0][2], -9);
    EXPECT_DOUBLE_EQ(g_hull_size[3][1][2], 9.5);
    EXPECT_DOUBLE_EQ(g_hull_size[1][1][2], 36);

    // A missing file is reported by the return value and doesn't end the run.
    EXPECT_FALSE(ReadHullSizeFile(dir.file("missing.hsz").c_str()));

    kztest::WriteText(path, "0 0 0 0 0 0\n-16 -16 -36 16 16\n");
    std::string out = ExpectExit([&] { ReadHullSizeFile(path.c_str()); });
    EXPECT_NE(out.find("Load hull size (line 2): scanf failure"), std::string::npos) << out;

    // All four lines are complete, so only the nan on the third can be the cause of the failure.
    kztest::WriteText(path, "0 0 0 0 0 0\n0 0 0 0 0 0\n0 nan 0 0 0 0\n0 0 0 0 0 0\n");
    out = ExpectExit([&] { ReadHullSizeFile(path.c_str()); });
    EXPECT_NE(out.find("(line 3): hull size is not a finite number"), std::string::npos) << out;
}

TEST_F(ReadersTest, PlaneFileMustMatchThePlaneLumpExactly)
{
    const std::string path = dir.file("m.pln");
    std::vector<uint8_t> good(sizeof(plane_t) * g_numplanes);
    std::memcpy(good.data(), g_mapplanes, good.size());
    // Planes read back are the records as written (padding bytes ignored).
    plane_t saved[4];
    std::memcpy(saved, g_mapplanes, sizeof saved);
    // Byte 60 is the first padding byte of plane 0: a record uses 60 bytes and is padded to 64.
    good[60] = 0xAB;
    kztest::WriteBytes(path, good);
    // Cleared so that the planes compared below can only have come from the file. The comparison
    // covers whole records, so the 0xAB in the padding must not end up in the table either.
    std::memset(g_mapplanes, 0, sizeof saved);
    ASSERT_TRUE(ReadPlaneFile(path.c_str()));
    EXPECT_EQ(std::memcmp(g_mapplanes, saved, sizeof saved), 0);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The table of four planes takes 256 bytes. This variant has 240, the ones with a plane more
    // or less have 320 and 192, and each of these sizes must be refused.
    std::vector<uint8_t> packed;  // 60-byte records, no padding
    for (int i = 0; i < g_numplanes; i++)
        packed.insert(packed.end(), good.begin() + 64 * i, good.begin() + 64 * i + 60);
    std::vector<uint8_t> onemore = good;
    onemore.insert(onemore.end(), good.begin(), good.begin() + 64);
    std::vector<uint8_t> oneless(good.begin(), good.end() - 64);
    std::vector<uint8_t> nan = good;
    double q = std::nan("");
    // Byte 48 of a record is the distance, here of the second plane. The file keeps its right
    // size, so the fault must be found in the values.
    std::memcpy(nan.data() + 64 + 48, &q, 8);
    std::vector<uint8_t> badtype = good;
    int32_t t = 17;
    // Byte 56 of a record is the plane type, here of the first plane.
    std::memcpy(badtype.data() + 56, &t, 4);
    Case cases[] = {{"60-byte records", packed}, {"one plane more", onemore}, {"one plane less", oneless},
                    {"NaN distance", nan},       {"plane type 17", badtype}, {"empty file", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kztest::WriteBytes(path, c.bytes);
        std::string out = ExpectExit([&] { ReadPlaneFile(path.c_str()); });
        EXPECT_NE(out.find("Invalid plane data"), std::string::npos) << out;
    }

    EXPECT_FALSE(ReadPlaneFile(dir.file("missing.pln").c_str()));
}

TEST_F(ReadersTest, PlanesFromTheLevelFileWhenThePlaneFileIsMissing)
{
    // Fills the four planes with junk, so the values checked below must have been written by
    // PlanesFromLevelFile.
    std::memset(g_mapplanes, 0x55, sizeof(plane_t) * 4);
    PlanesFromLevelFile();
    EXPECT_DOUBLE_EQ(g_mapplanes[2].normal[0], 1);
    // Plane 3 is x = 64 facing the other way: its normal and its distance change sign, and the
    // type stays PLANE_X.
    EXPECT_DOUBLE_EQ(g_mapplanes[3].dist, -64);
    EXPECT_EQ(g_mapplanes[3].type, PLANE_X);
    EXPECT_DOUBLE_EQ(g_mapplanes[3].origin[1], 0);
}

}  // namespace
