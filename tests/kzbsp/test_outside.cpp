// Leak test, outside and inside filling, leak files and allowable void lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "filelib.h"
#include "testutil.h"
#include "treeworld.h"

using namespace treeworld;

namespace {

// Holds the set-up that the fill tests share. The captured messages and the allowable void list
// are global state, so both are cleared before and after each test; otherwise a list loaded by one
// test would still excuse entities in the next. Build and Fill both work on trees.back(), so a
// test has to call Build before Fill, and a second Build makes later Fill calls act on the new
// tree.
class OutsideTest : public TreeTest {
protected:
    void SetUp() override
    {
        TreeTest::SetUp();
        ResetMessagesForTest();
        FreeAllowableOutsideList();
    }
    void TearDown() override
    {
        TreeTest::TearDown();
        FreeAllowableOutsideList();
        ResetMessagesForTest();
    }
    node_t* Build(const Grid& g)
    {
        // The previous tree's portals link the shared outside node: free them first.
        if (!trees.empty())
            FreePortals(trees.back());
        return TreeTest::Build(g);
    }
    // Runs the fill on the last tree built, capturing the output.
    std::string Fill(bool leakfile, int hull)
    {
        // GoogleTest lets only one stdout capture be open at a time, so a test must not call Fill
        // while its own capture is still running.
        testing::internal::CaptureStdout();
        try {
            // The fill hands back the root to use from here on, so a node_t* taken before the call
            // has to be read again from trees.back(). If the call throws, the assignment doesn't
            // happen and the old root stays in the list for the tear-down.
            trees.back() = FillOutside(trees.back(), leakfile, hull);
        } catch (...) {
            // Ends the capture before the exception travels on; left open, it would swallow later
            // output and make the next capture abort. The text is dropped here, so tests that need
            // the output of a run that ends early call FillOutside themselves.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
};

// A sealed room of 96 units with 16-unit walls; with a gap, a hole of one
// unit by one unit runs through the wall at x 0..16, y 60..61, z 60..61.
Grid Room(bool gap)
{
    // The three lists are the cell borders along x, y and z, and the boxes filled below start and
    // end on these values. The cuts at 60 and 61 exist in y and z only, because the hole runs
    // along x and needs no more than the wall's own borders 0 and 16 there. The sealed room has
    // the same cuts, so the two variants differ in contents alone.
    Grid g({0, 16, 112, 128}, {0, 16, 60, 61, 112, 128}, {0, 16, 60, 61, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {128, 128, 128};
    // The order matters: the whole block is made solid first, then the room and the hole are
    // carved out of it. Filling solid last would erase both.
    g.fill(all0, all1, CONTENTS_SOLID);
    const double r0[3] = {16, 16, 16}, r1[3] = {112, 112, 112};
    g.fill(r0, r1, CONTENTS_EMPTY);
    if (gap) {
        const double h0[3] = {0, 60, 60}, h1[3] = {16, 61, 61};
        g.fill(h0, h1, CONTENTS_EMPTY);
    }
    return g;
}

// One straight piece of the leak path, from a to b.
struct Segment {
    double a[3], b[3];
};

// Keeps the order of the file, which the callers depend on: front() is the end of the path near
// the entity and back() is the end in the void.
std::vector<Segment> ReadLines(const std::string& path)
{
    std::vector<Segment> segs;
    std::istringstream in(kztest::ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        Segment s;
        EXPECT_EQ(sscanf(line.c_str(), "%lf %lf %lf - %lf %lf %lf", &s.a[0], &s.a[1], &s.a[2], &s.b[0], &s.b[1],
                         &s.b[2]),
                  6)
            << line;
        segs.push_back(s);
    }
    return segs;
}

// Counts the faces that lie wholly in the plane where the given axis equals dist, walking the tree
// with an explicit stack instead of recursion. A face that only touches or crosses the plane has a
// point elsewhere and is not counted. The comparison is exact, which works because the test grids
// use small whole coordinates that a double holds without rounding.
int CountNodeFacesOnPlane(node_t* root, int axis, double dist)
{
    int n = 0;
    std::vector<node_t*> stack{root};
    while (!stack.empty()) {
        node_t* x = stack.back();
        stack.pop_back();
        for (face_t* f = x->faces; f; f = f->next) {
            bool on = true;
            for (int i = 0; i < f->numpoints; i++)
                if (f->pts[i][axis] != dist)
                    on = false;
            if (on)
                n++;
        }
        // A planenum of -1 marks a leaf, so children are followed only on split nodes.
        if (x->planenum != -1) {
            stack.push_back(x->children[0]);
            stack.push_back(x->children[1]);
        }
    }
    return n;
}

TEST_F(OutsideTest, SealedRoomFillsTheOutsideAndFreesFacesTowardsTheVoid)
{
    node_t* root = Build(Room(false));
    // Without this check the zero counts after the fill would prove nothing, since they would also
    // hold if the outer faces had never been made.
    EXPECT_GT(CountNodeFacesOnPlane(root, 0, 0), 0) << "the outer wall faces exist before filling";
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    const std::string out = Fill(true, 0);
    root = trees.back();
    EXPECT_EQ(out.find("LEAK"), std::string::npos) << out;
    EXPECT_EQ(out.find("Leak pointfile generated"), std::string::npos);
    EXPECT_FALSE(g_bLeaked);
    // The outside point lies 10 units beyond the wall's outer face at x = 0 and still inside the
    // tree. It was open void before, so finding it solid shows that the fill reached it.
    const double inroom[3] = {64, 64, 64}, outside[3] = {-10, 64, 64};
    EXPECT_EQ(PointInLeaf(root, inroom)->contents, CONTENTS_EMPTY);
    EXPECT_EQ(PointInLeaf(root, outside)->contents, CONTENTS_SOLID);
    for (int axis = 0; axis < 3; axis++) {
        EXPECT_EQ(CountNodeFacesOnPlane(root, axis, 0), 0) << "faces towards the void are freed";
        EXPECT_EQ(CountNodeFacesOnPlane(root, axis, 128), 0) << "faces towards the void are freed";
        EXPECT_GT(CountNodeFacesOnPlane(root, axis, 16), 0) << "faces into the room are kept";
    }
    EXPECT_TRUE(kztest::FileExists(g_portfilename));
    EXPECT_FALSE(kztest::FileExists(g_pointfilename));
    EXPECT_FALSE(kztest::FileExists(g_linefilename));
    // Looking backwards from position 0 is a test for a prefix. The lines read: 1 portal leaf, 0
    // portals, and 1 leaf below that portal leaf.
    EXPECT_EQ(kztest::ReadText(g_portfilename).rfind("1\n0\n1\n", 0), 0u);
}

TEST_F(OutsideTest, OneUnitGapLeaksAlongAPathThroughTheGap)
{
    Build(Room(true));
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    std::string out = Fill(true, 0);
    EXPECT_NE(out.find("=== LEAK in hull 0 ===\nEntity info_player_start @ (  64,  64,  40)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("A LEAK is a hole in the map"), std::string::npos);
    EXPECT_NE(out.find("Leak pointfile generated\n\n"), std::string::npos);
    EXPECT_TRUE(g_bLeaked);
    EXPECT_FALSE(kztest::FileExists(g_portfilename));

    const std::vector<Segment> segs = ReadLines(g_linefilename);
    // Must be fatal, as front() and back() are used on the list further down.
    ASSERT_FALSE(segs.empty());
    // Consecutive segments join; the path starts inside the room and ends
    // outside the walls.
    for (size_t i = 1; i < segs.size(); i++)
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(segs[i].a[k], segs[i - 1].b[k]);
    const double* first = segs.front().a;
    const double* last = segs.back().b;
    EXPECT_TRUE(first[0] >= 16 && first[0] < 112) << first[0];
    // One coordinate at or past an outer face of the 128-unit block is enough, because the flood
    // may stop on whichever side of the map it reaches.
    EXPECT_TRUE(last[0] <= 0 || last[0] >= 128 || last[1] <= 0 || last[1] >= 128 || last[2] <= 0 || last[2] >= 128)
        << last[0] << " " << last[1] << " " << last[2];
    // The path crosses the wall inside the gap: wherever a segment passes
    // through the wall slab x 0..16 it stays within the hole.
    bool crossed = false;
    // Tests 101 evenly spaced points on each segment, both ends included, because a segment can
    // cross the wall with neither end inside it. A segment from x = 20 to x = -4, for example, has
    // its middle point (t = 0.5) at x = 8, in the slab.
    for (const Segment& s : segs)
        for (int step = 0; step <= 100; step++) {
            const double t = step / 100.0;
            double p[3];
            for (int k = 0; k < 3; k++)
                p[k] = s.a[k] + t * (s.b[k] - s.a[k]);
            // The margin of 0.01 leaves out points on the wall's two surfaces, where a path may
            // run along the wall legitimately. The y and z limits leave out points beside the
            // room, which a path already outside could pass.
            if (p[0] > 0.01 && p[0] < 15.99 && p[1] > 16 && p[1] < 112 && p[2] > 16 && p[2] < 112) {
                EXPECT_TRUE(p[1] >= 60 && p[1] <= 61 && p[2] >= 60 && p[2] <= 61)
                    << p[0] << " " << p[1] << " " << p[2];
                // Guards against an empty success: if no sample fell into the wall, the check
                // above would never have run.
                crossed = true;
            }
        }
    EXPECT_TRUE(crossed);
    // The point file follows the lines: 2 units apart within a segment, and
    // each segment's start point after the last point of the one before.
    std::istringstream pts(kztest::ReadText(g_pointfilename));
    double prev[3] = {0, 0, 0}, p[3];
    int count = 0;
    std::string line;
    while (std::getline(pts, line)) {
        ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %lf", &p[0], &p[1], &p[2]), 3) << line;
        if (count > 0) {
            const double d = std::sqrt((p[0] - prev[0]) * (p[0] - prev[0]) + (p[1] - prev[1]) * (p[1] - prev[1]) +
                                       (p[2] - prev[2]) * (p[2] - prev[2]));
            // Steps within a segment are 2 units, while the step from one segment's last point to
            // the next segment's start can have another length. The limit of 4 allows for that,
            // but would still show a skipped stretch of the path.
            EXPECT_LE(d, 4.0001);
        }
        VectorCopy(p, prev);
        count++;
    }
    // Each segment gives at least its start point, so there can't be fewer points than segments.
    EXPECT_GE(count, (int)segs.size());

    // A later hull that leaks too reports its own leak but leaves the files alone.
    const std::string lin = kztest::ReadText(g_linefilename);
    const std::string ptstext = kztest::ReadText(g_pointfilename);
    // The world is not reset here, so the two entities added above still stand and the same leak
    // is found again, this time for hull 1.
    Build(Room(true));
    out = Fill(false, 1);
    EXPECT_NE(out.find("=== LEAK in hull 1 ==="), std::string::npos) << out;
    EXPECT_EQ(out.find("Leak pointfile generated"), std::string::npos);
    EXPECT_EQ(kztest::ReadText(g_linefilename), lin);
    EXPECT_EQ(kztest::ReadText(g_pointfilename), ptstext);
}

TEST_F(OutsideTest, LeakOnlyStopsTheRun)
{
    Build(Room(true));
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    g_bLeakOnly = true;
    testing::internal::CaptureStdout();
    // Calls FillOutside directly because Fill would throw away the output on an exception, and the
    // message in it is checked below.
    EXPECT_THROW(trees.back() = FillOutside(trees.back(), true, 0), KzExitError);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Stopped by leak."), std::string::npos) << out;
    // The line file has to be complete before the run stops, since it is what the user needs to
    // find the leak.
    EXPECT_TRUE(kztest::FileExists(g_linefilename));
}

TEST_F(OutsideTest, EntityOriginsOutsideInsideSolidAndBroken)
{
    // A null expect skips the text check and a leak of -1 skips the flag check. Rows with both,
    // such as the nan origin, only require that the fill returns: an exception would pass through
    // Fill and fail the test.
    struct row_t {
        const char* classname;
        const char* origin;
        const char* expect;  // text in the output
        int leak;  // 1 leak, 0 none, -1 either
    };
    // The second and third rows share one origin inside the wall y 112..128. The player start
    // still finds the room because other positions around it are tried, while the light gets no
    // such help and counts as no entity at all.
    const row_t rows[] = {
        {"info_player_start", "64 64 40", nullptr, 0},
        {"info_player_start", "64 120 40", nullptr, 0},  // 8 units into a wall: the grid finds the room
        {"light", "64 120 40", "No entities exist in hull 0", 0},
        {"light", "-500 64 40", "=== LEAK in hull 0 ===\nEntity light @ (-500,  64,  40)", 1},
        {"light", "1e9 -1e9 1e9", "=== LEAK in hull 0 ===", 1},
        {"light", "nan nan nan", nullptr, -1},
        {"light", "inf -inf 0", nullptr, -1},
        {"light", "garbage", nullptr, -1},
        {"light", "", "No entities exist in hull 0", 0},
    };
    for (const row_t& r : rows) {
        ResetWorld();
        // Cleared for each row, so that a leak in one row can't decide the result of the next.
        g_bLeaked = false;
        Build(Room(false));
        AddEntity("worldspawn", nullptr);
        AddEntity(r.classname, r.origin);
        const std::string out = Fill(false, 0);
        if (r.expect) {
            EXPECT_NE(out.find(r.expect), std::string::npos) << r.origin << "\n" << out;
        }
        if (r.leak >= 0) {
            EXPECT_EQ(g_bLeaked, r.leak == 1) << r.origin << "\n" << out;
        }
    }
}

TEST_F(OutsideTest, AllowableVoidEntitiesCauseNoLeak)
{
    const std::string list = dir.file("entities.void");
    // Mixes both kinds of line end, and writes the name in other letter case than the entity
    // below, so the match must ignore case.
    kztest::WriteText(list, "info_null\r\nLIGHT_spot\n");
    testing::internal::CaptureStdout();
    LoadAllowableOutsideList(list.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reading allowable void entities from file '" + list + "'"), std::string::npos);
    Build(Room(false));
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    AddEntity("light_spot", "-500 64 40");  // in the void, but allowed there (any case)
    out = Fill(false, 0);
    EXPECT_EQ(out.find("LEAK"), std::string::npos) << out;
}

TEST_F(OutsideTest, AllowableVoidListLines)
{
    struct row_t {
        std::string text;
        std::vector<std::string> names;
    };
    // Each row pairs the raw bytes of a list file with the names that should come out of it. The
    // row with the NUL gives its length of 6 because a plain C string would stop after the x; of
    // "x\0y" only "x" remains, and z is still read as the next line. The 5000-letter name shows
    // that names are not cut to a fixed line length.
    const std::vector<row_t> rows = {
        {"a\nb\r\nc", {"a", "b"}},                    // text after the last line end is ignored
        {"\n\n\r\r\n", {}},                             // only line ends
        {"one\rtwo\r", {"one", "two"}},                 // CR alone ends a line
        {std::string("x\0y\nz\n", 6), {"x", "z"}},      // an embedded NUL ends the name
        {std::string(5000, 'q') + "\n", {std::string(5000, 'q')}},
    };
    for (const row_t& r : rows) {
        const std::string path = dir.file("list.void");
        kztest::WriteText(path, r.text);
        testing::internal::CaptureStdout();
        LoadAllowableOutsideList(path.c_str());
        testing::internal::GetCapturedStdout();
        // Fatal, because the loop below reads the list by the index of the expected names.
        ASSERT_EQ(g_nAllowableOutside, (int)r.names.size()) << r.text.substr(0, 40);
        for (size_t i = 0; i < r.names.size(); i++)
            EXPECT_EQ(std::string(g_strAllowableOutsideList[i]), r.names[i]);
    }
    // Many names grow the list.
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "class" + std::to_string(i) + "\n";
    kztest::WriteText(dir.file("many.void"), many);
    testing::internal::CaptureStdout();
    LoadAllowableOutsideList(dir.file("many.void").c_str());
    // A missing or empty file keeps the list; a second list replaces the first.
    LoadAllowableOutsideList(dir.file("missing.void").c_str());
    kztest::WriteText(dir.file("empty.void"), "");
    LoadAllowableOutsideList(dir.file("empty.void").c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_nAllowableOutside, 200);
    // Asks for the last of the 200 names, which shows that the entries added while the list grew
    // are kept, and in capitals to test the match without regard to case.
    EXPECT_TRUE(isClassnameAllowableOutside("CLASS199"));
    kztest::WriteText(dir.file("map.void"), "func_rotating\n");
    testing::internal::CaptureStdout();
    LoadAllowableOutsideList(dir.file("map.void").c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_nAllowableOutside, 1);
    // The new list takes the place of the old one instead of adding to it, so a name from the
    // first file is no longer known.
    EXPECT_FALSE(isClassnameAllowableOutside("class0"));
    EXPECT_TRUE(isClassnameAllowableOutside("func_rotating"));
}

// Runs the two fills in order: FillInside turns the room that no entity can reach into solid, and
// only then does the outside fill drop faces and write the portal file. That is why the file lists
// 1 leaf and 0 portals although the grid has two rooms.
TEST_F(OutsideTest, InsideFillMakesARoomWithoutEntitiesSolid)
{
    // Two sealed rooms side by side; the entity stands in the first.
    Grid g({0, 16, 112, 128, 224, 240}, {0, 16, 112, 128}, {0, 16, 112, 128});
    const double all0[3] = {0, 0, 0}, all1[3] = {240, 128, 128};
    g.fill(all0, all1, CONTENTS_SOLID);
    const double a0[3] = {16, 16, 16}, a1[3] = {112, 112, 112};
    g.fill(a0, a1, CONTENTS_EMPTY);
    const double b0[3] = {128, 16, 16}, b1[3] = {224, 112, 112};
    g.fill(b0, b1, CONTENTS_EMPTY);
    node_t* root = Build(g);
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    testing::internal::CaptureStdout();
    FillInside(root);
    testing::internal::GetCapturedStdout();
    // These are the centres of the two rooms: room B spans x 128..224, so its middle is 176.
    const double ina[3] = {64, 64, 64}, inb[3] = {176, 64, 64};
    EXPECT_EQ(PointInLeaf(root, ina)->contents, CONTENTS_EMPTY);
    EXPECT_EQ(PointInLeaf(root, inb)->contents, CONTENTS_SOLID);
    const std::string out = Fill(true, 0);
    root = trees.back();
    EXPECT_EQ(out.find("LEAK"), std::string::npos);
    // Room B's faces are seen by no inside leaf and are gone.
    EXPECT_EQ(CountNodeFacesOnPlane(root, 0, 224), 0);
    EXPECT_EQ(CountNodeFacesOnPlane(root, 0, 128), 0);
    // The plane x = 112 is a wall of the occupied room, so its faces must survive while those at
    // 128 and 224, which bound only room B, go.
    EXPECT_GT(CountNodeFacesOnPlane(root, 0, 112), 0);
    EXPECT_EQ(kztest::ReadText(g_portfilename).rfind("1\n0\n", 0), 0u);
}

TEST_F(OutsideTest, NoOutsidePortalsAndSkippedHullTwo)
{
    Build(Room(false));
    AddEntity("worldspawn", nullptr);
    AddEntity("info_player_start", "64 64 40");
    // With this flag set, hull 2 is skipped before any search for entities, so neither a message
    // about them nor a portal file may appear. It is cleared again because the second half of the
    // test runs hull 0 normally.
    g_nohull2 = true;
    std::string out = Fill(true, 2);
    EXPECT_EQ(out.find("No entities"), std::string::npos);
    EXPECT_FALSE(kztest::FileExists(g_portfilename));
    g_nohull2 = false;
    // Take the outside node's portals away: nothing to flood from.
    portal_t* saved = CurrentHull().outside_node.portals;
    CurrentHull().outside_node.portals = nullptr;
    out = Fill(true, 0);
    CurrentHull().outside_node.portals = saved;
    EXPECT_NE(out.find("No outside node portal found in hull 0, no filling performed for this hull"),
              std::string::npos)
        << out;
}

TEST_F(OutsideTest, UnwritableLeakAndPortalFilesEndTheRun)
{
    // This directory is never created, so opening a file for writing below it fails.
    const std::string nodir = dir.file("missing/sub");
    struct row_t {
        // Points at the global name buffer itself, so that the loop can put a bad path there and
        // restore the old one afterwards.
        char* name;
        const char* message;
        bool gap;
    };
    const row_t rows[] = {
        {g_pointfilename, "Couldn't open pointfile ", false},
        {g_linefilename, "Couldn't open linefile ", false},
        {g_portfilename, "Error writing portal file ", false},
    };
    for (const row_t& r : rows) {
        char saved[sizeof(g_pointfilename)];
        safe_strncpy(saved, r.name, sizeof(saved));
        safe_strncpy(r.name, (nodir + "/x").c_str(), sizeof(g_pointfilename));
        ResetWorld();
        Build(Room(r.gap));
        AddEntity("worldspawn", nullptr);
        AddEntity("info_player_start", "64 64 40");
        testing::internal::CaptureStdout();
        EXPECT_THROW(trees.back() = FillOutside(trees.back(), true, 0), KzExitError);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string(r.message) + nodir + "/x"), std::string::npos) << out;
        // Restores the good name, so that each row has just one path that can't be written and its
        // message can't come from an earlier row.
        safe_strncpy(r.name, saved, sizeof(g_pointfilename));
    }
}

// A corridor of many leaves open at its far end: the leak path is longer
// than the trace keeps, so only the 999 segments nearest the entity are
// written. The flood runs this deep without using the call stack.
TEST_F(OutsideTest, LongLeakPathKeepsTheSegmentsNearestTheEntity)
{
    // The corridor winds up and down in y (a triangle wave of 8-unit steps,
    // each cell 12 wide), so no box spans more than three cells and the
    // path through it has well over 1000 portals.
    const int cells = 2600;
    // Border 0 is the outside of the end wall and 16 the start of the corridor, so cell i lies
    // between xs[i + 1] and xs[i + 2]. The last border is 16 + 8 * 2600 = 20816, where the last
    // cell ends on the edge of the grid and opens into the void.
    std::vector<double> xs{0, 16};
    for (int i = 1; i <= cells; i++)
        xs.push_back(16 + 8.0 * i);
    Grid g(xs, {0, 16, 24, 28, 32, 36, 40, 44, 52, 68}, {0, 16, 48, 64});
    const double all0[3] = {0, 0, 0}, all1[3] = {xs.back(), 68, 64};
    g.fill(all0, all1, CONTENTS_SOLID);
    // Gives y0 = 16, 24, 32, 40, 32, 24 and then repeats. Neighbouring cells overlap by 4 units:
    // the first covers y 16..28 and the second 24..36, so they join through 24..28. The strip
    // 24..28 is open in three cells in a row, the ones starting at 24, 16 and 24, and closed in
    // the next.
    const int wave[6] = {0, 1, 2, 3, 2, 1};
    for (int i = 0; i < cells; i++) {
        const double y0 = 16 + 8.0 * wave[i % 6];
        const double c0[3] = {xs[(size_t)i + 1], y0, 16};
        const double c1[3] = {xs[(size_t)i + 2], y0 + 12, 48};
        g.fill(c0, c1, CONTENTS_EMPTY);
    }
    Build(g);
    AddEntity("worldspawn", nullptr);
    // Stands in cell 0, which is x 16..24, y 16..28 and z 16..48, at the closed end of the
    // corridor.
    AddEntity("info_player_start", "20 22 20");
    const std::string out = Fill(true, 0);
    EXPECT_NE(out.find("=== LEAK in hull 0 ==="), std::string::npos);
    const std::vector<Segment> segs = ReadLines(g_linefilename);
    ASSERT_EQ(segs.size(), 999u);
    // Shows which end of the path was cut: the first segment kept starts beside the entity at x =
    // 20, not somewhere along the 20800 units of corridor.
    EXPECT_LT(segs.front().a[0], 40);
    for (size_t i = 1; i < segs.size(); i++)
        EXPECT_GE(segs[i].b[0], segs[i].a[0] - 1e-9) << "the path runs along the corridor";
}

// ---------------------------------------------------------------------------
// The whole chain: kzcsg and kzbsp on a map with a one-unit gap in a wall
// ---------------------------------------------------------------------------

using kztest::BoxBrush;

// A room 256 by 256 by 128 inside 16-unit walls; with a gap, the wall at
// x 256..272 is two brushes with a one-unit slot between y = 128 and 129.
std::string RoomMap(bool gap)
{
    // The floor and ceiling brushes reach under and over all four walls, from -16 to 272, so the
    // slot in the wall at x 256..272 can be left only through its two ends in x. The slot runs the
    // full height, z 0..128.
    std::string m = "{\n\"classname\" \"worldspawn\"\n\"wad\" \"vorq.wad;example.wad\"\n";
    m += BoxBrush(-16, -16, -16, 272, 272, 0, "FLOOR_TILE");
    m += BoxBrush(-16, -16, 128, 272, 272, 144, "CEIL_PLAIN");
    m += BoxBrush(-16, -16, 0, 0, 272, 128, "STONE_WALL");
    m += BoxBrush(0, -16, 0, 256, 0, 128, "STONE_WALL");
    m += BoxBrush(0, 256, 0, 256, 272, 128, "STONE_WALL");
    if (gap) {
        m += BoxBrush(256, -16, 0, 272, 128, 128, "BRICK_RED");
        m += BoxBrush(256, 129, 0, 272, 272, 128, "BRICK_RED");
    } else {
        m += BoxBrush(256, -16, 0, 272, 272, 128, "BRICK_RED");
    }
    m += "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 36\"\n}\n";
    return m;
}

// Runs the real tools in a temporary directory of its own for each test. Skipping or failing in
// SetUp keeps the test body from running, so the tests can count on the tools and on kzmakewad
// having succeeded.
class LeakChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"kzcsg", "kzbsp", "kzmakewad"})
            if (!kztest::FileExists(kztest::ToolPath(tool)))
                GTEST_SKIP() << tool << " is not built";
        ASSERT_EQ(kztest::RunTool("kzmakewad", {dir.path()}, dir.path()).exit_code, 0);
    }
    // Writes the map, runs kzcsg, which has to succeed, and then kzbsp with the given options and
    // the map name last. The result of kzbsp is handed back unchecked, because a run with
    // -leakonly is meant to end with exit code 1.
    kztest::RunResult Compile(bool gap, const std::vector<std::string>& bspargs)
    {
        kztest::WriteText(dir.file("room.map"), RoomMap(gap));
        kztest::RunResult r = kztest::RunTool("kzcsg", {"-nolog", "room"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        std::vector<std::string> args = bspargs;
        args.push_back("room");
        return kztest::RunTool("kzbsp", args, dir.path());
    }
    kztest::TempDir dir;
};

TEST_F(LeakChainTest, SealedRoomWritesThePortalFileAndNoLeakFiles)
{
    const kztest::RunResult r = Compile(false, {"-nolog"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("LEAK"), std::string::npos) << r.output;
    EXPECT_TRUE(kztest::FileExists(dir.file("room.prt")));
    EXPECT_FALSE(kztest::FileExists(dir.file("room.pts")));
    EXPECT_FALSE(kztest::FileExists(dir.file("room.lin")));
}

TEST_F(LeakChainTest, GapLeaksWithALineThroughTheGap)
{
    const kztest::RunResult r = Compile(true, {"-nolog"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("=== LEAK in hull 0 ===\nEntity info_player_start @ (  64,  64,  36)"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(kztest::FileExists(dir.file("room.prt")));
    ASSERT_TRUE(kztest::FileExists(dir.file("room.pts")));
    const std::vector<Segment> segs = ReadLines(dir.file("room.lin"));
    ASSERT_FALSE(segs.empty());
    bool throughgap = false;
    // Samples 201 points on each segment, ends included, in the same way as the grid test, but
    // here the path comes from the line file of the real tool.
    for (const Segment& s : segs)
        for (int step = 0; step <= 200; step++) {
            const double t = step / 200.0;
            double p[3];
            for (int k = 0; k < 3; k++)
                p[k] = s.a[k] + t * (s.b[k] - s.a[k]);
            // Inside the wall slab the line may only run in the slot.
            if (p[0] > 256.01 && p[0] < 271.99 && p[1] > 0 && p[1] < 256 && p[2] > 0 && p[2] < 128) {
                EXPECT_TRUE(p[1] >= 128 && p[1] <= 129) << p[0] << " " << p[1] << " " << p[2];
                throughgap = true;
            }
        }
    EXPECT_TRUE(throughgap);
    const double* start = segs.front().a;
    EXPECT_TRUE(start[0] >= 0 && start[0] <= 256 && start[1] >= 0 && start[1] <= 256) << "starts in the room";
    const double* end = segs.back().b;
    // The walls' outer faces are at -16 and 272 in x and y and at -16 and 144 in z. Going strictly
    // past one of them is enough to be in the void.
    EXPECT_TRUE(end[0] > 272 || end[0] < -16 || end[1] > 272 || end[1] < -16 || end[2] > 144 || end[2] < -16)
        << "ends in the void: " << end[0] << " " << end[1] << " " << end[2];

    // With -leakonly the same leak ends the run.
    const kztest::RunResult stopped = Compile(true, {"-nolog", "-leakonly"});
    EXPECT_EQ(stopped.exit_code, 1);
    EXPECT_NE(stopped.output.find("Stopped by leak."), std::string::npos) << stopped.output;
}

}  // namespace
