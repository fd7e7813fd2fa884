// The kzbsp program run on small hand-made inputs: a solid cube in the void,
// written as kzcsg writes its side files.
#include <unistd.h>

#include <cstdlib>

#include "kzbsp_fixture.h"
#include "winding.h"

using namespace bsptest;

namespace {

// One model of the input level, turned by WriteInputs into side-file records. The defaults
// describe a sealed room present in all hulls, so ModelSpec{} is the good input that the tests
// spoil from.
struct ModelSpec {
    bool cube = true;  // the room of RoomFaces, else no faces
    bool hole = false; // no wall on the +x side: the room leaks
    // The hulls whose side files get this model. Leaving one out writes no end marker there
    // either, so that hull's files hold one model fewer than the others.
    std::vector<int> hulls_present = {0, 1, 2, 3};
};

class DriverTest : public BspTest {
public:
    // A fatal assertion here makes googletest skip the test body, so a missing program gives one
    // clear message instead of a string of failed runs.
    void SetUp() override
    {
        BspTest::SetUp();
        ASSERT_TRUE(kztest::FileExists(kztest::ToolPath("kzbsp"))) << "build the kzbsp program first";
        SetTextures({"wall"});
    }

    // Faces refer to planes by number, so coplanar faces must get the same number for the program
    // to see them as lying on one plane. The match is on direction too: normal (1,0,0) with dist
    // 64 does not match (-1,0,0) with dist -64, though both describe x = 64. The result may be
    // either member of a pair, which is why BoxFaces reaches the opposite plane with ^ 1 and not
    // with + 1.
    int FindOrAddPlane(const double n[3], double dist)
    {
        for (int i = 0; i < g_numplanes; i++) {
            const plane_t& p = g_mapplanes[i];
            if (std::fabs(p.normal[0] - n[0]) < 1e-9 && std::fabs(p.normal[1] - n[1]) < 1e-9 &&
                std::fabs(p.normal[2] - n[2]) < 1e-9 && std::fabs(p.dist - dist) < 1e-9)
                return i;
        }
        return AddPlane(n[0], n[1], n[2], dist);
    }

    // The two records of every side of a box: facing out of it (a solid
    // block in empty space) or into it (a room in solid).
    std::string BoxFaces(const double mins[3], const double maxs[3], bool inward, bool hole = false)
    {
        std::string out;
        for (int a = 0; a < 3; a++) {
            for (int s : {1, -1}) {
                // Skips the +x side. RoomFaces passes the flag on to both of its boxes, so the
                // inner and the outer face go together and the gap runs right through the wall.
                if (hole && a == 0 && s > 0)
                    continue;
                double n[3] = {0, 0, 0};
                n[a] = inward ? -s : s;
                // Points on the side satisfy normal * x = dist, so a side facing down an axis has
                // the negated coordinate as its dist: mins[0] = -80 with normal -x gives 80. For
                // an inward box normal and dist are both negated, which turns the plane round
                // without moving it: maxs[0] = 64 becomes normal -x, dist -64.
                double dist = s > 0 ? maxs[a] : -mins[a];
                if (inward)
                    dist = -dist;
                // Starts from a large polygon on the plane and cuts it down to the side's
                // rectangle with the four planes of the other two axes.
                Winding w(n, dist);
                for (int b = 0; b < 3; b++) {
                    for (int t : {1, -1}) {
                        if (b == a)
                            continue;
                        double n2[3] = {0, 0, 0};
                        // Each cutting plane faces into the box, so the part kept is in front of
                        // it. For t = 1 and maxs[b] = 80 the plane is -x >= -80, which is x <= 80;
                        // for t = -1 and mins[b] = -80 it is x >= -80.
                        n2[b] = -t;
                        double d2 = t > 0 ? -maxs[b] : mins[b];
                        w.Clip(n2, d2, false, 0.01);
                    }
                }
                std::vector<std::array<double, 3>> pts, rev;
                for (uint32_t i = 0; i < w.m_NumPoints; i++)
                    pts.push_back({w.m_Points[i][0], w.m_Points[i][1], w.m_Points[i][2]});
                // The second record lies on the opposite plane, so its points run the other way
                // round to keep the outline's direction in step with the normal.
                rev.assign(pts.rbegin(), pts.rend());
                int plane = FindOrAddPlane(n, dist);
                // The normal n points from solid to open space for both kinds of box, so the
                // record on its plane carries CONTENTS_EMPTY and the one on the opposite plane
                // CONTENTS_SOLID. A full box yields twelve records, one with a hole ten.
                out += FaceRecord(0, plane, 0, CONTENTS_EMPTY, pts);
                out += FaceRecord(0, plane ^ 1, 0, CONTENTS_SOLID, rev);
            }
        }
        return out;
    }

