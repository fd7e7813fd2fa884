// Stored forms of transfer values and their start-up self-test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "radtest.h"

namespace {

// Checks the packed forms of transfer values, from single numbers of 8 to 32 bits to colours of 24
// to 96 bits. A typical test compresses a value into a byte buffer, compares the stored code
// through Word, and decompresses it again to see what precision is left. Known codes fix the
// layouts, while sweeps over codes and values check round trips and ordering. Bytes after an
// element and elements at odd addresses are checked too, since packed elements lie next to each
// other.
float FromBits(uint32_t b)
{
    float v;
    memcpy(&v, &b, sizeof v);
    return v;
}

// Puts the first byte lowest, whatever the byte order of the machine. n may be at most 4, because
// a fifth byte would need a shift by 32.
uint32_t Word(const uint8_t* p, size_t n)
{
    uint32_t w = 0;
    for (size_t i = 0; i < n; i++)
        w |= (uint32_t)p[i] << (8 * i);
    return w;
}

TEST(TransferEncodings, TablesOfNamesAndSizes)
{
    EXPECT_STREQ(float_type_string[eFloat16], "16bit");
    // 4 + 2 + 1 bytes.
    EXPECT_EQ(float_size[eFloat32] + float_size[eFloat16] + float_size[eFloat8], 7u);
    EXPECT_STREQ(vector_type_string[eVector24], "24bit");
    EXPECT_EQ(vector_size[eVector96], 12u);
    EXPECT_EQ(vector_size[eVector48], 6u);
    EXPECT_EQ(vector_size[eVector32], 4u);
    EXPECT_EQ(vector_size[eVector24], 3u);
}

TEST(TransferEncodings, ScalarCodesOfKnownValues)
{
    // A 16-bit code has 5 exponent bits above 11 mantissa bits, and decoding adds half a step:
    // 0xF800 is exponent 31 with mantissa 0, giving 1 + 0.5 / 2048. The 8-bit code keeps 3
    // mantissa bits, so 1.0 returns as 1 + 0.5 / 8. Finite values too large saturate at the top
    // code, while negative, NaN, infinite and too small values become 0; 9.3e-10 is just under the
    // smallest kept power, 2^-30.
    struct Case {
        float_type_e type;
        float value;
        uint32_t code;
        float decoded;
    } cases[] = {
        {eFloat16, 1.0f, 0xF800, 1.000244140625f},
        {eFloat16, 0.123f, 0xDFBE, 0.1230011f},
        {eFloat16, 2.0f, 0xFFFF, 1.9997559f},
        {eFloat16, 1e30f, 0xFFFF, 1.9997559f},
        {eFloat16, -0.5f, 0, 0},
        {eFloat16, std::numeric_limits<float>::quiet_NaN(), 0, 0},
        {eFloat16, std::numeric_limits<float>::infinity(), 0, 0},
        {eFloat16, 9.3e-10f, 0, 0},
        {eFloat8, 1.0f, 0xF8, 1.0625f},
        {eFloat8, 5.0f, 0xFF, FromBits(0x3FF80000)},
        {eFloat8, -1.0f, 0, 0},
    };
    for (const Case& c : cases) {
        // The filler shows a write beyond the element, which would damage its neighbour in a
        // packed array.
        uint8_t b[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        float_compress(c.type, b, c.value);
        size_t n = float_size[c.type];
        EXPECT_EQ(Word(b, n), c.code) << c.value;
        EXPECT_EQ(b[n], 0xAA) << "byte after the element kept";
        EXPECT_NEAR(float_decompress(c.type, b), c.decoded, 1e-6) << c.value;
    }
    uint8_t b[4];
    float_compress(eFloat32, b, 0.123f);
    // The 32-bit form must return the value exactly, hence no tolerance.
    EXPECT_EQ(float_decompress(eFloat32, b), 0.123f);
}

// Every code the encoder can produce decodes to a value that encodes back to
// the same code; codes below the smallest exponent are never produced.
TEST(TransferEncodings, EveryScalarCodeRoundTrips)
{
    for (uint32_t w = 0; w <= 0xFFFF; w++) {
        uint8_t in[2] = {(uint8_t)w, (uint8_t)(w >> 8)}, out[2];
        float v = float_decompress(eFloat16, in);
        float_compress(eFloat16, out, v);
        uint32_t back = Word(out, 2);
        // Codes 1 to 0x7FF have exponent field 0 and encode back to 0. For the others the decoded
        // value lies in the middle of its step, so encoding cuts it back to the same code.
        ASSERT_EQ(back, (w == 0 || w >= 0x800) ? w : 0u) << w;
    }
    for (uint32_t c = 0; c <= 0xFF; c++) {
        uint8_t in = (uint8_t)c, out;
        float_compress(eFloat8, &out, float_decompress(eFloat8, &in));
        // With 3 mantissa bits the first code with a nonzero exponent is 0x08.
        ASSERT_EQ(out, (c == 0 || c >= 0x08) ? c : 0u) << c;
    }
}

// Larger values never get smaller codes or smaller decoded values, and the
// 16-bit form keeps 11 mantissa bits.
TEST(TransferEncodings, EncodersAreMonotone)
{
    float last16 = 0, last8 = 0, lastgrey32 = 0, lastgrey24 = 0;
    uint32_t lastcode = 0;
    // The bits of positive floats rise with their value, so the loop runs upward from 0 to 3.0 and
    // passes the saturation point near 2. The odd stride varies the low mantissa bits as well.
    for (uint32_t bits = 0; bits <= 0x40400000; bits += 4099) {
        float v = FromBits(bits);
        uint8_t b[4] = {};
        float_compress(eFloat16, b, v);
        uint32_t code = Word(b, 2);
        ASSERT_GE(code, lastcode) << v;
        lastcode = code;
        float d16 = float_decompress(eFloat16, b);
        ASSERT_GE(d16, last16) << v;
        last16 = d16;
        // Below this range small values drop to 0 and above it they saturate, so the relative
        // error bound holds only inside.
        if (v >= 1e-9f && v < 2.0f) {
            ASSERT_NEAR(d16, v, v / 2048) << v;
        }
        float_compress(eFloat8, b, v);
        float d8 = float_decompress(eFloat8, b);
        ASSERT_GE(d8, last8) << v;
        last8 = d8;
        float r, g, bl;
        vector_compress(eVector32, b, v, v, v);
        vector_decompress(eVector32, b, r, g, bl);
        ASSERT_GE(r, lastgrey32) << v;
        // Equal channels must come back exactly equal, or grey light would pick up a tint.
        ASSERT_TRUE(r == g && g == bl);
        lastgrey32 = r;
        vector_compress(eVector24, b, v, v, v);
        vector_decompress(eVector24, b, r, g, bl);
        ASSERT_GE(r, lastgrey24) << v;
        lastgrey24 = r;
    }
}

TEST(TransferEncodings, ColourCodesOfKnownValues)
{
    uint8_t b[16];
    memset(b, 0xAA, sizeof b);
    vector_compress(eVector32, b, 1.0f, 0.5f, 0.0f);
    // The top 5 bits hold a shared exponent, 31, and below it come three 9-bit fields with red
    // lowest: red 256, green 128, blue 0. Decoding adds half a step, so red is 256.5 / 256 and
    // blue 0.5 / 256.
    EXPECT_EQ(Word(b, 4), 0xF8010100u);
    EXPECT_EQ(b[4], 0xAA);
    float r, g, bl;
    vector_decompress(eVector32, b, r, g, bl);
    EXPECT_FLOAT_EQ(r, 1.001953125f);
    EXPECT_FLOAT_EQ(g, 0.501953125f);
    EXPECT_FLOAT_EQ(bl, 0.001953125f);

    memset(b, 0xAA, sizeof b);
    // One negative channel clears the whole colour, including the two valid ones.
    vector_compress(eVector48, b, 0.5f, -1.0f, 0.5f);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[6], 0xAA);
    vector_compress(eVector48, b, 1.0f, 0.123f, 0.0f);
    // Each channel is stored as a 16-bit scalar, so these are the same codes as for 1.0 and 0.123
    // in the scalar table.
    EXPECT_EQ(Word(b, 2), 0xF800u);
    EXPECT_EQ(Word(b + 2, 2), 0xDFBEu);
    EXPECT_EQ(Word(b + 4, 2), 0u);

    memset(b, 0xAA, sizeof b);
    vector_compress(eVector24, b, std::numeric_limits<float>::quiet_NaN(), 1, 1);
    EXPECT_EQ(Word(b, 3), 0u);
    EXPECT_EQ(b[3], 0xAA);
    vector_compress(eVector24, b, 100.0f, 0.0f, 0.0f);  // saturated, E = 127
    vector_decompress(eVector24, b, r, g, bl);
    // The top 6-bit field, 63, decodes as 63.5 steps of 2 / 64, which is 1.984375.
    EXPECT_FLOAT_EQ(r, 63.5f * 2 / 64);
    EXPECT_FLOAT_EQ(g, 0.015625f);  // a zero field decodes to half a step

    vector_compress(eVector96, b, 0.25f, 3.0f, -2.0f);
    vector_decompress(eVector96, b, r, g, bl);
    // The 96-bit form keeps plain floats, so values above 2 and negative ones survive unchanged.
    EXPECT_EQ(r, 0.25f);
    EXPECT_EQ(g, 3.0f);
    EXPECT_EQ(bl, -2.0f);
}

// Elements at any byte offset give the same bytes and values as at offset 0
// (the sanitizer build would also report a misaligned access).
TEST(TransferEncodings, ElementsAtEveryOffset)
{
    const float values[3] = {0.37f, 1.2f, 0.004f};
    for (int t = 0; t < vector_type_count; t++) {
        auto type = (vector_type_e)t;
        uint8_t ref[16] = {};
        vector_compress(type, ref, values[0], values[1], values[2]);
        float rr, rg, rb;
        vector_decompress(type, ref, rr, rg, rb);
        // Offsets 1 to 7 cover each misalignment within 8 bytes; offset 0 is the reference itself.
        for (size_t ofs = 1; ofs < 8; ofs++) {
            uint8_t buf[32] = {};
            vector_compress(type, buf + ofs, values[0], values[1], values[2]);
            ASSERT_EQ(memcmp(buf + ofs, ref, vector_size[t]), 0) << t << " at " << ofs;
            float r, g, b;
            vector_decompress(type, buf + ofs, r, g, b);
            // Exact equality is right here, since the same bytes must decode to the same value
            // wherever they lie.
            ASSERT_EQ(r, rr);
            ASSERT_EQ(g, rg);
            ASSERT_EQ(b, rb);
        }
    }
    for (int t = 0; t < float_type_count; t++) {
        for (size_t ofs = 0; ofs < 8; ofs++) {
            uint8_t buf[16] = {};
            float_compress((float_type_e)t, buf + ofs, 0.77f);
            uint8_t ref[4] = {};
            float_compress((float_type_e)t, ref, 0.77f);
            ASSERT_EQ(memcmp(buf + ofs, ref, float_size[t]), 0);
            ASSERT_EQ(float_decompress((float_type_e)t, buf + ofs), float_decompress((float_type_e)t, ref));
        }
    }
}

TEST(TransferEncodings, SelfTestPasses)
{
    // Nothing is compared here: the routine does its own checks, and the captured text is dropped.
    kztest::Capture([] { compress_compatability_test(); });
}

}  // namespace
