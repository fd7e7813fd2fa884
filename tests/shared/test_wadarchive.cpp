/*
 * Checks the WAD reading functions on small archives built in memory and on hand-made headers and
 * entries. Reading goes in steps: the header is loaded, its identification and directory range are
 * judged against the file length, the directory is read, and an entry's byte range is tested last.
 * The range checks take the length as a plain number, so their edge cases need no file. Cut or
 * miscounted archives show what the steps report when data runs short.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wadarchive.h"
#include "wadgen.h"

namespace {

// An in-memory file over bytes (kept alive by the caller).
FILE* OpenBytes(std::vector<uint8_t>& bytes)
{
    // The stream works on the vector's own storage, so the vector must not be resized before
    // fclose.
    FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    // A fatal ASSERT cannot be used here because it returns without a value, and this function has
    // to return the stream.
    EXPECT_NE(f, nullptr);
    return f;
}

void PutInt(std::vector<uint8_t>& bytes, size_t at, int32_t v)
{
    // Copies the value in the host's byte order to an offset that need not be aligned. The caller
    // must keep at + 4 within the vector.
    memcpy(bytes.data() + at, &v, 4);
}

TEST(WadArchiveTest, ReadsHeaderAndDirectoryOfAnArchive)
{
    std::vector<uint8_t> bytes =
        wadgen::WadBytes({wadgen::MakeChecker("STONE", 16, 16, 1), wadgen::MakeChecker("BRICK", 32, 16, 2)});
    FILE* f = OpenBytes(bytes);
    wadheader_t header;
    ASSERT_TRUE(ReadWadHeader(f, header));
    EXPECT_TRUE(WadIdentificationKnown(header));
    EXPECT_EQ(header.numlumps, 2);
    EXPECT_EQ(CheckWadDirectory(header, (int64_t)bytes.size()), wad_directory_ok);
    std::vector<lumpinfo_t> directory;
    ASSERT_EQ(ReadWadDirectory(f, header, directory), 2);
    ASSERT_EQ(directory.size(), 2u);
    EXPECT_STREQ(directory[0].name, "STONE");
    EXPECT_STREQ(directory[1].name, "BRICK");
    for (const lumpinfo_t& e : directory) {
        EXPECT_EQ(e.type, WAD_TYPE_MIPTEX);
        EXPECT_TRUE(WadEntryInFile(e, (int64_t)bytes.size()));
        // A file one byte shorter than the entry's end must be refused. The cast makes the sum
        // 64-bit.
        EXPECT_FALSE(WadEntryInFile(e, (int64_t)e.filepos + e.disksize - 1));
    }
    fclose(f);
}

TEST(WadArchiveTest, HeaderChecks)
{
    struct Case {
        const char* name;
        const char identification[5];
        int32_t numlumps;
        int32_t infotableofs;
        int64_t length;
        bool known;
        wad_directory_check_e check;
    };
    // A directory of one entry at offset 12 exactly fills 44 bytes, so an entry takes 32 and
    // offset 13 is already outside. The identification does not affect the directory check, and an
    // offset past the end is refused even with no entries. In the last case 0x08000000 * 32 is
    // 2^32, which would wrap to 0 in 32 bits and look like an empty directory.
    const Case cases[] = {
        {"WAD2 accepted", "WAD2", 1, 12, 44, true, wad_directory_ok},
        {"empty directory at the end", "WAD3", 0, 12, 12, true, wad_directory_ok},
        {"other identification", "WAD4", 1, 12, 44, false, wad_directory_ok},
        {"lower case identification", "wad3", 1, 12, 44, false, wad_directory_ok},
        {"negative count", "WAD3", -1, 12, 44, true, wad_directory_negative_count},
        {"negative offset", "WAD3", 1, -12, 44, true, wad_directory_outside},
        {"directory one byte beyond the end", "WAD3", 1, 13, 44, true, wad_directory_outside},
        {"offset beyond the end", "WAD3", 0, 45, 44, true, wad_directory_outside},
        // Would wrap around in 32-bit arithmetic.
        {"huge count", "WAD3", INT32_MAX, 12, 44, true, wad_directory_outside},
        {"huge offset and count", "WAD3", 0x08000000, INT32_MAX, 44, true, wad_directory_outside},
    };
    for (const Case& c : cases) {
        wadheader_t h;
        // Copies the four letters without the terminating zero of the string.
        memcpy(h.identification, c.identification, 4);
        h.numlumps = c.numlumps;
        h.infotableofs = c.infotableofs;
        EXPECT_EQ(WadIdentificationKnown(h), c.known) << c.name;
        EXPECT_EQ(CheckWadDirectory(h, c.length), c.check) << c.name;
    }
}

// Every cut of a valid archive either fails a check or, when the header
// claims less than the file holds, reads the whole directory.
TEST(WadArchiveTest, TruncatedArchivesNeverReadPastTheirEnd)
{
    const std::vector<uint8_t> whole = wadgen::WadBytes({wadgen::MakeChecker("STONE", 16, 16, 1)});
    for (size_t cut = 0; cut < whole.size(); cut++) {
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + (long)cut);
        bytes.push_back(0);  // fmemopen needs a buffer; the extra byte is not part of the file
        // A cut of 0 opens one byte instead, as a zero-sized buffer may be refused. That is still
        // too short for a header.
        FILE* f = fmemopen(bytes.data(), cut ? cut : 1, "rb");
        ASSERT_NE(f, nullptr);
        wadheader_t header;
        // Below the header size the read itself must fail. From there on the header is complete,
        // but the directory it describes ends beyond each cut, so the range check has to catch it.
        if (cut < sizeof header) {
            EXPECT_FALSE(ReadWadHeader(f, header)) << cut;
        } else {
            ASSERT_TRUE(ReadWadHeader(f, header)) << cut;
            EXPECT_EQ(CheckWadDirectory(header, (int64_t)cut), wad_directory_outside) << cut;
        }
        fclose(f);
    }
}

// A directory read that fails part-way says how many entries it got.
TEST(WadArchiveTest, ShortDirectoryReadReportsTheEntriesRead)
{
    std::vector<uint8_t> bytes =
        wadgen::WadBytes({wadgen::MakeChecker("STONE", 16, 16, 1), wadgen::MakeChecker("BRICK", 16, 16, 2)});
    // Offset 4 is the entry count, right after the four identification letters.
    PutInt(bytes, 4, 3);  // one entry more than the file holds
    FILE* f = OpenBytes(bytes);
    wadheader_t header;
    ASSERT_TRUE(ReadWadHeader(f, header));
    EXPECT_EQ(CheckWadDirectory(header, (int64_t)bytes.size()), wad_directory_outside);
    std::vector<lumpinfo_t> directory;
    // The directory is read here although the check above refused it. The vector must end up with
    // the two entries obtained, not the three the header claims.
    EXPECT_EQ(ReadWadDirectory(f, header, directory), 2);
    EXPECT_EQ(directory.size(), 2u);
    fclose(f);
}

TEST(WadArchiveTest, EntryBounds)
{
    struct Case {
        int32_t filepos, disksize;
        bool inside;
    };
    // The file length is 112, so 12 + 100 just fits and 12 + 101 does not. An empty entry may
    // start at 112 but not at 113. Two INT32_MAX values would add up to -2 in wrapping 32-bit
    // arithmetic and seem to be inside.
    const Case cases[] = {
        {12, 100, true},  {0, 112, true},          {12, 101, false},
        {-1, 10, false},  {12, -1, false},         {INT32_MAX, INT32_MAX, false},
        {112, 0, true},   {113, 0, false},
    };
    for (const Case& c : cases) {
        lumpinfo_t e;
        // Gives the fields the case does not set a fixed value of zero.
        memset(&e, 0, sizeof e);
        e.filepos = c.filepos;
        e.disksize = c.disksize;
        EXPECT_EQ(WadEntryInFile(e, 112), c.inside) << c.filepos << " " << c.disksize;
    }
}

}  // namespace
