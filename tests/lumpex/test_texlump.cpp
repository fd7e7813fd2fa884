// Texture lump export to a texture archive and list, and import back:
// exact archive and list bytes, round trips, and refused archives and lists.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "lumpex_fixture.h"

using namespace lumpextest;
using kztest::ReadBytes;
using kztest::ReadText;
using kztest::TempDir;
using kztest::WriteBytes;
using kztest::WriteText;

namespace {

// The four bytes are copied out because the offset need not be a multiple of four, and they are
// read in the byte order of the host. Nothing checks the range: at + 4 must not pass the end of b.
int32_t Int(const std::vector<uint8_t>& b, size_t at)
{
    int32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// Directory entries are 32 bytes and follow each other without gaps, so entry i is found at the
// directory offset plus 32 * i. The caller must make sure that all 32 bytes exist.
lumpinfo_t Entry(const std::vector<uint8_t>& b, size_t at)
{
    lumpinfo_t e;
    memcpy(&e, b.data() + at, sizeof e);
    return e;
}

// a with pixels, b header only, then a missing texture.
TexLump ThreeTextures()
{
    // The lump takes 196 bytes: 16 for the count and three offsets, 140 for a (a 40-byte header
    // and 100 more) and 40 for b. Expected positions and limits in the tests below are worked out
    // from these sizes, so a change here moves them too.
    return TexLump().Add("a", 16, 16, 100).Add("b", 8, 4, 0).AddMissing();
}

// The order of the members matters: base needs dir, and the two paths need base, so they must be
// declared in this order.
struct Files {
    TempDir dir;
    std::string base = dir.file("m");
    std::string wad = base + ".wad";
    std::string tex = base + ".tex";
    // Export and import take only a mode flag and find their files through the global g_Mapname.
    // An object of this type must therefore exist before either is called, and the newest one
    // decides the paths.
    Files() { strcpy(g_Mapname, base.c_str()); }
};

// Builds an archive: the given records from offset 12, then the directory.
std::vector<uint8_t> Archive(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& lumps)
{
    // Twelve bytes are held back for the header, which can be filled in only after the records,
    // when the entry count and directory offset are known.
    std::vector<uint8_t> out(12);
    std::vector<lumpinfo_t> dir;
    for (const auto& l : lumps) {
        lumpinfo_t e;
        memset(&e, 0, sizeof e);
        // Taken before the record is appended, so it is the record's first byte: 12 for the first
        // one, 60 for a second one after a 48-byte record.
        e.filepos = static_cast<int32_t>(out.size());
        e.disksize = e.size = static_cast<int32_t>(l.second.size());
        e.type = WAD_TYPE_MIPTEX;
        // A name of 16 or more characters fills the field and leaves no NUL; a shorter one is
        // padded by the zeros set above.
        memcpy(e.name, l.first.data(), std::min(l.first.size(), sizeof e.name));
        dir.push_back(e);
        out.insert(out.end(), l.second.begin(), l.second.end());
    }
    // The size is read before the directory is appended, so it is where the directory starts. With
    // no lumps that is 12, right after the header.
    const int32_t n = static_cast<int32_t>(dir.size()), ofs = static_cast<int32_t>(out.size());
    memcpy(out.data(), "WAD3", 4);
    memcpy(out.data() + 4, &n, 4);
    memcpy(out.data() + 8, &ofs, 4);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(dir.data());
    out.insert(out.end(), d, d + dir.size() * sizeof(lumpinfo_t));
    return out;
}

// One record of a lump, as the builder makes it.
std::vector<uint8_t> Record(const std::string& name, uint32_t w, uint32_t h, int pixels)
{
    std::vector<uint8_t> lump = TexLump().Add(name, w, h, pixels).Bytes();
    // A lump with one texture starts with a 4-byte count and one 4-byte offset, so its record
    // begins at byte 8.
    return std::vector<uint8_t>(lump.begin() + 8, lump.end());
}

}  // namespace

TEST(TextureExport, PlainArchiveKeepsEveryRecordInPlace)
{
    Files f;
    ClearLevel();
    ThreeTextures().Install();
    const std::vector<uint8_t> lump = TexLumpBytes();  // 16 + 140 + 40 bytes
    ASSERT_EQ(lump.size(), 196u);
    Capture([] { ExportTextures(false); });
    const std::vector<uint8_t> w = ReadBytes(f.wad);
    // This has to be an ASSERT: the reads below go up to byte 288 and would pass the end of a
    // shorter file.
    ASSERT_EQ(w.size(), 12u + 180u + 3 * 32u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "WAD3");
    EXPECT_EQ(Int(w, 4), 3);
    EXPECT_EQ(Int(w, 8), 12 + 180);
    // The records keep their order and spacing, so a lump offset only swaps the 16-byte table for
    // the 12-byte header: a moves from 16 to 12, b from 156 to 152.
    EXPECT_TRUE(std::equal(lump.begin() + 16, lump.end(), w.begin() + 12));
    const lumpinfo_t a = Entry(w, 192), b = Entry(w, 224), m = Entry(w, 256);
    EXPECT_EQ(a.filepos, 12);
    EXPECT_EQ(a.disksize, 140);
    EXPECT_EQ(a.size, 140);
    EXPECT_EQ(a.type, WAD_TYPE_MIPTEX);
    EXPECT_STREQ(a.name, "a");
    EXPECT_EQ(b.filepos, 152);
    EXPECT_EQ(b.disksize, 40);
    EXPECT_EQ(b.type, WAD_TYPE_HEADER);
    EXPECT_STREQ(b.name, "b");
    // The offset -1 of a missing texture gets the same shift and becomes -5. Undoing it gives -5 -
    // 12 + 16 = -1 again, so a plain import needs no other mark.
    EXPECT_EQ(m.filepos, -1 - 16 + 12);
    EXPECT_EQ(m.disksize, 0);
    EXPECT_EQ(m.size, 0);
    EXPECT_EQ(m.type, WAD_TYPE_HEADER);
    // The name has 15 characters, which leaves the last byte of the field for the NUL that this
    // comparison needs.
    EXPECT_STREQ(m.name, "\rTEXTUREMISSING");
    EXPECT_FALSE(kztest::FileExists(f.tex));
}

TEST(TextureExport, FailedExportKeepsTheOldArchive)
{
    // Files may grow to 100 bytes only (a full disk): neither export can
    // write its archive, and the archive of an earlier export stays whole.
    for (bool parse : {false, true}) {
        SCOPED_TRACE(parse ? "with the list" : "plain");
        Files f;
        ClearLevel();
        ThreeTextures().Install();
        WriteText(f.wad, "earlier archive");
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        // Only the soft limit is lowered, so the process may raise it again afterwards. The
        // archives would take 288 bytes plain and 184 with the list, so both run into it.
        small.rlim_cur = 100;
        // By default this signal ends the process when a file grows past the limit. Ignored, it
        // lets the write return an error that the export can report.
        auto oldhandler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string out = ExpectExit([&] { ExportTextures(parse); });
        // Limit and handler go back before the checks, so a failed check can't leave them in place
        // for later tests.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldhandler);
        EXPECT_NE(out.find("File write failure"), std::string::npos) << out;
        EXPECT_EQ(ReadText(f.wad), "earlier archive");
        // The old archive is the only file left: no partly written file and no texture list stay
        // behind.
        EXPECT_EQ(kztest::FolderNames(f.dir.path()), std::vector<std::string>{"m.wad"});
    }
}

TEST(TextureExport, RecordSizesFollowTheNextHigherOffset)
{
    // Records stored out of order: each ends where the next higher one starts.
    Files f;
    ClearLevel();
    // The table takes 12 bytes, x lies at 12 to 62 and y at 62 to 122.
    std::vector<uint8_t> lump = TexLump().Add("x", 4, 4, 10).Add("y", 4, 4, 20).Bytes();
    // Swap the two offsets.
    int32_t o0 = Int(lump, 4), o1 = Int(lump, 8);
    // Texture 0 now points at y and texture 1 at x, while the records stay where they are.
    memcpy(lump.data() + 4, &o1, 4);
    memcpy(lump.data() + 8, &o0, 4);
    // The edited bytes are copied in by hand, since Install() would put in the builder's own
    // offsets. Space must be reserved before the copy.
    ReserveTexData(static_cast<int64_t>(lump.size()));
    memcpy(g_dtexdata, lump.data(), lump.size());
    g_texdatasize = static_cast<int>(lump.size());
    Capture([] { ExportTextures(false); });
    const std::vector<uint8_t> w = ReadBytes(f.wad);
    const int32_t dir = Int(w, 8);
    // The directory follows the offset table, so y comes first. It runs from 62 to the lump end at
    // 122, which gives 60; x runs from 12 to 62, which gives 50.
    EXPECT_EQ(Entry(w, dir).disksize, 60);       // y, the last record
    EXPECT_EQ(Entry(w, dir + 32).disksize, 50);  // x, up to y
}

TEST(TextureExport, PlainRoundTripGivesTheSameLump)
{
    // A count of zero still makes a 4-byte lump, while the empty lump has no bytes at all. The
    // round trip must keep the two apart.
    struct Case {
        const char* name;
        TexLump lump;
        bool empty;
    } cases[] = {
        {"three textures", ThreeTextures(), false},
        {"only missing", TexLump().AddMissing().AddMissing(), false},
        {"count zero", TexLump(), false},
        {"empty lump", TexLump(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files f;
        ClearLevel();
        c.lump.Install();
        if (c.empty)
            g_texdatasize = 0;
        const std::vector<uint8_t> before = TexLumpBytes();
        Capture([] { ExportTextures(false); });
        ReserveTexData(4096);
    // Filler bytes and a false size replace the lump, so a byte or size that the import fails to
    // set shows up in the comparison.
    memset(g_dtexdata, 0xEE, 4096);
        g_texdatasize = 1234;
        Capture([] { ImportTextures(false); });
        EXPECT_EQ(TexLumpBytes(), before);
    }
}

TEST(TextureExport, ListModeWritesPixelTexturesAndTheList)
{
    Files f;
    ClearLevel();
    ThreeTextures().Install();
    const std::vector<uint8_t> lump = TexLumpBytes();
    const std::string log = Capture([] { ExportTextures(true); });
    EXPECT_NE(log.find("\nWriting " + f.wad + ".\n"), std::string::npos);
    EXPECT_NE(log.find("\nWriting " + f.tex + ".\n"), std::string::npos);
    // The number in brackets is the length of the name, and -1 stands for a missing texture, which
    // has no name or size.
    EXPECT_EQ(ReadText(f.tex), "3\r\n[1]a 16 16\r\n[1]b 8 4\r\n[-1]\r\n");
    const std::vector<uint8_t> w = ReadBytes(f.wad);
    // Only a has pixels, so only its 140-byte record and one directory entry are stored; b lives
    // in the list alone.
    ASSERT_EQ(w.size(), 12u + 140u + 32u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "WAD3");
    EXPECT_EQ(Int(w, 4), 1);
    EXPECT_EQ(Int(w, 8), 152);
    EXPECT_TRUE(std::equal(lump.begin() + 16, lump.begin() + 156, w.begin() + 12));
    const lumpinfo_t a = Entry(w, 152);
    EXPECT_EQ(a.filepos, 12);
    EXPECT_EQ(a.disksize, 140);
    EXPECT_EQ(a.size, 140);
    EXPECT_EQ(a.type, WAD_TYPE_MIPTEX);
    EXPECT_EQ(a.compression, 0);
    EXPECT_STREQ(a.name, "a");

    // Importing them rebuilds the same lump; the list is not changed.
    ReserveTexData(4096);
    memset(g_dtexdata, 0xEE, 4096);
    Capture([] { ImportTextures(true); });
    // The record of a comes from the archive, the header of b is made from its 8 by 4 in the list,
    // and [-1] gives offset -1.
    EXPECT_EQ(TexLumpBytes(), lump);
    EXPECT_EQ(ReadText(f.tex), "3\r\n[1]a 16 16\r\n[1]b 8 4\r\n[-1]\r\n");
}

TEST(TextureImport, ListFindsNamesWithoutCaseAndWritesHeadersForOthers)
{
    Files f;
    ClearLevel();
    const std::vector<uint8_t> rec = Record("Brick", 16, 16, 50);
    // Two entries match "brick". The one in capitals must win because it comes first, although the
    // later one has the exact case.
    WriteBytes(f.wad, Archive({{"OTHER", Record("OTHER", 4, 4, 8)}, {"BRICK", rec}, {"brick", Record("x", 1, 1, 1)}}));
    // White space between entries is skipped; names are read byte for byte.
    WriteText(f.tex, "4\r\n[5]brick 99 99\n\n[3]sky 64 32 [-1]   [-7] ");
    Capture([] { ImportTextures(true); });
    const std::vector<uint8_t> lump = TexLumpBytes();
    // The table takes 4 + 4 * 4 = 20 bytes, the brick record 90 and the bare header of sky 40, 150
    // in all. The two missing textures add nothing but their offsets.
    ASSERT_EQ(lump.size(), 20u + rec.size() + 40u);
    EXPECT_EQ(Int(lump, 0), 4);
    EXPECT_EQ(Int(lump, 4), 20);
    // The archive's record also wins over the list's size: it says 16 by 16 and the 99 by 99 is
    // not used.
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), lump.begin() + 20));  // the first match, whole
    const int32_t skyAt = Int(lump, 8);
    EXPECT_EQ(skyAt, static_cast<int32_t>(20 + rec.size()));
    miptex_t sky;
    // sky starts at byte 110, which is not aligned for its 32-bit fields, so it is copied out
    // before they are read.
    memcpy(&sky, lump.data() + skyAt, sizeof sky);
    EXPECT_EQ(std::string(sky.name, sizeof sky.name), std::string("sky") + std::string(13, '\0'));
    EXPECT_EQ(sky.width, 64u);
    EXPECT_EQ(sky.height, 32u);
    for (uint32_t o : sky.offsets)
        EXPECT_EQ(o, 0u);
    EXPECT_EQ(Int(lump, 12), -1);
    EXPECT_EQ(Int(lump, 16), -1);
}

