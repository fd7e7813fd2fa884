/*
 * Runs the whole kzvis driver on small generated levels and checks its exit code, its printed text
 * and the files it leaves. WriteLevel fills the global level tables and saves level.bsp and
 * level.prt in a temporary directory. RunKzvis then runs KzvisMain there in a forked child and
 * hands back the exit code and output. The child's results reach the parent only through files, so
 * a test must call LoadBSPFile before it reads the new rows with Row or RowCount.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "messages.h"
#include "options.h"
#include "testutil.h"
#include "threads.h"
#include "vis.h"
#include "vistest.h"

using namespace vistest;

namespace {

struct VisRun {
    // The exit status, or 128 plus the signal number when the child was killed, so that a crash
    // cannot pass for an ordinary failure with code 1.
    int code;
    std::string output;
};

// Runs the kzvis driver in a child process (its globals and exit stay
// there) with the given arguments; returns its exit code and output.
VisRun RunKzvis(const std::vector<std::string>& args, const std::string& dir)
{
    std::string outfile = dir + "/kzvis_output.txt";
    // Text still buffered at the fork would be copied into the child and turn up in its output
    // file.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both descriptors share one open file and so one offset; stdout and stderr append to each
        // other instead of overwriting.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        // The tests can then name the map plainly as "level". _exit skips the exit handlers and
        // buffers inherited from the parent, and 99 stands apart from the codes 0 and 1 that the
        // tests expect.
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        // The child starts with a copy of the parent's globals, which in-process helpers such as
        // RunVis change, so the settings are put back before the arguments are read.
        g_ExitHook = nullptr;
        g_numthreads = -1;
        g_fastvis = g_fullvis = false;
        g_maxdistance = 0;
        g_estimate = false;
        std::vector<std::string> words = {"kzvis"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must not grow after this loop: a
        // reallocation would leave them dangling.
        for (std::string& w : words)
            argv.push_back(w.data());
        // C programs expect argv[argc] to be null; the null is not counted in argc.
        argv.push_back(nullptr);
        int code = KzvisMain((int)words.size(), argv.data());
        fflush(stdout);
        // Ends the child here, so it never returns into the test that forked it.
        exit(code);
    }
    int status = 0;
    // The output file is complete only once the child has ended, so the wait comes before the
    // read.
    waitpid(pid, &status, 0);
    VisRun r;
    // A child ended by SIGABRT, signal 6, gives 134.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.output = kztest::ReadText(outfile);
    return r;
}

// Writes "<dir>/level.bsp" with `visleafs` world leaves and the entity
// text, and "<dir>/level.prt" with the portal text.
void WriteLevel(const kztest::TempDir& dir, int visleafs, const std::string& entities, const std::string& portals)
{
    // Goes first, because it clears the world model and sets the node and plane counts to zero,
    // which the lines below fill in again.
    SetLevel(visleafs);
    g_dmodels[0].maxs[0] = 1024;
    // One plane and node so the tree is not empty.
    g_numplanes = 1;
    g_dplanes[0] = dplane_t{{1, 0, 0}, 64, 0};
    g_numnodes = 1;
    // A negative child c stands for leaf -1 - c: -3 is leaf 2 in front of the plane x = 64, and -2
    // is leaf 1 behind it.
    g_dnodes[0] = bspnode_t{0, {-3, -2}, {0, 0, 0}, {0, 0, 0}, 0, 0};
    // The terminating null is copied and counted too, so g_dentdata can be read as a C string.
    memcpy(g_dentdata, entities.c_str(), entities.size() + 1);
    g_entdatasize = (int)entities.size() + 1;
    // An earlier LoadBSPFile in this process may have left data in these lumps, so they are
    // emptied explicitly.
    g_texdatasize = 0;
    g_lightdatasize = 0;
    WriteBSPFile(dir.file("level.bsp").c_str());
    // The portal text is written as given, which lets tests pass in broken files.
    kztest::WriteText(dir.file("level.prt"), portals);
}

const char* kWorld = "{\n\"classname\" \"worldspawn\"\n}\n";

// Four cells in a row whose windows alternate between the two sides.
std::string ZigzagPortals()
{
    // A straight line through the first two windows has y <= 16 at x = 64 and y >= 48 at x = 128,
    // so it climbs at least 32 per cell and reaches y >= 80 at x = 192, above the third window's
    // 16. Cells 0 and 3 therefore cannot see each other, though a chain of windows joins them.
    return PortalText(4, {{0, 1, 0, 64, 0, 16, 0, 64}, {1, 2, 0, 128, 48, 64, 0, 64}, {2, 3, 0, 192, 0, 16, 0, 64}});
}

}  // namespace

TEST(KzvisDriver, ComputesRowsAndRewritesOnlyTheVisibility)
{
    kztest::TempDir dir;
    WriteLevel(dir, 4, kWorld, ZigzagPortals());
    std::vector<uint8_t> before = kztest::ReadBytes(dir.file("level.bsp"));
    VisRun r = RunKzvis({"-threads", "2", "level"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.output;
    // The rows hold 3, 4, 4 and 3 leaves, 14 in total, and 14 / 4 is printed as 3.
    for (const char* line : {"   4 portalleafs\n", "   3 numportals\n", "BasePortalVis:\n", "LeafThread:\n",
                             "average leafs visible: 3\n", "g_visdatasize:", "compressed from 4\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;

    // Until this load the parent's tables still hold what WriteLevel stored, with every visofs at
    // -1.
    LoadBSPFile(dir.file("level.bsp").c_str());
    EXPECT_GT(g_visdatasize, 0);
    EXPECT_EQ(g_dleafs[0].visofs, -1);  // the solid leaf keeps its offset
    EXPECT_EQ(Row(0), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(Row(3), (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(RowCount(1), 4);
    // The entity text and the node count must come back as WriteLevel stored them, since only the
    // visibility may change.
    EXPECT_EQ(std::string(g_dentdata), kWorld);
    EXPECT_EQ(g_numnodes, 1);
    EXPECT_NE(kztest::ReadBytes(dir.file("level.bsp")), before);
}

TEST(KzvisDriver, DeveloperLevelThreeReportsTheEndOfEveryPoolRun)
{
    kztest::TempDir dir;
    WriteLevel(dir, 4, kWorld, ZigzagPortals());
    VisRun r = RunKzvis({"-threads", "2", "-dev", "3", "level"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string end = "dispatch == workcount, work is complete\n";
    size_t base = r.output.find("BasePortalVis:\n");
    size_t flow = r.output.find("LeafThread:\n");
    size_t rows = r.output.find("average leafs visible:");
    // The searches below start at these positions, so they mean something only if all three lines
    // were found.
    ASSERT_TRUE(base != std::string::npos && flow != std::string::npos && rows != std::string::npos) << r.output;
    // Finds the first end line after the pass heading. If there is none, find returns npos, the
    // largest size_t, and the comparison fails as well.
    EXPECT_LT(r.output.find(end, base), flow) << "after the base pass\n" << r.output;
    EXPECT_LT(r.output.find(end, flow), rows) << "after the leaf flow\n" << r.output;
}

TEST(KzvisDriver, OutputIsTheSameWhateverTheThreadCount)
{
    // The fixed seed gives the same 63 cells and windows on every run.
    Grid grid = RandomGrid(9, 7, 11);
    std::string portals = PortalText(grid.nx * grid.ny, grid.windows);
    for (const char* mode : {"", "-full", "-fast"}) {
        std::vector<uint8_t> first;
        for (const char* threads : {"1", "3", "8"}) {
            // A fresh directory for each run keeps the files of one thread count from reaching the
            // next.
            kztest::TempDir dir;
            WriteLevel(dir, grid.nx * grid.ny, kWorld, portals);
            std::vector<std::string> args = {"-threads", threads, "-maxdistance", "200"};
            // The empty mode stands for a run with neither switch, so no empty argument is passed
            // on.
            if (*mode)
                args.push_back(mode);
            args.push_back("level");
            VisRun r = RunKzvis(args, dir.path());
            ASSERT_EQ(r.code, 0) << r.output;
            std::vector<uint8_t> bytes = kztest::ReadBytes(dir.file("level.bsp"));
            std::vector<uint8_t> vdt = kztest::ReadBytes(dir.file("level.vdt"));
            // The level and the uncut rows are joined and compared as one; -maxdistance is given
            // above so that level.vdt gets written. The run on one thread fills first, and those
            // on 3 and 8 are held against it.
            bytes.insert(bytes.end(), vdt.begin(), vdt.end());
            if (first.empty())
                first = bytes;
            else
                EXPECT_EQ(bytes, first) << mode << " with " << threads << " threads";
        }
    }
}

TEST(KzvisDriver, BadPortalFileLeavesTheLevelUntouched)
{
    // Each text fails at a later step: counts beyond the limit, leaf counts that add up to 3 where
    // the level has 4, and a portal naming leaf 9 of 4.
    const struct {
        std::string portals;
        const char* message;
    } cases[] = {
        {"999999999 999999999\n", "Too many portalleafs"},
        {"4 0\n1\n1\n1\n0\n", "Corrupted leaf mapping (g_leafcount_all(3) != g_dmodels[0].visleafs(4))."},
        {"4 1\n1\n1\n1\n1\n4 0 9 (64 0 0) (64 64 0) (64 64 64) (64 0 64)\n", "LoadPortals: reading portal 0"},
    };
    for (const auto& c : cases) {
        kztest::TempDir dir;
        WriteLevel(dir, 4, kWorld, c.portals);
        std::vector<uint8_t> before = kztest::ReadBytes(dir.file("level.bsp"));
        VisRun r = RunKzvis({"level"}, dir.path());
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(kztest::ReadBytes(dir.file("level.bsp")), before);
        EXPECT_TRUE(kztest::FileExists(dir.file("level.err")));
    }
    kztest::TempDir dir;
    WriteLevel(dir, 4, kWorld, "");
    // WriteLevel always creates the portal file, so it is removed again for this case.
    unlink(dir.file("level.prt").c_str());
    VisRun r = RunKzvis({"level"}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("Portal file 'level.prt' does not exist, cannot vis the map"), std::string::npos)
        << r.output;
}

TEST(KzvisDriver, CompileParametersPickTheMode)
{
    // Appends an info_compile_parameters entity to the world text, with the given values as quoted
    // strings.
    auto params = [](const char* vis, const char* spawnflags = "0") {
        return std::string(kWorld) + "{\n\"classname\" \"info_compile_parameters\"\n\"vis\" \"" + vis +
               "\"\n\"spawnflags\" \"" + spawnflags + "\"\n}\n";
    };
    {
        // vis 2: fast mode without -fast; the zigzag is then fully visible.
        kztest::TempDir dir;
        WriteLevel(dir, 4, params("2").c_str(), ZigzagPortals());
        VisRun r = RunKzvis({"level"}, dir.path());
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("Fast mode                       [                  on ]\n"), std::string::npos)
            << r.output;
        // Fast mode finishes without the leaf flow, so its heading must not appear.
        EXPECT_EQ(r.output.find("LeafThread:"), std::string::npos);
        LoadBSPFile(dir.file("level.bsp").c_str());
        EXPECT_EQ(RowCount(0), 4);
    }
    {
        // The other values: 1 both off, 3 full on, others keep the command line.
        const struct {
            const char* vis;
            // For vis 1 and 3 this switch contradicts the entity, so the expected rows show that
            // the entity wins. For 7 the switch stays in force.
            const char* option;
            // Null marks the case where the entity must print no mode rows.
            const char* fast;
            const char* full;
        } cases[] = {{"1", "-full", "off", "off"}, {"3", "-fast", "off", "on"}, {"7", "-full", "off", "on"},
                     {"0", "-fast", nullptr, nullptr}};
        for (const auto& c : cases) {
            kztest::TempDir dir;
            WriteLevel(dir, 4, params(c.vis).c_str(), ZigzagPortals());
            VisRun r = RunKzvis({c.option, "level"}, dir.path());
            ASSERT_EQ(r.code, 0) << r.output;
            size_t detected = r.output.find("Map entity info_compile_parameters detected");
            ASSERT_NE(detected, std::string::npos);
            // The search starts at the entity's message, so a similar row printed earlier cannot
            // match.
            size_t fastrow = r.output.find("Fast mode                       [ ", detected);
            if (!c.fast) {
                // "0" counts as absent: no rows from the entity, only the
                // settings table's two-column rows.
                EXPECT_FALSE(std::regex_search(r.output, std::regex("Fast mode +\\[ +[a-z]+ \\]\n"))) << r.output;
                continue;
            }
            // The values are right-aligned in 19 columns: "off" gets 16 blanks before it and "on"
            // gets 17.
            std::string expect = std::string("Fast mode                       [ ") + std::string(19 - strlen(c.fast), ' ') +
                                 c.fast + " ]\nFull mode                       [ " +
                                 std::string(19 - strlen(c.full), ' ') + c.full + " ]\n";
            // Comparing both rows as one string also requires the full mode row to follow the fast
            // one directly.
            EXPECT_EQ(r.output.compare(fastrow, expect.size(), expect), 0) << c.vis << "\n" << r.output;
        }
    }
    {
        // spawnflags 8: the vis keys are ignored.
        kztest::TempDir dir;
        WriteLevel(dir, 4, params("2", "8").c_str(), ZigzagPortals());
        VisRun r = RunKzvis({"level"}, dir.path());
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("- VIS parameters ignored -\n"), std::string::npos);
        // With vis 2 in force this heading would be missing, so finding it shows the key had no
        // effect.
        EXPECT_NE(r.output.find("LeafThread:"), std::string::npos);
    }
    {
        // vis -1 cancels the run with assume message 54 and an error file.
        kztest::TempDir dir;
        WriteLevel(dir, 4, params("-1").c_str(), ZigzagPortals());
        std::vector<uint8_t> before = kztest::ReadBytes(dir.file("level.bsp"));
        VisRun r = RunKzvis({"level"}, dir.path());
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.output.find("kzvis was set to \"Off\" (-1) in info_compile_parameters entity, execution cancelled"),
                  std::string::npos)
            << r.output;
        EXPECT_TRUE(kztest::FileExists(dir.file("level.err")));
        EXPECT_EQ(kztest::ReadBytes(dir.file("level.bsp")), before);
    }
}

TEST(KzvisDriver, MaxDistanceWritesTheUncutRows)
{
    // A straight corridor of 12 open cells, 768 units long.
    std::vector<Window> windows;
    // Eleven windows join the 12 cells; window i lies on the plane x = 64 * (i + 1).
    for (int i = 0; i < 11; i++)
        windows.push_back({i, i + 1, 0, 64.0f * (i + 1), 0, 64, 0, 64});
    kztest::TempDir dir;
    WriteLevel(dir, 12, kWorld, PortalText(12, windows));
    // The negative value cuts like 300: the rows below lose the leaf at 320 units and keep the one
    // at 256.
    VisRun r = RunKzvis({"-maxdistance", "-300", "level"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("saving visdata to level.vdt...\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("average leafs visible: 12\n"), std::string::npos);
    EXPECT_NE(r.output.find("average maxdistance leafs visible:"), std::string::npos);

    // The level holds the cut rows: leaf 0's portal at x = 64 is 320 units
    // from leaf 6's nearest portal (x = 384), 256 from leaf 5's.
    LoadBSPFile(dir.file("level.bsp").c_str());
    // Leaves 0 to 5 remain.
    EXPECT_EQ(RowCount(0), 6);
    // The file holds the uncut lump and then every leaf's offset.
    std::vector<uint8_t> vdt = kztest::ReadBytes(dir.file("level.vdt"));
    // The offset table has 13 entries of 4 bytes, for leaf 0 and the 12 visible leaves; the lump
    // before it must not be empty.
    ASSERT_GT(vdt.size(), 4u * 13);
    int lump = (int)vdt.size() - 4 * 13;
    int32_t ofs1;
    // Entry 1 of the table, 4 bytes in, belongs to visible leaf 0. memcpy is used because the
    // lump's length need not leave the table aligned.
    memcpy(&ofs1, vdt.data() + lump + 4, 4);
    // Puts the uncut lump in place of the level's, so that RowCount decodes it. Only leaf 1's
    // offset is replaced, so only row 0 may be read afterwards.
    memcpy(g_dvisdata, vdt.data(), (size_t)lump);
    g_visdatasize = lump;
    g_dleafs[1].visofs = ofs1;
    EXPECT_EQ(RowCount(0), 12);

    // Without -maxdistance an old uncut file is deleted.
    VisRun again = RunKzvis({"level"}, dir.path());
    ASSERT_EQ(again.code, 0);
    EXPECT_FALSE(kztest::FileExists(dir.file("level.vdt")));
}

TEST(KzvisDriver, CommandLineErrors)
{
    // No level is written here: each run has to fail on its arguments alone.
    kztest::TempDir dir;
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "-= kzvis Options =-"},
        {{"-bogus", "level"}, "Unknown option \"-bogus\""},
        {{"level", "other"}, "Unknown option \"other\"\n"},
        {{"level", "-maxdistance"}, "    -maxdistance #  : Alter the maximum distance for visibility\n"},
        {{"-fast"}, "No mapfile specified\n"},
    };
    for (const auto& c : cases) {
        VisRun r = RunKzvis(c.args, dir.path());
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}