    // A 128-unit room inside walls 16 units thick, centred at the origin, as
    // hull h sees it: the walls grow by the hull box.
    std::string RoomFaces(int h, bool hole)
    {
        // g_hull_size[h][0] is the low corner of the hull box and [1] the high one. The inner box
        // shrinks and the outer box grows by it: a hull box from -16 to 16 on an axis would move
        // the inner sides from 64 to 48 and the outer ones from 80 to 96.
        double imins[3], imaxs[3], omins[3], omaxs[3];
        for (int i = 0; i < 3; i++) {
            imins[i] = -64 + g_hull_size[h][1][i];
            imaxs[i] = 64 + g_hull_size[h][0][i];
            omins[i] = -80 + g_hull_size[h][0][i];
            omaxs[i] = 80 + g_hull_size[h][1][i];
        }
        return BoxFaces(omins, omaxs, false, hole) + BoxFaces(imins, imaxs, true, hole);
    }

    // Writes m.p0..p3, m.b0..b3, m.hsz, m.pln and m.bsp for the models.
    void WriteInputs(const std::vector<ModelSpec>& models, const std::string& entities)
    {
        // Plane numbers start again from zero on every call. A test may call this after Load(),
        // which leaves the plane count of the compiled level in g_numplanes.
        g_numplanes = 0;
        SetTextures({"wall"});
        std::string faces[NUM_HULLS], brushes[NUM_HULLS];
        for (const ModelSpec& m : models) {
            // Models are appended in order to each hull they belong to, so a model's number in a
            // file is the count of end markers before it. Leaving a hull out of an early model
            // would shift the later ones in that hull.
            for (int h : m.hulls_present) {
                if (m.cube)
                    faces[h] += RoomFaces(h, m.hole);
                // The end marker is written even for a model without faces; that is how an empty
                // model differs from an absent one.
                faces[h] += kEndModel;
                // A lone -1 line closes the model's list of detail brushes, here an empty list.
                brushes[h] += "-1\n";
            }
        }
        for (int h = 0; h < NUM_HULLS; h++) {
            kztest::WriteText(dir.file("m.p" + std::to_string(h)), faces[h]);
            kztest::WriteText(dir.file("m.b" + std::to_string(h)), brushes[h]);
        }
        std::string hsz;
        for (int h = 0; h < NUM_HULLS; h++) {
            char line[128];
            std::snprintf(line, sizeof line, "%g %g %g %g %g %g\n", g_hull_size[h][0][0], g_hull_size[h][0][1],
                          g_hull_size[h][0][2], g_hull_size[h][1][0], g_hull_size[h][1][1], g_hull_size[h][1][2]);
            hsz += line;
        }
        kztest::WriteText(dir.file("m.hsz"), hsz);
        // The planes are dumped as raw plane_t records. This has to follow the RoomFaces calls
        // above, since those add the planes that the face records refer to by number.
        std::vector<uint8_t> pln(sizeof(plane_t) * g_numplanes);
        // A world without faces adds no planes. The vector's data() may then be null, which memcpy
        // must not be given even for zero bytes.
        if (!pln.empty())
            std::memcpy(pln.data(), g_mapplanes, pln.size());
        kztest::WriteBytes(dir.file("m.pln"), pln);

        std::snprintf(g_dentdata, sizeof g_dentdata, "%s", entities.c_str());
        // The size counts the terminating zero that snprintf wrote, hence the + 1.
        g_entdatasize = (int)entities.size() + 1;
        WriteBSPFile(dir.file("m.bsp").c_str());
    }