TEST(TextureImport, RefusedListsAndArchives)
{
    const std::vector<uint8_t> good = Archive({{"A", Record("A", 4, 4, 8)}});
    // Each call damages a fresh copy of the good archive. Offset 4 holds the entry count and
    // offset 8 the directory offset.
    auto withInt = [&](size_t at, int32_t v) {
        std::vector<uint8_t> b = good;
        memcpy(b.data() + at, &v, 4);
        return b;
    };
    // The one record takes 40 + 8 bytes, so its directory entry starts at 60: position at dir,
    // disk size at dir + 4, memory size at dir + 8.
    const size_t dir = 12 + 48;
    // A second entry, B, that no list names, with its disk and memory sizes.
    auto twoEntries = [&](int32_t disksize, int32_t size) {
        // The list names only A, so a refusal must come from checking entries that the import
        // would not use.
        std::vector<uint8_t> b = Archive({{"A", Record("A", 4, 4, 8)}, {"B", Record("B", 4, 4, 8)}});
        int32_t count = 0, ofs = 0;
        memcpy(&count, b.data() + 4, 4);
        memcpy(&ofs, b.data() + 8, 4);
        memcpy(b.data() + ofs + 32 + 4, &disksize, 4);
        memcpy(b.data() + ofs + 32 + 8, &size, 4);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> wad;
        std::string tex;  // empty: plain import
        std::string message;
    } cases[] = {
        {"name of 16 characters", good, "1\r\n[16]ABCDEFGHIJKLMNOP 8 8\r\n", "Error: Texture name is too long"},
        {"no count", good, "x", "Error: File read failure"},
        {"empty list", good, "", "Error: File read failure"},
        {"fewer entries than counted", good, "2\r\n[1]A 4 4\r\n", "Error: File read failure"},
        {"no brackets", good, "1\r\n1A 4 4\r\n", "Error: File read failure"},
        {"name cut short", good, "1\r\n[5]AB", "Error: File read failure"},
        {"no size", good, "1\r\n[1]A\r\n", "Error: File read failure"},
        {"count past the texture limit", good, "999999999\r\n", "Exceeded MAX_MAP_MIPTEX"},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 8), "1\r\n[1]A 4 4\r\n",
         "Error: Texture archive"},
        {"negative entry count", withInt(4, -1), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"entry count 2^31-1", withInt(4, 0x7fffffff), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"directory past the end", withInt(8, 1000), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"negative directory offset", withInt(8, -4), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"record past the end", withInt(dir + 4, 1000), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"record size 2^31", withInt(dir + 4, INT32_MIN), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"record before the file", withInt(dir, -8), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"record shorter than a header", withInt(dir + 4, 20), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"truncated entry", std::vector<uint8_t>(good.begin(), good.end() - 5), "1\r\n[1]A 4 4\r\n",
         "Error: Texture archive"},
        {"unused entry past the end", twoEntries(1000, 0), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"unused entry of negative size", twoEntries(-8, 0), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        {"negative memory size", withInt(dir + 8, -1), "1\r\n[1]A 4 4\r\n", "Error: Texture archive"},
        // Plain imports.
        {"plain: header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 8), "", "Error: Texture archive"},
        {"plain: negative entry count", withInt(4, -1), "", "Error: Texture archive"},
        {"plain: entry count 2^31-1", withInt(4, 0x7fffffff), "", "Error: Texture archive"},
        {"plain: directory past the end", withInt(8, 1000), "", "Error: Texture archive"},
        {"plain: directory before the records", withInt(8, 4), "", "Error: Texture archive"},
        {"plain: truncated entry", std::vector<uint8_t>(good.begin(), good.end() - 5), "", "Error: Texture archive"},
        {"plain: record outside the lump", withInt(dir, 100), "", "Error: Texture archive"},
        {"plain: record reaching past the lump", withInt(dir, 40), "", "Error: Texture archive"},
        {"plain: record far before the lump", withInt(dir, INT32_MIN), "", "Error: Texture archive"},
        {"plain: entry size past the end", withInt(dir + 4, 1000), "", "Error: Texture archive"},
        {"plain: negative entry size", withInt(dir + 4, -1), "", "Error: Texture archive"},
        {"plain: negative memory size", withInt(dir + 8, -1), "", "Error: Texture archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files f;
        ClearLevel();
        ThreeTextures().Install();
        WriteBytes(f.wad, c.wad);
        // The empty list case has to write its empty file, or the import would fail on opening the
        // list instead of reading it.
        if (!c.tex.empty() || std::string(c.name).find("plain") != 0)
            WriteText(f.tex, c.tex);
        // The start of the case name picks the mode. An empty tex can't do that, because the empty
        // list case has one too.
        const bool list = std::string(c.name).find("plain") != 0;
        const std::string out = ExpectExit([&] { ImportTextures(list); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST(TextureImport, LumpLimit)
{
    // Assume message 37 when the lump reaches the texture limit, in both
    // modes, before anything lands past it.
    Files f;
    ClearLevel();
    ThreeTextures().Install();
    Capture([] { ExportTextures(false); });
    g_max_map_miptex = 196;  // the exact lump size is not below the limit
    std::string out = ExpectExit([] { ImportTextures(false); });
    EXPECT_NE(out.find("Exceeded MAX_MAP_MIPTEX"), std::string::npos) << out;
    g_max_map_miptex = 197;
    // One byte above the lump size is enough. This import also leaves the full lump in place for
    // the export that follows.
    Capture([] { ImportTextures(false); });
    EXPECT_EQ(g_texdatasize, 196);

    // This replaces the plain archive with the one for list mode, which holds only a, and adds the
    // list.
    Capture([] { ExportTextures(true); });
    g_max_map_miptex = 196;
    out = ExpectExit([] { ImportTextures(true); });
    EXPECT_NE(out.find("Exceeded MAX_MAP_MIPTEX"), std::string::npos) << out;
    g_max_map_miptex = 197;
    Capture([] { ImportTextures(true); });
    EXPECT_EQ(g_texdatasize, 196);
}

TEST(TextureImport, MissingFilesAreNamed)
{
    Files f;
    ClearLevel();
    std::string out = ExpectExit([] { ImportTextures(false); });
    EXPECT_NE(out.find("Error: Error opening " + f.wad), std::string::npos) << out;
    // An archive without entries is enough here. With it in place the list is the only file that
    // can't be opened, so the message must name that one.
    WriteBytes(f.wad, Archive({}));
    out = ExpectExit([] { ImportTextures(true); });
    EXPECT_NE(out.find("Error: Error opening " + f.tex), std::string::npos) << out;
}
