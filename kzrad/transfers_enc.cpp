// Stored forms of transfer values: a scalar in 4, 2 or 1 bytes and a colour
// in 12, 6, 4 or 3 bytes, packed back to back without alignment and
// little-endian. Every access goes through byte copies, so elements may sit
// at any offset of a block.
#include <cstring>

#include "messages.h"
#include "rad.h"

// Converts transfer values between floats and their packed forms by working on the float's bit
// pattern. The full-width forms keep the pattern unchanged, while the narrower ones turn negative,
// infinite and NaN input into zero and saturate at the top of their range. The scalar forms cut
// bits out of the pattern, and the two smallest colour forms share one exponent among three
// fractions. Decoding goes through DecodeTransferScalar and DecodeTransferVector, which must agree
// with the bit layouts written here; compress_compatability_test checks that with known values.
const char* const float_type_string[float_type_count] = {"32bit", "16bit", "8bit"};
// Indexed by the type value, so the order must match the enumerators and the name table.
const size_t float_size[float_type_count] = {4, 2, 1};
const char* const vector_type_string[vector_type_count] = {"96bit", "48bit", "32bit", "24bit"};
const size_t vector_size[vector_type_count] = {12, 6, 4, 3};

namespace {

// Patterns of the IEEE single-precision float read as unsigned integers.
constexpr uint32_t kLargestFinite = 0x7F7FFFFF;  // above: negative, infinite or NaN
// Patterns of non-negative floats sort like the floats themselves, so range tests can be integer
// comparisons. A set sign bit lands above kLargestFinite, which makes negative zero count as
// negative too.
constexpr uint32_t kBelowTwo = 0x3FFFFFFF;       // above: 2.0 or more (saturated)
constexpr uint32_t kSmallest = 0x30800000;       // below: under 2^-30, stored as 0

uint32_t Bits(float v)
{
    // Copying the bytes is the defined way to read a float's pattern; a pointer cast would break
    // aliasing rules.
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// At most four bytes can be asked for, since a shift of 32 or more is undefined.
void Store(void* out, uint32_t value, size_t bytes)
{
    uint8_t* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < bytes; i++)
        p[i] = (uint8_t)(value >> (8 * i));
}

uint32_t Fetch(const void* in, size_t bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; i++)
        value |= (uint32_t)p[i] << (8 * i);
    return value;
}

// The "16bit" code: 5 exponent bits and 11 mantissa bits of the range
// 2^-30 .. 2.
uint16_t Encode16(uint32_t b)
{
    if (b > kLargestFinite)
        return 0;
    if (b > kBelowTwo)
        return 0xFFFF;
    if (b < kSmallest)
        return 0;
    // Exponents 97 to 127 all begin with the bits 011, so these can be dropped and restored later.
    // For 0.123 the pattern 0x3DFBE76D becomes 0xDFBE.
    return (uint16_t)((b >> 12) & 0xFFFF);
}

// The component of pattern p as a fixed-point fraction of 2^(e - 126) with
// 23 fraction bits, truncated; saturated at 2.0 and above.
uint32_t SharedExponentFraction(uint32_t p, uint32_t e)
{
    if (p > kBelowTwo)
        return 0xFFFFFFFF;
    // The shared exponent is at least that of each component that gets here, so the shift is 1 or
    // more and the subtraction cannot wrap.
    uint32_t shift = e + 1 - (p >> 23);
    // A zero component has exponent 0 and gives a shift of at least 97, which would be undefined
    // as a shift.
    if (shift >= 32)
        return 0;
    // The OR restores the implicit leading bit. For 1.0 with e at 127 the shift is 1 and the
    // result 0x400000, half of the 2.0 range.
    return (0x800000 | (p & 0x7FFFFF)) >> shift;
}

// The shared biased exponent of a colour: between 96 and 127.
uint32_t SharedExponent(uint32_t br, uint32_t bg, uint32_t bb)
{
    uint32_t m = br > bg ? br : bg;
    if (bb > m)
        m = bb;
    if (m > kBelowTwo)
        return 127;
    // The floor of 96 keeps e - 96 within 0 to 31, which fits the five bits reserved for it.
    if (m < kSmallest)
        return 96;
    return m >> 23;
}

}  // namespace

void float_compress(float_type_e type, void* out, float value)
{
    uint32_t b = Bits(value);
    switch (type) {
    case eFloat32:
        Store(out, b, 4);
        break;
    case eFloat16:
        Store(out, Encode16(b), 2);
        break;
    case eFloat8: {
        uint32_t c;
        if (b > kLargestFinite || b < kSmallest)
            c = 0;
        else if (b > kBelowTwo)
            c = 0xFF;
        else
            c = (b >> 20) & 0xFF;
        Store(out, c, 1);
        break;
    }
    default:
        break;
    }
}

