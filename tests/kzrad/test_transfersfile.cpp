// The transfers file: a round trip, and a table of damaged files, each of
// which is refused, deleted and leaves nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "radtest.h"
#include "testutil.h"

namespace {

using kztest::TempDir;

// Four patches, 32-bit scalar values:
//   patch 0 sees 1, 2       (one run)     file bytes  8..27
//   patch 1 sees 0, 2, 3    (two runs)    file bytes 28..55
//   patch 2 sees nothing                  file bytes 56..63
//   patch 3 sees 0, 1, 2    (one run)     file bytes 64..87
struct Fixture {
    // Index i is the patch number. Each record's two blocks belong to this fixture, and the copies
    // handed to the writer's callback share the same pointers, so only the destructor frees them.
    std::vector<transferrecord_t> records;
    Fixture()
    {
        // Each pair is the first patch and a length, so {2, 2} names patches 2 and 3. No list
        // names its own patch, and runs ascend without overlap, as the reader demands.
        const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs = {
            {{1, 2}}, {{0, 1}, {2, 2}}, {}, {{0, 3}}};
        // The value carries on from patch to patch, so all eight values differ (0.125, 0.1875,
        // 0.28125 and so on) and one stored under the wrong patch would show up in the round trip.
        float value = 0.125f;
        for (const auto& list : runs) {
            transferrecord_t r;
            for (auto [first, length] : list) {
                r.index_count++;
                r.transfer_count += length;
            }
            // Patch 2 has no runs, so it gets no blocks and its pointers stay null.
            if (r.index_count) {
                r.index_runs = static_cast<transfer_index_t*>(AllocBlock(4 * r.index_count));
                for (size_t k = 0; k < list.size(); k++)
                    r.index_runs[k] = transfer_index_t::Make(list[k].first, list[k].second);
                // The block is unused_size bytes longer than the values; the round trip checks
                // that the reader leaves such spare bytes too.
                r.data = AllocBlock(4 * r.transfer_count + unused_size);
                for (uint32_t k = 0; k < r.transfer_count; k++, value *= 1.5f)
                    float_compress(eFloat32, static_cast<uint8_t*>(r.data) + 4 * k, value);
            }
            records.push_back(r);
        }
    }
    ~Fixture()
    {
        for (transferrecord_t& r : records)
            FreeTransferRecord(r);
    }
};

std::vector<uint8_t> Bytes(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the reader opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (long)bytes.size());
}

// The copy works at any offset, but the vector must hold at least at + 4 bytes.
void Poke(std::vector<uint8_t>& b, size_t at, uint32_t word) { memcpy(&b[at], &word, 4); }
void PokeFloat(std::vector<uint8_t>& b, size_t at, float v) { memcpy(&b[at], &v, 4); }

struct TransfersFile : testing::Test {
    TempDir dir;
    // Built from dir, so it has to be declared after it.
    std::string path = dir.file("m.inc");
    Fixture fixture;
    std::vector<uint8_t> good;
    void SetUp() override
    {
        radtest::ResetSettings();
        // Set after the reset, so that the reset cannot undo it; the byte offsets used below hold
        // only for four-byte values.
        g_rad.transfer_compress_type = eFloat32;
        kztest::Capture([&] {
            EXPECT_TRUE(WriteTransfersFile(path.c_str(), 4, [&](long i) { return fixture.records[(size_t)i]; }));
        });
        good = Bytes(path);
    }
};

TEST_F(TransfersFile, RoundTripKeepsEveryRunAndValue)
{
    // 8 bytes of patch count, then 20 + 28 + 8 + 24 for the four patches. A patch is its run
    // count, its runs, its transfer count and its values.
    ASSERT_EQ(good.size(), 88u);
    std::vector<transferrecord_t> back;
    std::string out = kztest::Capture([&] { EXPECT_TRUE(ReadTransfersFile(path.c_str(), 4, back)); });
    EXPECT_NE(out.find("Finished reading transfers file"), std::string::npos) << out;
    ASSERT_EQ(back.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const transferrecord_t &a = fixture.records[i], &b = back[i];
        ASSERT_EQ(a.index_count, b.index_count) << i;
        ASSERT_EQ(a.transfer_count, b.transfer_count) << i;
        // Both sides are booleans: the pointer must be null exactly when the count is zero, as for
        // patch 2.
        EXPECT_EQ(b.index_runs == nullptr, a.index_count == 0) << i;
        EXPECT_EQ(b.data == nullptr, a.transfer_count == 0) << i;
        if (b.data) {
            EXPECT_EQ(memcmp(a.index_runs, b.index_runs, 4 * a.index_count), 0) << i;
            EXPECT_EQ(memcmp(a.data, b.data, 4 * a.transfer_count), 0) << i;
            // The spare bytes exist and are zero.
            EXPECT_EQ(memcmp(static_cast<uint8_t*>(b.data) + 4 * b.transfer_count, "\0\0\0", 3), 0);
        }
    }
    for (transferrecord_t& r : back)
        FreeTransferRecord(r);

    // Without transfers a level gives 8 + 8n bytes.
    kztest::Capture([&] { WriteTransfersFile(path.c_str(), 3, [](long) { return transferrecord_t{}; }); });
    // Each patch then leaves just its two zero counts, so three patches give 32 bytes.
    EXPECT_EQ(Bytes(path).size(), 8u + 8 * 3);
}