    // Puts the map name after the options and runs the program with the test directory as its
    // working directory, so the bare name m finds the files that WriteInputs made. The caller gets
    // the exit code and the printed output to check.
    kztest::RunResult Run(std::vector<std::string> args)
    {
        args.push_back("m");
        return kztest::RunTool("kzbsp", args, dir.path());
    }

    // The program runs as a process of its own, so its results reach the test only through m.bsp.
    // This reads them into the g_ arrays and must come before CheckLevel, PointContents or a look
    // at those arrays; the next WriteInputs overwrites some of them.
    void Load() { LoadBSPFile(dir.file("m.bsp").c_str()); }
};


// ---------------------------------------------------------------------------
// Structural check of a loaded level file: what any engine relies on.
// ---------------------------------------------------------------------------

static bool ValidLeafContents(int c)
{
    // Zero and positive values fail as well, so a node number left where contents belong is
    // caught.
    return c <= -1 && c >= -15 && c != -7 && c != -8;
}

// Walks one model's drawing tree and counts in leafvisits how often each leaf is reached.
// CheckLevel passes the same vector for every model and judges the counts at the end. A failed
// ASSERT returns from the current call only, so the callers still walk their other branches.
static void CheckDrawTree_r(int node, std::vector<int>& leafvisits, int depth)
{
    // A path that repeats no node cannot be longer than the number of nodes, so reaching this
    // depth means that a child points back up the tree.
    ASSERT_LT(depth, MAX_MAP_NODES) << "drawing tree has a cycle";
    if (node < 0) {
        // A negative child names a leaf, shifted by one so that leaf 0 can be expressed: -1 is
        // leaf 0, -5 is leaf 4.
        int leaf = -node - 1;
        ASSERT_LT(leaf, g_numleafs);
        leafvisits[leaf]++;
        return;
    }
    ASSERT_LT(node, g_numnodes);
    const bspnode_t& n = g_dnodes[node];
    ASSERT_GE(n.planenum, 0);
    ASSERT_LT(n.planenum, g_numplanes);
    EXPECT_LE(n.firstface + n.numfaces, g_numfaces);
    for (int i = 0; i < 2; i++)
        CheckDrawTree_r(n.children[i], leafvisits, depth + 1);
}

// Differs from the drawing tree in that a negative child is the contents value itself and not a
// leaf number. A head node of -1 therefore passes at once as a whole tree. Visits are not counted,
// so a clip node reached from two parents is accepted.
static void CheckClipTree_r(int node, int depth)
{
    ASSERT_LT(depth, MAX_MAP_CLIPNODES) << "clip tree has a cycle";
    if (node < 0) {
        EXPECT_TRUE(ValidLeafContents(node)) << node;
        return;
    }
    ASSERT_LT(node, g_numclipnodes);
    const dclipnode_t& c = g_dclipnodes[node];
    ASSERT_GE(c.planenum, 0);
    ASSERT_LT(c.planenum, g_numplanes);
    for (int i = 0; i < 2; i++)
        CheckClipTree_r(c.children[i], depth + 1);
}

// Gives the vertex where a surfedge starts. The sign holds the direction in which the face runs
// along a shared edge: 5 starts at v[0] of edge 5, while -5 starts at v[1] of the same edge.
static int FaceVertex(int se)
{
    return se >= 0 ? g_dedges[se].v[0] : g_dedges[-se].v[1];
}

// Every index in range, faces closed and planar, every drawing leaf reached
// exactly once, clip trees well formed.
static void CheckLevel()
{
    ASSERT_GE(g_nummodels, 1);
    EXPECT_EQ(g_dleafs[0].contents, CONTENTS_SOLID);
    for (int f = 0; f < g_numfaces; f++) {
        SCOPED_TRACE("face " + std::to_string(f));
        const dface_t& df = g_dfaces[f];
        // Read as unsigned 16 bits, so that a plane number above 32767 is not taken for a negative
        // one.
        const int planenum = (uint16_t)df.planenum;
        ASSERT_LT(planenum, g_numplanes);
        ASSERT_GE(df.texinfo, 0);
        ASSERT_LT(df.texinfo, g_numtexinfo);
        ASSERT_GE(df.numedges, 3);
        ASSERT_GE(df.firstedge, 0);
        ASSERT_LE(df.firstedge + df.numedges, g_numsurfedges);
        const dplane_t& pl = g_dplanes[planenum];
        for (int e = 0; e < df.numedges; e++) {
            int se = g_dsurfedges[df.firstedge + e];
            // Edge 0 cannot be used: zero has no sign, so the two directions along it could not be
            // told apart.
            ASSERT_NE(se, 0);
            ASSERT_LT(se < 0 ? -se : se, g_numedges);
            // The modulo joins the last edge to the first: with four edges, e = 3 is followed by
            // index 0. Each edge must end where its successor starts.
            int next = g_dsurfedges[df.firstedge + (e + 1) % df.numedges];
            int end = se >= 0 ? g_dedges[se].v[1] : g_dedges[-se].v[0];
            EXPECT_EQ(end, FaceVertex(next)) << "outline not closed";
            int v = FaceVertex(se);
            ASSERT_LT(v, g_numvertexes);
            const float* p = g_dvertexes[v].point;
            // Checks the distance of the vertex from the face's plane; the tolerance leaves room
            // for float coordinates.
            EXPECT_NEAR(p[0] * pl.normal[0] + p[1] * pl.normal[1] + p[2] * pl.normal[2], pl.dist, 0.1);
        }
    }
    for (int m = 0; m < g_nummarksurfaces; m++)
        ASSERT_LT(g_dmarksurfaces[m], g_numfaces);
    for (int l = 0; l < g_numleafs; l++) {
        EXPECT_TRUE(ValidLeafContents(g_dleafs[l].contents)) << l;
        EXPECT_LE(g_dleafs[l].firstmarksurface + g_dleafs[l].nummarksurfaces, g_nummarksurfaces);
    }
    // One set of counts for all models, so a leaf shared by two models fails just like one that no
    // tree reaches.
    std::vector<int> leafvisits(g_numleafs, 0);
    for (int m = 0; m < g_nummodels; m++) {
        const dmodel_t& dm = g_dmodels[m];
        EXPECT_LE(dm.firstface + dm.numfaces, g_numfaces);
        // The drawing tree must start at a real node, even for a model that is a single leaf. The
        // clip hulls below may start with a negative number.
        ASSERT_GE(dm.headnode[0], 0);
        CheckDrawTree_r(dm.headnode[0], leafvisits, 0);
        for (int h = 1; h < NUM_HULLS; h++)
            CheckClipTree_r(dm.headnode[h], 0);
    }
    // Leaf 0, checked above to be solid, is left out because many branches may end in it.
    for (int l = 1; l < g_numleafs; l++)
        EXPECT_EQ(leafvisits[l], 1) << "leaf " << l;
    for (int t = 0; t < g_numtexinfo; t++)
        EXPECT_LT(g_texinfo[t].miptex, GetTextureCount());
}

// Contents at a point in hull h of model 0.
static int PointContents(int h, double x, double y, double z)
{
    const double p[3] = {x, y, z};
    // Descends from the hull's head node, taking child 0 when the point is in front of the plane
    // or exactly on it and child 1 when it is behind. Hull 0 ends at a leaf whose contents are
    // looked up; the clip hulls end at the contents value itself. Reads model 0 of the level last
    // loaded.
    int node = g_dmodels[0].headnode[h];
    if (h == 0) {
        while (node >= 0) {
            const bspnode_t& n = g_dnodes[node];
            const dplane_t& pl = g_dplanes[n.planenum];
            double d = DotProduct(pl.normal, p) - pl.dist;
            node = n.children[d < 0];
        }
        return g_dleafs[-node - 1].contents;
    }
    while (node >= 0) {
        const dclipnode_t& c = g_dclipnodes[node];
        const dplane_t& pl = g_dplanes[c.planenum];
        double d = DotProduct(pl.normal, p) - pl.dist;
        node = c.children[d < 0];
    }
    return node;
}

// The player start at 0 0 8 stands in the room's open space, so the sealed room has an entity
// inside it and the room with a hole has one from which the outside can be reached.
const char* kWorld =
    "{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 8\"\n}\n";

TEST_F(DriverTest, RoomCompilesIntoTreesAndRemovesTheSideFiles)
{
    WriteInputs({ModelSpec{}}, kWorld);
    // Planted before the run so that the later comparison can tell a newly written portal file
    // from one merely left behind.
    kztest::WriteText(dir.file("m.prt"), "old");
    kztest::RunResult r = Run({});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
    Load();
    ASSERT_EQ(g_nummodels, 1);
    const dmodel_t& m = g_dmodels[0];
    // Of the twelve sides in the input only the room's six inner ones remain, which gives eight
    // corners. The bounds below still reach 80, the outer faces of the walls.
    EXPECT_EQ(m.numfaces, 6);
    EXPECT_EQ(g_numfaces, 6);
    EXPECT_EQ(g_numvertexes, 8);
    EXPECT_EQ(g_numedges, 13);  // twelve, after the unused edge 0
    for (int i = 0; i < 3; i++) {
        EXPECT_FLOAT_EQ(m.mins[i], -80);
        EXPECT_FLOAT_EQ(m.maxs[i], 80);
    }
    EXPECT_EQ(m.headnode[0], 0);
    for (int h = 1; h < NUM_HULLS; h++)
        EXPECT_GE(m.headnode[h], 0) << h;
    // The count leaves out leaf 0, the common solid one.
    EXPECT_EQ(m.visleafs, g_numleafs - 1);
    EXPECT_TRUE(kztest::FileExists(dir.file("m.prt")));  // a new one: no leak
    for (int f = 0; f < g_numfaces; f++) {
        EXPECT_EQ(g_dfaces[f].numedges, 4);
        EXPECT_EQ(g_dfaces[f].texinfo, 0);
    }
    EXPECT_NE(kztest::ReadText(dir.file("m.prt")), "old");
    for (const char* ext : {".p0", ".p1", ".p2", ".p3", ".b0", ".b1", ".b2", ".b3", ".hsz", ".pln", ".pts", ".lin"})
        EXPECT_FALSE(kztest::FileExists(dir.file(std::string("m") + ext))) << ext;
    EXPECT_TRUE(kztest::FileExists(dir.file("m.ext")));
    CheckLevel();
}

TEST_F(DriverTest, RoomIsSolidAroundItsOpenSpaceInEveryHull)
{
    for (const char* option : {"-notjunc", "-noopt", "-noclipnodemerge", "-nobrink"}) {
        SCOPED_TRACE(option);
        // The inputs are built anew for each option, because a successful run deletes the side
        // files and replaces m.bsp.
        WriteInputs({ModelSpec{}}, kWorld);
        kztest::RunResult r = Run({"-nolog", option});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        Load();
        CheckLevel();
        for (int h = 0; h < NUM_HULLS; h++) {
            SCOPED_TRACE(h);
            EXPECT_EQ(PointContents(h, 0, 0, 8), CONTENTS_EMPTY);
            // This point lies in front of the outer faces, which the input marks as empty there.
            // It reads as solid because the space outside a sealed level is filled.
            EXPECT_EQ(PointContents(h, 200, 0, 0), CONTENTS_SOLID);   // outside the level
            EXPECT_EQ(PointContents(h, 0, -72, 0), CONTENTS_SOLID);   // inside a wall
        }
        // 10 units from a wall: open for points, solid for the expanded hulls.
        EXPECT_EQ(PointContents(0, 54, 0, 8), CONTENTS_EMPTY);
        // The point x = 54 is 10 units short of the wall at 64, and the inner side of these hulls
        // lies closer to the centre than that.
        EXPECT_EQ(PointContents(1, 54, 0, 8), CONTENTS_SOLID);
        EXPECT_EQ(PointContents(2, 54, 0, 8), CONTENTS_SOLID);
    }
}

// The example maps through kzcsg and kzbsp, with and without the options
// that change the written tables.
TEST_F(DriverTest, ExampleMapsCompileToWellFormedLevels)
{
    for (const char* tool : {"kzcsg", "kzmakewad"})
        if (!kztest::FileExists(kztest::ToolPath(tool)))
            GTEST_SKIP() << tool << " is not built";
    // A generated grid of rooms with doors, pillars, stairs and lights too.
    const std::string gen = "python3 '" + kztest::DataPath("../bench/genmap.py") + "' --rows 6 --cols 6 -o '" +
                            dir.file("grid6.map") + "' >/dev/null 2>&1";
    // The grid is optional: if the script cannot run, the two example maps are still tested.
    const bool have_grid = std::system(gen.c_str()) == 0;
    // Keeps a copy under another name. Every round writes the .map file again from it, so each
    // option starts from the same text whatever the tools did to the .map in the round before.
    if (have_grid)
        kztest::WriteText(dir.file("grid6.src"), kztest::ReadText(dir.file("grid6.map")));
    for (const char* map : {"example", "room_classic", "grid6"}) {
        if (std::string(map) == "grid6" && !have_grid)
            continue;
        for (const char* option : {"-verbose", "-notjunc", "-noopt", "-noclipnodemerge"}) {
            SCOPED_TRACE(std::string(map) + " " + option);
            std::string source = std::string(map) == "grid6"
                                     ? kztest::ReadText(dir.file("grid6.src"))
                                     : kztest::ReadText(kztest::DataPath(std::string("../examples/") + map + ".map"));
            kztest::WriteText(dir.file(std::string(map) + ".map"), source);
            // The three tools run in this order in one directory, and each exit code is asserted
            // before the next tool starts, so a failure is reported at the stage where it arose.
            kztest::RunResult r = kztest::RunTool("kzmakewad", {dir.path()}, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.output;
            r = kztest::RunTool("kzcsg", {"-nolog", map}, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.output;
            r = kztest::RunTool("kzbsp", {"-nolog", option, map}, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
            LoadBSPFile(dir.file(std::string(map) + ".bsp").c_str());
            CheckLevel();
            EXPECT_GT(g_numfaces, 0);
            // A leaking map gets no portal file, so this also shows that the map is sealed.
            EXPECT_TRUE(kztest::FileExists(dir.file(std::string(map) + ".prt")));
        }
    }
}

TEST_F(DriverTest, MissingPlaneAndHullSizeFilesFallBack)
{
    WriteInputs({ModelSpec{}}, kWorld);
    // Deleted after WriteInputs, which has just written both files.
    unlink(dir.file("m.pln").c_str());
    unlink(dir.file("m.hsz").c_str());
    // The 256 limit is larger than the 128-unit walls, so it shows up in the settings table
    // without splitting a face, and the count stays at six.
    kztest::RunResult r = Run({"-nolog", "-nonulltex", "-subdivide", "256"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Don't strip NULL textures?      [                  on ] [                 off ]"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Face subdivide size             [                 256 ] [                 528 ]"),
              std::string::npos);
    EXPECT_NE(r.output.find("Warning: Couldn't open m.pln"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Warning: Couldn't open m.hsz"), std::string::npos) << r.output;
    Load();
    EXPECT_EQ(g_numfaces, 6);
}

TEST_F(DriverTest, NoClipAndNoHull2LeaveEmptyHeadNodes)
{
    WriteInputs({ModelSpec{}}, kWorld);
    kztest::RunResult r = Run({"-nolog", "-noclip"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    Load();
    EXPECT_EQ(g_numclipnodes, 0);
    for (int h = 1; h < NUM_HULLS; h++)
        EXPECT_EQ(g_dmodels[0].headnode[h], -1);

    // Hull 2 is not read at all: its files may hold anything.
    WriteInputs({ModelSpec{}}, kWorld);
    kztest::WriteText(dir.file("m.p2"), "not a face file\n");
    kztest::WriteText(dir.file("m.b2"), "");
    r = Run({"-nolog", "-nohull2", "-verbose", "-dev", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    Load();
    EXPECT_EQ(g_dmodels[0].headnode[2], -1);
    EXPECT_GE(g_dmodels[0].headnode[1], 0);
    EXPECT_GE(g_dmodels[0].headnode[3], 0);
    // Hull 2 still goes through its stages, on nothing: an empty hull, its
    // tree of one leaf and an outside fill that does nothing.
    EXPECT_NE(r.output.find("model 0 hull 2 empty\n----- SolidBSP -----\n----- FillOutside ----\n---- MergeAll ----"),
              std::string::npos)
        << r.output;
}

TEST_F(DriverTest, ModelsWithoutVisibleFacesAreWarnedAbout)
{
    ModelSpec empty;
    // Writes just the end markers: the model exists in every hull but has no faces. The room given
    // as model 0 still supplies planes, so the run does not stop for lack of them.
    empty.cube = false;
    WriteInputs({ModelSpec{}, empty, empty},
                std::string(kWorld) +
                    "{\n\"classname\" \"func_wall\"\n\"model\" \"*1\"\n\"targetname\" \"door\"\n}\n"
                    "{\n\"classname\" \"func_illusionary\"\n\"model\" \"*2\"\n\"vorq_minsmaxs\" \"1 2 3 4 5 6\"\n}\n");
    // Models 1 and 2 are equally empty; only their entities differ. The one with vorq_minsmaxs
    // gets the other warning and takes its bounds from the six numbers, so mins[2] is 3 and
    // maxs[2] is 6, while model 1 keeps bounds of zero.
    kztest::RunResult r = Run({"-nolog"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Warning: Empty solid entity: model 1 (entity: classname \"func_wall\", origin \"\", "
                            "targetname \"door\")"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Warning: No visible brushes in solid entity: model 2 (entity: classname "
                            "\"func_illusionary\", origin \"\", targetname \"\", range (1,2,3) - (4,5,6))"),
              std::string::npos)
        << r.output;
    Load();
    ASSERT_EQ(g_nummodels, 3);
    EXPECT_FLOAT_EQ(g_dmodels[1].mins[0], 0);
    EXPECT_FLOAT_EQ(g_dmodels[1].maxs[0], 0);
    EXPECT_FLOAT_EQ(g_dmodels[2].mins[2], 3);
    EXPECT_FLOAT_EQ(g_dmodels[2].maxs[2], 6);
    // A model of one leaf becomes a node on plane 0 with two empty leaves.
    const bspnode_t& n = g_dnodes[g_dmodels[1].headnode[0]];
    // Map plane 0 is the first plane of the inputs: x = 64.
    EXPECT_FLOAT_EQ(g_dplanes[n.planenum].normal[0], 1);
    EXPECT_FLOAT_EQ(g_dplanes[n.planenum].dist, 64);
    EXPECT_EQ(n.numfaces, 0);
    // Asserted first, because the leaf index -child - 1 on the next line would be negative for a
    // real node.
    ASSERT_LT(n.children[0], 0);
    EXPECT_EQ(g_dleafs[-n.children[0] - 1].contents, CONTENTS_EMPTY);
    EXPECT_EQ(g_dmodels[1].visleafs, 2);
    EXPECT_EQ(g_dmodels[1].numfaces, 0);
}

TEST_F(DriverTest, ALeakIsRecordedButTheLevelIsStillWritten)
{
    ModelSpec leaky;
    leaky.hole = true;
    WriteInputs({leaky}, kWorld);
    // Compared after the run to show that the level file was rewritten despite the leak. In the
    // second half the same comparison shows the opposite.
    std::vector<uint8_t> before = kztest::ReadBytes(dir.file("m.bsp"));
    kztest::RunResult r = Run({});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(kztest::FileExists(dir.file("m.err")));
    EXPECT_TRUE(kztest::FileExists(dir.file("m.pts")));
    EXPECT_TRUE(kztest::FileExists(dir.file("m.lin")));
    EXPECT_FALSE(kztest::FileExists(dir.file("m.prt")));
    EXPECT_NE(kztest::ReadBytes(dir.file("m.bsp")), before);
    Load();
    CheckLevel();

    // With -leakonly the leak ends the run.
    unlink(dir.file("m.err").c_str());
    WriteInputs({leaky}, kWorld);
    before = kztest::ReadBytes(dir.file("m.bsp"));
    r = Run({"-leakonly"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("Stopped by leak."), std::string::npos) << r.output;
    EXPECT_EQ(kztest::ReadBytes(dir.file("m.bsp")), before);
}

TEST_F(DriverTest, BadInputEndsTheRunAndLeavesTheLevelFileAlone)
{
    // Each case writes a good or nearly good input and breaks one thing in it. The lambdas capture
    // nothing, so they get the fixture as an argument; message is a part of the output that the
    // run must print.
    struct Case {
        const char* what;
        std::function<void(DriverTest*)> spoil;
        const char* message;
    } cases[] = {
        {"a clip hull with fewer models",
         [](DriverTest* t) {
             ModelSpec short_model;
             // Model 1 is missing from hull 1 only, so m.p1 ends after the world while m.p0 goes
             // on to a second model.
             short_model.hulls_present = {0, 2, 3};
             ModelSpec w;
             t->WriteInputs({w, short_model}, kWorld);
         },
         "m.p1 holds fewer models than m.p0 (no model 1)"},
        {"a face file that ends inside a face",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             std::string text = kztest::ReadText(t->dir.file("m.p0"));
             // The first header and two of its four point lines.
             size_t cut = 0;
             // Each step moves cut just past the next newline, so after three steps it stands at
             // the start of the fourth line and substr keeps the three lines before it.
             for (int i = 0; i < 3; i++)
                 cut = text.find('\n', cut) + 1;
             kztest::WriteText(t->dir.file("m.p0"), text.substr(0, cut));
         },
         "fscanf of points failed at line"},
        {"a detail-brush file with no model left",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             // Even a model without detail brushes needs its -1 line, so an empty file holds no
             // model at all.
             kztest::WriteText(t->dir.file("m.b1"), "");
         },
         "ReadBrushes: no more models"},
        {"a world without faces or planes",
         [](DriverTest* t) {
             ModelSpec nothing;
             nothing.cube = false;
             t->WriteInputs({nothing}, kWorld);
         },
         "No valid planes."},
        {"an empty face file",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             kztest::WriteText(t->dir.file("m.p0"), "");
         },
         "m.p0 holds no model"},
        {"a missing detail-brush file",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             unlink(t->dir.file("m.b3").c_str());
         },
         "Can't open m.b3"},
        {"a plane file of another map",
         [](DriverTest* t) {
             t->WriteInputs({ModelSpec{}}, kWorld);
             kztest::WriteBytes(t->dir.file("m.pln"), std::vector<uint8_t>(64 * 3));
         },
         "Invalid plane data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_numplanes = 0;
        SetTextures({"wall"});
        c.spoil(this);
        for (const char* ext : {".prt", ".pts", ".lin", ".ext"})
            kztest::WriteText(dir.file(std::string("m") + ext), "old");
        // Taken after the spoiling, since WriteInputs itself writes m.bsp.
        std::vector<uint8_t> before = kztest::ReadBytes(dir.file("m.bsp"));
        kztest::RunResult r = Run({});
        // EXPECT rather than ASSERT from here on, so one failing case does not keep the remaining
        // ones from running.
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(kztest::ReadBytes(dir.file("m.bsp")), before);
        // Files of an earlier run are gone even though this one failed (the
        // world's portal file may be new).
        for (const char* ext : {".prt", ".pts", ".lin", ".ext"}) {
            std::string path = dir.file(std::string("m") + ext);
            EXPECT_FALSE(kztest::FileExists(path) && kztest::ReadText(path) == "old") << ext;
        }
        // The failure is recorded, so later stages refuse to run.
        EXPECT_TRUE(kztest::FileExists(dir.file("m.err")));
        // Left in place, the file would stop the next case before it reached its own fault.
        unlink(dir.file("m.err").c_str());
    }
}

TEST_F(DriverTest, AnErrorFileOfAnEarlierStageStopsTheRun)
{
    WriteInputs({ModelSpec{}}, kWorld);
    kztest::WriteText(dir.file("m.err"), "kzcsg: failed\n");
    std::vector<uint8_t> before = kztest::ReadBytes(dir.file("m.bsp"));
    kztest::RunResult r = Run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find(">> There was a problem compiling the map."), std::string::npos) << r.output;
    EXPECT_EQ(kztest::ReadBytes(dir.file("m.bsp")), before);
    // The side files are still there: a run refused at the start does not use up its input.
    EXPECT_TRUE(kztest::FileExists(dir.file("m.p0")));
}

}  // namespace
