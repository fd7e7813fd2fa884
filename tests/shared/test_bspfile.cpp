/*
 * Builds levels in the global lump tables, sends them through WriteBSPFile, LoadBSPFile and
 * LoadBSPImage, and compares the resulting files, tables and messages. BuildSmallLevel supplies
 * the common level, SmallLevelBytes turns it into file bytes that tests then damage with SetLump
 * and PutInt, and Snapshot shows whether a load changed the tables. Further tests cover the growth
 * of the two heap lumps and the lookup of texture records and names. The tables and limits are
 * shared by the whole process, so tests put them into a known state with ClearLevel, directly or
 * through BuildSmallLevel, and those that change a limit restore the default at the end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bsp_fixture.h"
#include "bspfile.h"
#include "messages.h"
#include "testutil.h"

using namespace bsptest;

namespace {

// The 30 bytes with the NUL are deliberately no multiple of 4, so two padding bytes must follow
// this lump in the file.
const char kEntities[] = "{\n\"classname\" \"worldspawn\"\n}\n";  // 29 characters + NUL

// A small level whose lumps have lengths that need padding (marksurfaces,
// lighting, entities), an empty visibility lump, and garbage beyond the
// counts of some tables that must never reach the file.
void BuildSmallLevel()
{
    // Has to come first: it zeroes the counts and restores the heap-lump limits, and would undo
    // anything set before it.
    ClearLevel();
    g_numplanes = 1;
    g_dplanes[0] = {{0, 0, 1}, 64, 2};
    g_numleafs = 2;
    g_dleafs[0] = {-2, -1, {0, 0, 0}, {0, 0, 0}, 0, 0, {0, 0, 0, 0}};
    g_dleafs[1] = {-1, 0, {-64, -64, 0}, {64, 64, 64}, 0, 1, {1, 2, 3, 4}};
    g_numvertexes = 3;
    g_dvertexes[0] = {{0, 0, 64}};
    g_dvertexes[1] = {{64, 0, 64}};
    g_dvertexes[2] = {{0, 64, 64}};
    g_numnodes = 1;
    // Negative children name leaves as -(leaf + 1), so -1 is leaf 0 and -2 is leaf 1.
    g_dnodes[0] = {0, {-1, -2}, {-64, -64, 0}, {64, 64, 64}, 0, 1};
    g_numtexinfo = 1;
    g_texinfo[0] = {{{1, 0, 0, 0}, {0, 1, 0, 0}}, 0, 0};
    g_numfaces = 1;
    g_dfaces[0] = {0, 1, 0, 3, 0, {0, 255, 255, 255}, 0};
    g_numclipnodes = 1;
    g_dclipnodes[0] = {0, {-1, -2}};
    g_nummarksurfaces = 1;
    g_dmarksurfaces[0] = 0;
    // Lies beyond the count of 1. A writer that copied four bytes here to reach the next boundary
    // would put 0xABCD where the file must hold zeros.
    g_dmarksurfaces[1] = 0xABCD;
    g_numsurfedges = 3;
    g_dsurfedges[0] = 0;
    g_dsurfedges[1] = 1;
    // A negative surfedge walks its edge backwards: edges 0 and 1 run 0-1 and 1-2, and edge 2,
    // stored as 0-2, is taken as 2-0 to close the triangle.
    g_dsurfedges[2] = -2;
    g_numedges = 3;
    g_dedges[0] = {{0, 1}};
    g_dedges[1] = {{1, 2}};
    g_dedges[2] = {{0, 2}};
    g_nummodels = 1;
    g_dmodels[0] = {{-64, -64, 0}, {64, 64, 64}, {0, 0, 0}, {0, 0, -1, -1}, 1, 0, 1};
    g_lightdatasize = 5;
    // Reserves 8 bytes although the lump uses 5, because the three 0xEE bytes after the used part
    // need room too.
    ReserveLightData(8);
    memcpy(g_dlightdata, "\x01\x02\x03\x04\x05\xEE\xEE\xEE", 8);
    SetEntities(kEntities);
    // Entity text ends at index 29, so these two bytes sit exactly where padding would be read
    // from if it came out of the table.
    g_dentdata[30] = 'X';
    g_dentdata[31] = 'Y';
    // The lump is 48 bytes: 4 for the count, 4 for one offset and 40 for the record, which has no
    // pixels.
    TexLump().Add("wall").Install();
}

// The expected header entry of one lump. The length is the used length without padding:
// marksurfaces end at 328 + 2 = 330, and the surfedges then start at 332.
struct LumpPlace {
    int lump;
    int32_t ofs;
    int32_t len;
};

// Where each lump of the small level must be: in write order, from 124 on,
// each start a multiple of 4.
const LumpPlace kSmallLevelLayout[] = {
    {LUMP_PLANES, 124, 20},      {LUMP_LEAFS, 144, 56},       {LUMP_VERTEXES, 200, 36},
    {LUMP_NODES, 236, 24},       {LUMP_TEXINFO, 260, 40},     {LUMP_FACES, 300, 20},
    {LUMP_CLIPNODES, 320, 8},    {LUMP_MARKSURFACES, 328, 2}, {LUMP_SURFEDGES, 332, 12},
    {LUMP_EDGES, 344, 12},       {LUMP_MODELS, 356, 64},      {LUMP_LIGHTING, 420, 5},
    {LUMP_VISIBILITY, 428, 0},   {LUMP_ENTITIES, 428, 30},    {LUMP_TEXTURES, 460, 48},
};
// The texture lump comes last and ends the file: 460 + 48 = 508. As 48 is a multiple of 4, no
// padding follows.
const size_t kSmallLevelSize = 508;

// The tables' used parts, for comparing a level before and after a trip
// through a file.
std::vector<std::vector<uint8_t>> Snapshot()
{
    // Copies the used records, so the snapshot stays valid when the tables are later overwritten
    // or a heap buffer is replaced. An empty table still gives one byte, its zero count.
    auto part = [](const void* p, int count, size_t size) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        std::vector<uint8_t> v(b, b + static_cast<size_t>(count) * size);
        v.push_back(static_cast<uint8_t>(count));  // the count takes part too
        return v;
    };
    return {part(g_dplanes, g_numplanes, sizeof(dplane_t)),
            part(g_dleafs, g_numleafs, sizeof(bspleaf_t)),
            part(g_dvertexes, g_numvertexes, sizeof(bspvertex_t)),
            part(g_dnodes, g_numnodes, sizeof(bspnode_t)),
            part(g_texinfo, g_numtexinfo, sizeof(bsptexinfo_t)),
            part(g_dfaces, g_numfaces, sizeof(dface_t)),
            part(g_dclipnodes, g_numclipnodes, sizeof(dclipnode_t)),
            part(g_dmarksurfaces, g_nummarksurfaces, 2),
            part(g_dsurfedges, g_numsurfedges, 4),
            part(g_dedges, g_numedges, sizeof(bspedge_t)),
            part(g_dmodels, g_nummodels, sizeof(dmodel_t)),
            part(g_dlightdata, g_lightdatasize, 1),
            part(g_dvisdata, g_visdatasize, 1),
            part(g_dentdata, g_entdatasize, 1),
            part(g_dtexdata, g_texdatasize, 1)};
}

// Leaves the small level in the global tables and, through ClearLevel, the heap-lump limits at
// their defaults. Callers that need other limits must set them after this call.
std::vector<uint8_t> SmallLevelBytes()
{
    kztest::TempDir dir;
    BuildSmallLevel();
    WriteBSPFile(dir.file("small.bsp").c_str());
    return kztest::ReadBytes(dir.file("small.bsp"));
}

// Overwrites one header entry: 4 bytes of version, then 8 bytes a lump, offset before length. Lump
// 1 thus has its offset at byte 12 and its length at byte 16. Values are not checked, so tests can
// plant impossible ones, but the file must hold the whole entry.
void SetLump(std::vector<uint8_t>& file, int lump, int32_t ofs, int32_t len)
{
    memcpy(file.data() + 4 + 8 * lump, &ofs, 4);
    memcpy(file.data() + 8 + 8 * lump, &len, 4);
}

// Writes four bytes in place; the vector does not grow, so at + 4 must not exceed its size.
void PutInt(std::vector<uint8_t>& file, size_t at, int32_t v)
{
    memcpy(file.data() + at, &v, 4);
}

}  // namespace

TEST(WriteBSPFile, SmallLevelHasExactBytes)
{
    std::vector<uint8_t> file = SmallLevelBytes();
    // Must stop the test on a mismatch, since the loop below indexes the file up to the expected
    // size.
    ASSERT_EQ(file.size(), kSmallLevelSize);

    // Expected file assembled independently: header words, then each
    // table's records at the fixed places, zeros everywhere else.
    std::vector<uint8_t> expected(kSmallLevelSize, 0);
    PutInt(expected, 0, 30);
    // Fills the tables anew, so the expected bytes come from the source values and not from
    // whatever the writer left in the tables. It also has to run before the buffer pointers are
    // collected, because reserving light or texture data can replace a heap buffer.
    BuildSmallLevel();
    // Indexed by lump number, which is the order of the header entries and differs from the order
    // in which the lumps lie in the file.
    const void* data[HEADER_LUMPS] = {g_dentdata, g_dplanes, g_dtexdata, g_dvertexes, g_dvisdata,
                                      g_dnodes, g_texinfo, g_dfaces, g_dlightdata, g_dclipnodes,
                                      g_dleafs, g_dmarksurfaces, g_dedges, g_dsurfedges, g_dmodels};
    for (const LumpPlace& p : kSmallLevelLayout) {
        SetLump(expected, p.lump, p.ofs, p.len);
        // Copies only the used length, so padding stays zero in the expected file; bytes 330 and
        // 331 after the marksurface are an example.
        memcpy(expected.data() + p.ofs, data[p.lump], static_cast<size_t>(p.len));
    }
    for (size_t i = 0; i < kSmallLevelSize; i++)
        ASSERT_EQ(file[i], expected[i]) << "first difference at byte " << i;
}

TEST(WriteBSPFile, RoundTripGivesIdenticalTablesAndFile)
{
    kztest::TempDir dir;
    BuildSmallLevel();
    auto before = Snapshot();
    WriteBSPFile(dir.file("a.bsp").c_str());

    // With the counts at zero, the snapshot can match again only if loading restores them.
    ClearLevel();
    LoadBSPFile(dir.file("a.bsp").c_str());
    EXPECT_EQ(Snapshot(), before);
    // No trace of the bytes beyond the old entity text.
    EXPECT_EQ(g_dentdata[g_entdatasize], '\0');

    // Writing the loaded tables must give the same file byte for byte, so placement and padding
    // depend on nothing that a load does not bring back.
    WriteBSPFile(dir.file("b.bsp").c_str());
    EXPECT_EQ(kztest::ReadBytes(dir.file("a.bsp")), kztest::ReadBytes(dir.file("b.bsp")));
}

// An empty lump still gets a real offset and not 0: 124 is the first byte after the version and 15
// entries of 8 bytes, 4 + 120.
TEST(WriteBSPFile, EmptyLevelIsHeaderWithAllLumpsAt124)
{
    kztest::TempDir dir;
    ClearLevel();
    WriteBSPFile(dir.file("e.bsp").c_str());
    std::vector<uint8_t> file = kztest::ReadBytes(dir.file("e.bsp"));
    ASSERT_EQ(file.size(), 124u);
    std::vector<uint8_t> expected(124, 0);
    PutInt(expected, 0, 30);
    for (int n = 0; n < HEADER_LUMPS; n++)
        SetLump(expected, n, 124, 0);
    EXPECT_EQ(file, expected);
}

TEST(WriteBSPFile, ReplacesExistingFileAndLeavesNoTemporary)
{
    kztest::TempDir dir;
    std::string path = dir.file("r.bsp");
    // Longer than the 508 bytes that replace it, so a tail left over from the old file would show
    // in the size.
    kztest::WriteText(path, std::string(5000, 'z'));
    BuildSmallLevel();
    WriteBSPFile(path.c_str());
    EXPECT_EQ(kztest::ReadBytes(path).size(), kSmallLevelSize);
    EXPECT_FALSE(kztest::FileExists(path + ".tmp"));
}

TEST(WriteBSPFile, FailureLeavesDiskAsItWas)
{
    kztest::TempDir dir;
    BuildSmallLevel();

    // The target cannot be replaced: it is a folder.
    std::string folder = dir.file("level.bsp");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string out = ExpectExit([&] { WriteBSPFile(folder.c_str()); });
    EXPECT_NE(out.find("Error opening " + folder), std::string::npos) << out;
    EXPECT_FALSE(kztest::FileExists(folder + ".tmp"));

    // The folder of the target does not exist.
    out = ExpectExit([&] { WriteBSPFile(dir.file("missing/level.bsp").c_str()); });
    EXPECT_NE(out.find("Error opening"), std::string::npos) << out;

    // A table count outside its table: the existing file stays untouched.
    std::string path = dir.file("keep.bsp");
    kztest::WriteText(path, "old contents");
    // One more than the table holds. The writer must notice before it replaces the file. The bad
    // count stays behind after this test and is cleared by the next ClearLevel.
    g_numedges = MAX_MAP_EDGES + 1;
    out = ExpectExit([&] { WriteBSPFile(path.c_str()); });
    EXPECT_NE(out.find("edge"), std::string::npos) << out;
    EXPECT_EQ(kztest::ReadText(path), "old contents");
    EXPECT_FALSE(kztest::FileExists(path + ".tmp"));
}

TEST(WriteBSPFile, ShortWriteLeavesTheOldFile)
{
    kztest::TempDir dir;
    std::string path = dir.file("full.bsp");
    kztest::WriteText(path, "old contents");
    BuildSmallLevel();

    // Files may grow to 300 bytes only: the 508-byte level cannot be written.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Lowers the soft limit only. The hard limit stays as it was, so the process may raise the
    // soft limit again without special rights.
    small.rlim_cur = 300;
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with an error that the writer can report. This has to be in place before the
    // limit is.
    auto oldhandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string out = ExpectExit([&] { WriteBSPFile(path.c_str()); });
    // The limit holds for the whole process, so it is lifted before anything else writes to a
    // file. The handler comes back second, so the default action is never active together with the
    // small limit.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldhandler);

    EXPECT_NE(out.find("Error: File write failure"), std::string::npos) << out;
    EXPECT_EQ(kztest::ReadText(path), "old contents");
    EXPECT_FALSE(kztest::FileExists(path + ".tmp"));
    // Listing the folder also catches a leftover under some other temporary name, which the check
    // for .tmp alone would miss.
    EXPECT_EQ(kztest::FolderNames(dir.path()), std::vector<std::string>{"full.bsp"});
}

TEST(WriteBSPFile, PlantedLinkAtATemporaryNameIsNotFollowed)
{
    kztest::TempDir dir;
    std::string victim = dir.file("victim.txt");
    kztest::WriteText(victim, "precious");
    std::string path = dir.file("level.bsp");
    kztest::WriteText(path, "old level");
    // Opening this name for writing in the ordinary way would follow the link and overwrite the
    // victim file.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    BuildSmallLevel();
    WriteBSPFile(path.c_str());
    EXPECT_EQ(kztest::ReadText(victim), "precious");
    struct stat st;
    // lstat looks at the name itself, so this fails if the link had been moved over the level
    // instead of a newly written file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kztest::ReadBytes(path).size(), kSmallLevelSize);
    // The link is still there under its own name, and no temporary of another name remains beside
    // it.
    EXPECT_EQ(kztest::FolderNames(dir.path()), (std::vector<std::string>{"level.bsp", "level.bsp.tmp", "victim.txt"}));
}

TEST(WriteBSPFile, LinkedLevelIsWrittenThroughAndKeepsItsMode)
{
    // The game reads the level through a link: the file it leads to gets
    // the new level, and the link and the permission bits stay.
    kztest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("game").c_str(), 0755), 0);
    std::string real = dir.file("game/level.bsp");
    kztest::WriteText(real, "old level");
    // Differs from the 0644 that a new file gets under a umask of 022, so a level that was
    // recreated without copying its mode could be told apart.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    std::string link = dir.file("level.bsp");
    // The link text is relative and counts from the folder of the link, not from the current
    // directory of the process. A writer that reads the text itself has to join the two.
    ASSERT_EQ(symlink("game/level.bsp", link.c_str()), 0);
    BuildSmallLevel();
    WriteBSPFile(link.c_str());

    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(kztest::ReadBytes(real).size(), kSmallLevelSize);
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The folder of the real file is checked because a temporary placed next to the link's target
    // would be left here.
    EXPECT_EQ(kztest::FolderNames(dir.file("game")), std::vector<std::string>{"level.bsp"});

    // A new file gets the usual mode of new files.
    mode_t mask = umask(022);
    std::string fresh = dir.file("fresh.bsp");
    WriteBSPFile(fresh.c_str());
    umask(mask);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LoadBSPFile, MissingFileIsRefused)
{
    ClearLevel();
    std::string out = ExpectExit([] { LoadBSPFile("/nonexistent/dir/x.bsp"); });
    EXPECT_NE(out.find("Error opening /nonexistent/dir/x.bsp"), std::string::npos) << out;
}

TEST(LoadBSPImage, EveryTruncatedPrefixIsRefusedAndTablesStay)
{
    std::vector<uint8_t> file = SmallLevelBytes();
    BuildSmallLevel();
    auto before = Snapshot();
    // No prefix can pass, because the texture lump reaches the last byte: even 507 bytes cut its
    // end at 508. Below 124 bytes the header itself is incomplete.
    for (size_t len = 0; len < file.size(); len++) {
        // A copy of exactly len bytes, so reading beyond it is caught.
        std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(len));
        // For length 0 the vector's data pointer may be null, so the loader has to judge the size
        // before it reads the version.
        std::string out = ExpectExit([&] { LoadBSPImage(prefix.data(), prefix.size()); });
        ASSERT_NE(out.find("Error: "), std::string::npos) << "prefix " << len << ": " << out;
    }
    EXPECT_EQ(Snapshot(), before);
}

// Each case damages one thing in a good file and expects a message about it. The snapshot around
// the load shows that a refusal comes before any table is changed, so a failed load never leaves a
// mix of two levels.
TEST(LoadBSPImage, BadHeadersAndLumpsAreRefused)
{
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* message;
    };
    // The numbers follow from the layout of 508 bytes. Planes take 20 bytes each, so 30 is odd;
    // 460 + 52 = 512 passes the end; 0x7ffffff0 + 24 exceeds the 32-bit range, so a plain int sum
    // would turn negative. Byte 460 holds the texture count and 464 the first offset: 20 textures
    // need 4 + 80 = 84 of the 48 bytes, and a record at 20 would end at 60.
    const Case cases[] = {
        {"version 29", [](auto& f) { PutInt(f, 0, 29); }, "BSP is version 29, not 30"},
        {"plane lump of 30 bytes", [](auto& f) { SetLump(f, LUMP_PLANES, 124, 30); }, "LoadBSPFile: odd lump size"},
        {"leaf lump of 27 bytes", [](auto& f) { SetLump(f, LUMP_LEAFS, 144, 27); }, "LoadBSPFile: odd lump size"},
        {"header cut short", [](auto& f) { f.resize(100); }, "too short for a level header"},
        {"negative offset", [](auto& f) { SetLump(f, LUMP_MODELS, -4, 64); }, "model lump has a negative offset"},
        {"negative length", [](auto& f) { SetLump(f, LUMP_EDGES, 344, -4); }, "edge lump has a negative offset or length"},
        {"lump past the end", [](auto& f) { SetLump(f, LUMP_TEXTURES, 460, 52); },
         "texture lump (offset 460, length 52) reaches past the end of the file (508 bytes)"},
        {"offset + length wraps", [](auto& f) { SetLump(f, LUMP_NODES, 0x7ffffff0, 24); }, "node lump"},
        {"empty lump beyond the end", [](auto& f) { SetLump(f, LUMP_VISIBILITY, 600, 0); },
         "visibility lump (offset 600, length 0) reaches past the end"},
        {"texture count missing", [](auto& f) { SetLump(f, LUMP_TEXTURES, 460, 3); },
         "texture lump of 3 bytes is too short for its texture count"},
        {"negative texture count", [](auto& f) { PutInt(f, 460, -1); }, "negative texture count (-1)"},
        {"offset table past the lump", [](auto& f) { PutInt(f, 460, 20); },
         "too short for the offsets of its 20 textures"},
        {"texture record past the lump", [](auto& f) { PutInt(f, 464, 20); },
         "texture 0 at offset 20 lies outside the texture lump of 48 bytes"},
        {"texture record at a huge offset", [](auto& f) { PutInt(f, 464, 0x7ffffff0); }, "lies outside the texture lump"},
    };
    const std::vector<uint8_t> good = SmallLevelBytes();
    for (const Case& c : cases) {
        std::vector<uint8_t> file = good;
        c.change(file);
        // Rebuilt for every case, so tables changed by one failing case cannot spoil the
        // comparison in the next.
        BuildSmallLevel();
        auto before = Snapshot();
        std::string out = ExpectExit([&] { LoadBSPImage(file.data(), file.size()); });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(Snapshot(), before) << c.what << ": tables changed by a refused file";
    }
}

// A lump that fills its table exactly is accepted and one record more is refused. The heap lumps
// follow another rule on loading and are tested separately.
TEST(LoadBSPImage, TableCapacitiesAreEnforced)
{
    struct Case {
        int lump;
        int recordsize;
        int capacity;
        const char* message;
    };
    const Case cases[] = {
        {LUMP_MODELS, 64, MAX_MAP_MODELS, "Exceeded MAX_MAP_MODELS"},
        {LUMP_VERTEXES, 12, MAX_MAP_VERTS, "Exceeded MAX_MAP_VERTS"},
        {LUMP_PLANES, 20, MAX_MAP_PLANES, "Exceeded MAX_MAP_PLANES"},
        {LUMP_LEAFS, 28, MAX_MAP_LEAFS, "Exceeded MAX_MAP_LEAFS"},
        {LUMP_NODES, 24, MAX_MAP_NODES, "Exceeded MAX_MAP_NODES"},
        {LUMP_TEXINFO, 40, MAX_MAP_TEXINFO, "Exceeded MAX_MAP_TEXINFO"},
        {LUMP_CLIPNODES, 8, MAX_MAP_CLIPNODES, "Exceeded MAX_MAP_CLIPNODES"},
        {LUMP_FACES, 20, MAX_MAP_FACES, "Exceeded MAX_MAP_FACES"},
        {LUMP_MARKSURFACES, 2, MAX_MAP_MARKSURFACES, "Exceeded MAX_MAP_MARKSURFACES"},
        {LUMP_SURFEDGES, 4, MAX_MAP_SURFEDGES, "Exceeded MAX_MAP_SURFEDGES"},
        {LUMP_EDGES, 4, MAX_MAP_EDGES, "Exceeded MAX_MAP_EDGES"},
        {LUMP_ENTITIES, 1, MAX_MAP_ENTSTRING, "entity lump of 2097153 bytes exceeds the limit of 2097152 bytes"},
        {LUMP_VISIBILITY, 1, MAX_MAP_VISIBILITY, "visibility lump of 67108865 bytes exceeds the limit"},
    };
    for (const Case& c : cases) {
        for (int extra = 0; extra <= 1; extra++) {
            int32_t len = (c.capacity + extra) * c.recordsize;
            // The file really contains the whole lump, so the refusal can come only from the
            // capacity and not from a lump that passes the end of the file. The contents are all
            // zero, as only the size matters here.
            std::vector<uint8_t> file(124 + static_cast<size_t>(len), 0);
            PutInt(file, 0, 30);
            for (int n = 0; n < HEADER_LUMPS; n++)
                SetLump(file, n, 124, 0);
            SetLump(file, c.lump, 124, len);
            ClearLevel();
            if (extra == 0) {
                // There is nothing to compare: returning without ending the run is the accepted
                // result.
                Capture([&] { LoadBSPImage(file.data(), file.size()); });
            } else {
                std::string out = ExpectExit([&] { LoadBSPImage(file.data(), file.size()); });
                EXPECT_NE(out.find(c.message), std::string::npos) << "lump " << c.lump << ": " << out;
            }
        }
    }
    // Otherwise the full visibility table of the last accepted load could still be counted when
    // the next test starts.
    ClearLevel();
}

// Loading needs the lump to be strictly shorter than the limit: 48 bytes pass with a limit of 49
// but not 48, and 5 light bytes pass with 6 but not 5. ReserveTexData and ReserveLightData, in
// contrast, accept a size equal to the limit.
TEST(LoadBSPImage, HeapLumpLimitsRefuseALumpAsLongAsTheLimit)
{
    const std::vector<uint8_t> file = SmallLevelBytes();  // texture lump 48, light lump 5
    struct Case {
        int miptex, lightdata;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {48, DEFAULT_MAX_MAP_LIGHTDATA, "Exceeded MAX_MAP_MIPTEX"},
        {49, DEFAULT_MAX_MAP_LIGHTDATA, nullptr},
        {DEFAULT_MAX_MAP_MIPTEX, 5, "Exceeded MAX_MAP_LIGHTING"},
        {DEFAULT_MAX_MAP_MIPTEX, 6, nullptr},
        {0, DEFAULT_MAX_MAP_LIGHTDATA, "Exceeded MAX_MAP_MIPTEX"},
    };
    for (const Case& c : cases) {
        // Comes before the limits are set because it resets both of them to the defaults.
        ClearLevel();
        g_max_map_miptex = c.miptex;
        g_max_map_lightdata = c.lightdata;
        if (c.message) {
            std::string out = ExpectExit([&] { LoadBSPImage(file.data(), file.size()); });
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        } else {
            Capture([&] { LoadBSPImage(file.data(), file.size()); });
            EXPECT_EQ(g_texdatasize, 48);
            EXPECT_EQ(g_lightdatasize, 5);
        }
    }
    ClearLevel();
}

TEST(HeapLumps, GrowOnDemandUpToTheLimitAndStopThere)
{
    struct Case {
        const char* what;
        int* limit;
        void (*reserve)(int64_t);
        size_t (*capacity)();
        // A pointer to the global pointer: growing can move the buffer, so its address must be
        // read again after each reserve.
        uint8_t** buffer;
        const char* message;
    };
    const Case cases[] = {
        {"texture", &g_max_map_miptex, ReserveTexData, TexDataCapacity, &g_dtexdata, "Exceeded MAX_MAP_MIPTEX"},
        {"light", &g_max_map_lightdata, ReserveLightData, LightDataCapacity, &g_dlightdata,
         "Exceeded MAX_MAP_LIGHTING"},
    };
    const int limit = 1000003;  // far beyond the first size, and odd
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Order matters: ClearLevel would overwrite the limit, and dtexdata_init has to see the
        // new limit when it makes the fresh buffers.
        ClearLevel();
        *c.limit = limit;
        dtexdata_init();
        // A fresh buffer is small: a level pays for what it holds.
        ASSERT_GT(c.capacity(), 0u);
        EXPECT_LT(c.capacity(), static_cast<size_t>(limit) / 8);
        (*c.buffer)[0] = 0x5A;
        int64_t previous = 1;
        // The sizes rise strictly. The first capacity is expected below 1000003 / 8 = 125000, so
        // one byte more is still under 300000, and the last two sizes test the edge of the limit.
        // The list is built once, so the capacity in it is the one before any growth.
        for (int64_t size : {static_cast<int64_t>(c.capacity()) + 1, int64_t{300000}, int64_t{limit} - 1,
                             int64_t{limit}}) {
            c.reserve(size);
            ASSERT_GE(c.capacity(), static_cast<size_t>(size));
            ASSERT_LE(c.capacity(), static_cast<size_t>(limit));
            // Old contents kept, new bytes zero, the whole size writable.
            EXPECT_EQ((*c.buffer)[0], 0x5A);
            // Checks the last byte of the previous size, where the pass before stored 0x33. In the
            // first pass previous is 1, so this is byte 0 with its 0x5A.
            EXPECT_EQ((*c.buffer)[previous - 1], previous == 1 ? 0x5A : 0x33);
            EXPECT_EQ((*c.buffer)[size - 1], 0);
            (*c.buffer)[size - 1] = 0x33;
            previous = size;
        }
        EXPECT_EQ(c.capacity(), static_cast<size_t>(limit));
        c.reserve(100);  // never shrinks
        EXPECT_EQ(c.capacity(), static_cast<size_t>(limit));

        // One byte more is the limit's assume message; the buffer is kept.
        std::string out = ExpectExit([&] { c.reserve(int64_t{limit} + 1); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(c.capacity(), static_cast<size_t>(limit));
        EXPECT_EQ((*c.buffer)[limit - 1], 0x33);
    }
    // Frees both heap lumps, so the light buffer must be null as well. The ClearLevel at the end
    // finds the null pointers and allocates again, after it has restored the default limits.
    dtexdata_free();
    EXPECT_EQ(g_dtexdata, nullptr);
    EXPECT_EQ(g_dlightdata, nullptr);
    EXPECT_EQ(TexDataCapacity(), 0u);
    ClearLevel();
}

TEST(LoadBSPImage, LimitRaisedAfterStartIsUsed)
{
    ClearLevel();
    g_max_map_miptex = 64;
    dtexdata_init();             // a buffer of at most 64 bytes
    g_max_map_miptex = 1 << 20;  // raised later, as a compile-parameters key does
    std::vector<uint8_t> file = SmallLevelBytes();
    // A texture lump of 100000 bytes: the 48 real ones and padding.
    const int32_t length = 100000;
    // The lump starts at 460, so the file now ends exactly where the longer lump does. The marker
    // at byte 70000 of the lump shows that the distant part is copied too.
    file.resize(460 + length, 0);
    file[460 + 70000] = 0x77;
    SetLump(file, LUMP_TEXTURES, 460, length);
    Capture([&] { LoadBSPImage(file.data(), file.size()); });
    EXPECT_EQ(g_texdatasize, length);
    EXPECT_GE(TexDataCapacity(), static_cast<size_t>(length));
    EXPECT_EQ(g_dtexdata[70000], 0x77);
    // The count comes from the first four bytes of the lump, so the padding adds no textures.
    EXPECT_EQ(GetTextureCount(), 1);

    g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
    dtexdata_init();
    ClearLevel();
}

TEST(LoadBSPImage, EmptyTextureLumpHasNoTextures)
{
    std::vector<uint8_t> file = SmallLevelBytes();
    // A length of 0 is valid and means no textures, while a lump of 1 to 3 bytes would be too
    // short for the count.
    SetLump(file, LUMP_TEXTURES, 460, 0);
    ClearLevel();
    Capture([&] { LoadBSPImage(file.data(), file.size()); });
    EXPECT_EQ(g_texdatasize, 0);
    EXPECT_EQ(GetTextureCount(), 0);
    miptex_t record;
    EXPECT_FALSE(GetTextureRecord(0, record));
    EXPECT_STREQ(GetTextureByNumber(0), "");
}

// The table's layout: the count, then one offset a texture, little-endian
// 32-bit values at any byte of the buffer.
TEST(TextureTable, AccessorsWriteTheLumpLayoutAtAnyByte)
{
    EXPECT_EQ(TextureTableSize(0), 4);
    EXPECT_EQ(TextureTableSize(3), 16);
    // The result is 8589934592, which needs 64-bit arithmetic; a 32-bit product would overflow.
    EXPECT_EQ(TextureTableSize(INT32_MAX), 4 + 4 * static_cast<int64_t>(INT32_MAX));  // no wrap
    std::vector<uint8_t> buffer(1 + TextureTableSize(2), 0xee);
    uint8_t* lump = buffer.data() + 1;  // not 4-byte aligned
    WriteTexCount(lump, 2);
    WriteTexOffset(lump, 0, 0x01020304);
    WriteTexOffset(lump, 1, -1);
    // The leading 0xee is the untouched byte before the lump. After it come the count 2, the first
    // offset with its low byte first, and -1 as four 0xff bytes.
    const std::vector<uint8_t> expect = {0xee, 2, 0, 0, 0, 4, 3, 2, 1, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(buffer, expect);
    EXPECT_EQ(ReadTexCount(lump), 2);
    EXPECT_EQ(ReadTexOffset(lump, 0), 0x01020304);
    EXPECT_EQ(ReadTexOffset(lump, 1), -1);
}

// The checked lookup refuses every offset whose record does not lie whole
// inside the lump, and every number beyond the entries the lump holds.
TEST(TextureTable, HostileOffsetsAreRefusedByTheCheckedLookup)
{
    ClearLevel();
    // 28 bytes of table plus one record of 40 give 68, so a record at offset 28 just fits and one
    // at 29 ends a byte too late.
    const int32_t size = static_cast<int32_t>(TextureTableSize(6) + sizeof(miptex_t));
    ReserveTexData(size);
    memset(g_dtexdata, 0, static_cast<size_t>(size));
    const int32_t last = size - static_cast<int32_t>(sizeof(miptex_t));
    // INT32_MAX would overflow if the record size were added to it in 32 bits. Offset 0 is
    // accepted, since the check asks only that the record lie inside the lump, even if it overlaps
    // the table.
    const int32_t offsets[] = {last, -1, last + 1, INT32_MAX, INT32_MIN, 0};
    for (int i = 0; i < 6; i++)
        WriteTexOffset(g_dtexdata, i, offsets[i]);
    g_texdatasize = size;
    struct Case {
        int miptex;
        int32_t expect;
    };
    const Case cases[] = {{0, last}, {1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, 0}, {6, -1}, {-1, -1}, {INT32_MAX, -1}};
    WriteTexCount(g_dtexdata, 6);
    for (const Case& c : cases)
        EXPECT_EQ(TextureRecordOffset(c.miptex), c.expect) << "texture " << c.miptex;
    // A count larger than the lump: only the entries it holds count.
    WriteTexCount(g_dtexdata, INT32_MAX);
    // 68 - 4 leaves room for 16 entries of 4 bytes, whatever the count claims.
    EXPECT_EQ(GetTextureCount(), (size - 4) / 4);
    WriteTexCount(g_dtexdata, -3);
    EXPECT_EQ(GetTextureCount(), 0);
    EXPECT_EQ(TextureRecordOffset(0), -1);
    g_texdatasize = 0;
    ClearLevel();
}

TEST(GetTextureByNumber, NamesAndMissingTextures)
{
    ClearLevel();
    // The third name is longer than the field, so its first 16 characters fill it without a NUL.
    // GetTextureByNumber then returns 15 of them and ends the string itself.
    TexLump().Add("brick").AddMissing().Add("0123456789abcdefXYZ").Install();
    g_numtexinfo = 5;
    g_texinfo[0].miptex = 0;
    g_texinfo[1].miptex = 1;   // missing texture
    g_texinfo[2].miptex = 2;   // name fills all 16 bytes
    g_texinfo[3].miptex = 3;   // beyond the texture count
    g_texinfo[4].miptex = -1;  // no texture
    struct Case {
        int texinfo;
        const char* name;
    };
    // The argument is a texinfo number, which leads to a texture through miptex. The name is empty
    // if either step fails: -1, 5 and -7 are no texinfos, while 1, 3 and 4 lead to no usable
    // texture.
    const Case cases[] = {{-1, ""}, {0, "brick"}, {1, ""}, {2, "0123456789abcde"}, {3, ""}, {4, ""}, {5, ""}, {-7, ""}};
    for (const Case& c : cases)
        EXPECT_STREQ(GetTextureByNumber(c.texinfo), c.name) << "texinfo " << c.texinfo;
    EXPECT_EQ(GetTextureCount(), 3);
    miptex_t record;
    EXPECT_FALSE(GetTextureRecord(1, record));
    ASSERT_TRUE(GetTextureRecord(0, record));
    EXPECT_STREQ(record.name, "brick");
    EXPECT_EQ(record.width, 4u);
    // Two names can be held at once.
    const char* a = GetTextureByNumber(0);
    const char* b = GetTextureByNumber(2);
    EXPECT_STREQ(a, "brick");
    EXPECT_STREQ(b, "0123456789abcde");
}

TEST(GetTextureByNumber, RecordsAtOddOffsetsAreRead)
{
    // A foreign level may place a record at any byte offset of the lump.
    ClearLevel();
    // Laid out by hand because TexLump places records at multiples of 4. Here 4 bytes of count, 4
    // of offset and 3 of filler put the record at byte 11, and it ends exactly with the lump at
    // 51. Such a record has to be copied out, as reading it through a miptex_t pointer would be
    // misaligned.
    std::vector<uint8_t> lump(4 + 4 + 3 + sizeof(miptex_t), 0);
    int32_t count = 1, ofs = 11;
    memcpy(lump.data(), &count, 4);
    memcpy(lump.data() + 4, &ofs, 4);
    miptex_t mt;
    memset(&mt, 0, sizeof(mt));
    memcpy(mt.name, "odd", 3);
    mt.width = 64;
    mt.height = 32;
    memcpy(lump.data() + ofs, &mt, sizeof(mt));
    ReserveTexData(static_cast<int64_t>(lump.size()));
    memcpy(g_dtexdata, lump.data(), lump.size());
    g_texdatasize = static_cast<int>(lump.size());
    g_numtexinfo = 1;
    g_texinfo[0].miptex = 0;
    EXPECT_STREQ(GetTextureByNumber(0), "odd");
    miptex_t record;
    ASSERT_TRUE(GetTextureRecord(0, record));
    EXPECT_EQ(record.width, 64u);
    EXPECT_EQ(record.height, 32u);
}