TEST_F(TransfersFile, DamagedFilesAreRefusedAndDeleted)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"count cut short", [](auto& b) { b.resize(4); }},
        {"last value cut", [](auto& b) { b.pop_back(); }},
        {"byte after the last patch", [](auto& b) { b.push_back(0); }},
        {"another patch count", [](auto& b) { b[0] = 5; }},
        {"count in the high word", [](auto& b) { b[4] = 1; }},
        {"huge run count", [](auto& b) { Poke(b, 56, 0xFFFFFFFFu); }},
        {"run count past the bytes left", [](auto& b) { Poke(b, 56, 2); }},
        {"run past the table", [](auto& b) { Poke(b, 12, transfer_index_t::Make(3, 2).bits); }},
        {"run far past the table", [](auto& b) { Poke(b, 12, transfer_index_t::Make(1000000, 4096).bits); }},
        {"runs descending", [](auto& b) {
             // The two runs of patch 1 are swapped. Their lengths still add up to 3, so the
             // transfer count matches and only the order is wrong.
             Poke(b, 32, transfer_index_t::Make(2, 2).bits);
             Poke(b, 36, transfer_index_t::Make(0, 1).bits);
         }},
        {"runs overlapping", [](auto& b) { Poke(b, 36, transfer_index_t::Make(0, 3).bits); }},
        {"run holding the receiver", [](auto& b) { Poke(b, 12, transfer_index_t::Make(0, 2).bits); }},
        {"transfer count above the runs", [](auto& b) { Poke(b, 16, 3); }},
        {"transfer count below the runs", [](auto& b) { Poke(b, 16, 1); }},
        {"negative value", [](auto& b) { PokeFloat(b, 20, -1.0f); }},
        {"NaN value", [=](auto& b) { PokeFloat(b, 44, nan); }},
        {"infinite value", [=](auto& b) { PokeFloat(b, 84, inf); }},
    };
    for (const Case& c : cases) {
        // Each case starts from the sound bytes, so damage never adds up. The file must be written
        // anew as well, because the previous refusal deleted it.
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        Put(path, bad);
        std::vector<transferrecord_t> back;
        std::string out = kztest::Capture([&] { EXPECT_FALSE(ReadTransfersFile(path.c_str(), 4, back)) << c.what; });
        EXPECT_TRUE(back.empty()) << c.what;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << c.what << ": the bad file was kept";
        EXPECT_NE(out.find("computed afresh"), std::string::npos) << c.what << ": " << out;
    }
    // A missing file is only reported.
    std::vector<transferrecord_t> back;
    // This relies on the last case above having deleted the file.
    std::string out = kztest::Capture([&] { EXPECT_FALSE(ReadTransfersFile(path.c_str(), 4, back)); });
    EXPECT_NE(out.find("Failed to open transfers file"), std::string::npos) << out;
}

TEST_F(TransfersFile, SettingsOfTheRunDecideTheElementSize)
{
    // The same bytes read as 16-bit values hold twice as many elements as
    // the runs name, so the counts no longer meet the file's end.
    g_rad.transfer_compress_type = eFloat16;
    // At two bytes a value, patch 0 would end at byte 24 instead of 28, and patch 1's run count
    // would be taken from the middle of patch 0's values.
    std::vector<transferrecord_t> back;
    kztest::Capture([&] { EXPECT_FALSE(ReadTransfersFile(path.c_str(), 4, back)); });
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The file keeps no dynamic-shadow styles: a map whose opaque entities cast
// one is never lit from it. The sound file is left for the run to replace.
TEST_F(TransfersFile, NotReadWhenTheMapHasDynamicShadowStyles)
{
    opaqueentry_t plain, styled;
    styled.style = 7;
    // An entry with its default style does not block the read, which shows that the refusals below
    // come from the styled entry.
    g_opaque_face_list = {plain};
    std::vector<transferrecord_t> back;
    kztest::Capture([&] { EXPECT_TRUE(ReadTransfersFile(path.c_str(), 4, back)); });
    // The records are freed but back keeps its four entries, so the first refusal below must also
    // empty the caller's list.
    for (transferrecord_t& r : back)
        FreeTransferRecord(r);
    // Style 0 counts as a dynamic style too, so the test for "no style" cannot be a test for zero.
    for (int style : {7, 0}) {
        styled.style = style;
        g_opaque_face_list = {plain, styled};
        std::string out = kztest::Capture([&] { EXPECT_FALSE(ReadTransfersFile(path.c_str(), 4, back)); });
        EXPECT_TRUE(back.empty());
        EXPECT_NE(out.find("not used: the map has dynamic shadow styles"), std::string::npos) << out;
        // The refusal comes before any reading is announced, and unlike damage it leaves the file
        // byte for byte as it was.
        EXPECT_EQ(out.find("Reading transfers file"), std::string::npos) << out;
        EXPECT_EQ(Bytes(path), good);
    }
    // The list is global and outlives this test; a styled entry left in it could make later reads
    // refuse.
    g_opaque_face_list.clear();
}

TEST_F(TransfersFile, UncreatableFileEndsTheRun)
{
    std::string bad = dir.file("no/such/dir/m.inc");
    // Failing to create the file ends the process, whereas a failed read only returns false.
    std::string out = kztest::ExpectExit(
        [&] { WriteTransfersFile(bad.c_str(), 1, [](long) { return transferrecord_t{}; }); });
    // The search is for the program's exact wording, spelling included, so the two must change
    // together.
    EXPECT_NE(out.find("Failed to open incremenetal file"), std::string::npos) << out;
}

}  // namespace
