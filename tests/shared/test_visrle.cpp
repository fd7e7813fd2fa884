/*
 * Exercises the run-length coding of visibility rows in both directions, CompressVis on plain byte
 * rows and DecompressVis on a coded row in the global visibility lump. SetVisLump fills that lump
 * and fixes the row length through the first model's leaf count, so a decoding case calls it
 * before it decodes. Cases that must overflow run inside ExpectExit, and the captured output has
 * to name the function that stopped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bsp_fixture.h"
#include "bspfile.h"
#include "visrle.h"

using namespace bsptest;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes Compress(const Bytes& row, unsigned int room = 4096)
{
    // One byte more than CompressVis is told about. It stays 0xCC unless the coder writes beyond
    // its room.
    Bytes out(room + 1, 0xCC);
    int n = CompressVis(row.data(), static_cast<unsigned int>(row.size()), out.data(), room);
    EXPECT_EQ(out[room], 0xCC) << "wrote past the room it was given";
    out.resize(static_cast<size_t>(n));
    return out;
}

// Puts `coded` at the start of the visibility lump and sets the world's
// leaf count so that rows are `rowbytes` long.
void SetVisLump(const Bytes& coded, int rowbytes)
{
    ClearLevel();
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!coded.empty())
        memcpy(g_dvisdata, coded.data(), coded.size());
    g_visdatasize = static_cast<int>(coded.size());
    g_nummodels = 1;
    // A row holds one bit per leaf, so 10 bytes stand for 80 leaves.
    g_dmodels[0].visleafs = rowbytes * 8;
}

Bytes Decompress(unsigned int room)
{
    Bytes out(room + 1, 0xCC);
    DecompressVis(g_dvisdata, out.data(), room);
    EXPECT_EQ(out[room], 0xCC) << "wrote past the room it was given";
    // Bytes the decoder left alone stay 0xCC in the result, so a caller can tell an untouched byte
    // from a decoded zero.
    out.resize(room);
    return out;
}

}  // namespace

TEST(CompressVis, CodesRunsOfZeroBytes)
{
    struct Case {
        const char* what;
        Bytes row;
        Bytes coded;
    };
    Bytes zeros300(300, 0);
    Bytes zeros255(255, 0);
    Bytes zeros256(256, 0);
    // A zero is coded as 0 followed by the run length. The length has to fit one byte, so longer
    // runs are split: 300 = 255 + 45 gives 0, 0xFF, 0, 0x2D.
    const Case cases[] = {
        {"empty row", {}, {}},
        {"leading zeros", {0, 0, 0, 5}, {0, 3, 5}},
        {"no zeros", {1, 2, 0xFF, 7}, {1, 2, 0xFF, 7}},
        {"single zero at the end", {9, 0}, {9, 0, 1}},
        {"runs between bytes", {0, 4, 0, 0, 8, 0}, {0, 1, 4, 0, 2, 8, 0, 1}},
        {"255 zeros", zeros255, {0, 255}},
        {"256 zeros", zeros256, {0, 255, 0, 1}},
        {"300 zeros", zeros300, {0, 0xFF, 0, 0x2D}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Compress(c.row), c.coded) << c.what;
}

TEST(CompressVis, OutputRoomIsNeverExceeded)
{
    KzThrowOnExit();
    struct Case {
        Bytes row;
        unsigned int room;  // too small; room + 1 is enough
    };
    // A zero run's count byte is written only with one byte of room left
    // after it.
    const Case cases[] = {
        {{1, 2, 3}, 2},
        {{1, 0, 0}, 3},   // codes to 3 bytes but needs 4 of room
        {{0, 0}, 2},
        {{9, 0}, 3},
        {{5}, 0},
    };
    for (const Case& c : cases) {
        std::string out = ExpectExit([&] { Compress(c.row, c.room); });
        EXPECT_NE(out.find("CompressVis Overflow"), std::string::npos) << out;
        // One more byte must be enough, which pins the exact limit: {1, 0, 0} codes to 1, 0, 2 and
        // is refused with 3 bytes of room but accepted with 4.
        Capture([&] { Compress(c.row, c.room + 1); });
    }
}

TEST(DecompressVis, StopsAfterTheRowLength)
{
    struct Case {
        const char* what;
        Bytes coded;
        int rowbytes;
        Bytes expected;
    };
    // In the third case the pair 0, 0 adds nothing, 7 is copied and 0, 2 adds two zeros, which
    // completes the row of 3.
    const Case cases[] = {
        {"long run cut at the row end", {0, 0xFF}, 10, Bytes(10, 0)},
        {"coded bytes left over", {1, 2, 3, 4, 5}, 3, {1, 2, 3}},
        {"count byte 0 writes nothing", {0, 0, 7, 0, 2}, 3, {7, 0, 0}},
        {"mixed", {0, 2, 9, 0, 1, 4}, 5, {0, 0, 9, 0, 4}},
    };
    for (const Case& c : cases) {
        SetVisLump(c.coded, c.rowbytes);
        // The decoder is told of three bytes more than the row needs, so the row length, not the
        // room, has to end the decoding.
        Bytes room(static_cast<size_t>(c.rowbytes) + 3, 0xCC);
        DecompressVis(g_dvisdata, room.data(), static_cast<unsigned int>(room.size()));
        Bytes got(room.begin(), room.begin() + c.rowbytes);
        EXPECT_EQ(got, c.expected) << c.what;
        for (size_t i = static_cast<size_t>(c.rowbytes); i < room.size(); i++)
            EXPECT_EQ(room[i], 0xCC) << c.what << ": wrote beyond the row";
    }
}

TEST(DecompressVis, RowLengthFollowsVisleafs)
{
    // 9 leaves need 2 bytes per row, 8 need 1, none need nothing.
    SetVisLump({3, 4, 5}, 0);
    // Only the leaf count changes between the calls. The lump keeps its three bytes, so the
    // differing results come from the row length alone.
    g_dmodels[0].visleafs = 9;
    EXPECT_EQ(Decompress(2), (Bytes{3, 4}));
    g_dmodels[0].visleafs = 8;
    EXPECT_EQ(Decompress(1), (Bytes{3}));
    g_dmodels[0].visleafs = 0;
    EXPECT_EQ(Decompress(2), (Bytes{0xCC, 0xCC}));
}

TEST(DecompressVis, RoundTripOfRows)
{
    // Rows with runs of all lengths around the 255 limit.
    for (int len : {1, 7, 254, 255, 256, 600}) {
        // Pattern 0 is all zeros, pattern 1 has a nonzero byte at 3, 100, 197 and so on, and
        // pattern 2 only in the last place.
        for (int pattern = 0; pattern < 3; pattern++) {
            Bytes row(static_cast<size_t>(len), 0);
            // The | 1 keeps a chosen byte nonzero: with length 1 and pattern 2, index 0 would
            // otherwise store another zero.
            for (int i = 0; i < len; i++)
                if ((pattern == 1 && i % 97 == 3) || (pattern == 2 && i == len - 1))
                    row[static_cast<size_t>(i)] = static_cast<uint8_t>(i | 1);
            Bytes coded = Compress(row);
            SetVisLump(coded, len);
            EXPECT_EQ(Decompress(static_cast<unsigned int>(len)), row) << "length " << len << " pattern " << pattern;
        }
    }
}

TEST(DecompressVis, RowsOutsideTheLumpOrRoomAreRefused)
{
    struct Case {
        const char* what;
        Bytes coded;
        int lumpsize;  // bytes of the coded row inside the lump
        int rowbytes;
        unsigned int room;
    };
    const Case cases[] = {
        {"row runs past the lump end", {1, 2, 3}, 2, 3, 3},
        {"count byte beyond the lump", {1, 0, 4}, 2, 5, 5},
        {"room too small for bytes", {1, 2, 3}, 3, 3, 2},
        {"room too small for a run", {0, 3}, 2, 3, 2},
        {"empty lump", {}, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SetVisLump(c.coded, c.rowbytes);
        // Replaces the size SetVisLump derived from the whole row. In the second case the count 4
        // is still in memory after the zero, but outside the two-byte lump, so it must not be
        // used.
        g_visdatasize = c.lumpsize;
        std::string out = ExpectExit([&] { Decompress(c.room); });
        EXPECT_NE(out.find("DecompressVis Overflow"), std::string::npos) << c.what << ": " << out;
    }
    // A row that starts outside the lump.
    SetVisLump({1, 1}, 1);
    Bytes room(4);
    // The lump is two bytes long, so offset 2 is the first position past its end.
    std::string out = ExpectExit([&] { DecompressVis(g_dvisdata + 2, room.data(), 4); });
    EXPECT_NE(out.find("DecompressVis Overflow"), std::string::npos) << out;
}