float float_decompress(float_type_e type, const void* in)
{
    const uint8_t* p = static_cast<const uint8_t*>(in);
    switch (type) {
    case eFloat32:
        return DecodeTransferScalar<eFloat32>(p);
    case eFloat16:
        return DecodeTransferScalar<eFloat16>(p);
    case eFloat8:
        return DecodeTransferScalar<eFloat8>(p);
    default:
        return 0;
    }
}

void vector_compress(vector_type_e type, void* out, float r, float g, float b)
{
    uint32_t br = Bits(r), bg = Bits(g), bb = Bits(b);
    // One bad component blanks the whole colour in the narrower forms, rather than leaving a
    // tinted remainder.
    bool invalid = br > kLargestFinite || bg > kLargestFinite || bb > kLargestFinite;
    uint8_t* p = static_cast<uint8_t*>(out);
    switch (type) {
    case eVector96:
        Store(p, br, 4);
        Store(p + 4, bg, 4);
        Store(p + 8, bb, 4);
        return;
    case eVector48:
        Store(p, invalid ? 0 : Encode16(br), 2);
        Store(p + 2, invalid ? 0 : Encode16(bg), 2);
        Store(p + 4, invalid ? 0 : Encode16(bb), 2);
        return;
    case eVector32:
    case eVector24: {
        uint32_t word = 0;
        if (!invalid) {
            uint32_t e = SharedExponent(br, bg, bb);
            uint32_t qr = SharedExponentFraction(br, e);
            uint32_t qg = SharedExponentFraction(bg, e);
            uint32_t qb = SharedExponentFraction(bb, e);
            // The 32-bit word holds three 9-bit fractions and the exponent. The other holds three
            // 6-bit fractions and the exponent, 23 bits in all, so its top bit stays zero.
            if (type == eVector32)
                word = ((qr >> 14) & 0x1FF) | ((qg >> 14) & 0x1FF) << 9 | ((qb >> 14) & 0x1FF) << 18 | (e - 96) << 27;
            else
                word = ((qr >> 17) & 0x3F) | ((qg >> 17) & 0x3F) << 6 | ((qb >> 17) & 0x3F) << 12 | (e - 96) << 18;
        }
        Store(p, word, type == eVector32 ? 4 : 3);
        return;
    }
    default:
        return;
    }
}

void vector_decompress(vector_type_e type, const void* in, float& r, float& g, float& b)
{
    const uint8_t* p = static_cast<const uint8_t*>(in);
    // An unknown type leaves these zeros as the result.
    float v[3] = {0, 0, 0};
    switch (type) {
    case eVector96:
        DecodeTransferVector<eVector96>(p, v);
        break;
    case eVector48:
        DecodeTransferVector<eVector48>(p, v);
        break;
    case eVector32:
        DecodeTransferVector<eVector32>(p, v);
        break;
    case eVector24:
        DecodeTransferVector<eVector24>(p, v);
        break;
    default:
        break;
    }
    r = v[0];
    g = v[1];
    b = v[2];
}

[[noreturn]] static void fail()
{
    Error("Compatability test failed. Please disable KZRAD_TRANSFERDATA_COMPRESS in cmdlib.h and recompile VORQ.");
}

static bool Near(float a, float b)
{
    float d = a - b;
    return !(d > 1e-5f || d < -1e-5f);
}

void compress_compatability_test()
{
    uint8_t buffer[16] = {};
    // The odd offset exercises unaligned storage; byte 0 stays zero and shows up as the low byte
    // of the expected word.
    float_compress(eFloat32, buffer + 1, 0.123f);
    if (Fetch(buffer, 4) != 0xFBE76D00u)
        fail();
    float_compress(eFloat32, buffer + 1, -58.0f);
    if (Fetch(buffer, 4) != 0x68000000u)
        fail();
    // Filling with 0xFF exposes a write that is too long: byte 3 must still be 0xFF after the
    // three-byte colour.
    memset(buffer, 0xFF, sizeof buffer);
    vector_compress(eVector24, buffer, 0.123f, 1.0f, 0.0f);
    float_compress(eFloat16, buffer + 4, 0.0f);
    float_compress(eFloat16, buffer + 6, 0.123f);
    if (Fetch(buffer, 4) != 0xFF7C0803u || Fetch(buffer + 4, 4) != 0xDFBE0000u)
        fail();
    float r, g, b;
    vector_decompress(eVector24, buffer, r, g, b);
    // The decoder returns the middle of each truncated step. The red fraction is 3, giving 3.5 /
    // 64 * 2 = 0.109375, and even a zero component comes back as 0.015625.
    if (!Near(r, 0.109375f) || !Near(g, 1.015625f) || !Near(b, 0.015625f))
        fail();
    if (!Near(float_decompress(eFloat16, buffer + 6), 0.123001f) || !Near(float_decompress(eFloat16, buffer + 4), 0.0f))
        fail();
}
