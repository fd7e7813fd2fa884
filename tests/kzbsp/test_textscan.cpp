// The block reader of numbers against the C stream's fscanf and strtod.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "textscan.h"

namespace {

FILE* TempWith(const std::string& text)
{
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

enum Format { kFiveInts, kOneInt, kIntUnsigned, kThreeDoubles };

struct Result {
    int r = 0;
    int ints[5] = {7, 7, 7, 7, 7};
    unsigned u = 7;
    double d[3] = {7, 7, 7};
    long after = 0;  // stream position once the call is over
};

Result WithFscanf(FILE* f, Format fmt)
{
    Result x;
    switch (fmt) {
    case kFiveInts:
        x.r = std::fscanf(f, "%i %i %i %i %i\n", &x.ints[0], &x.ints[1], &x.ints[2], &x.ints[3], &x.ints[4]);
        break;
    case kOneInt:
        x.r = std::fscanf(f, "%i\n", &x.ints[0]);
        break;
    case kIntUnsigned:
        x.r = std::fscanf(f, "%i %u\n", &x.ints[0], &x.u);
        break;
    case kThreeDoubles:
        x.r = std::fscanf(f, "%lf %lf %lf\n", &x.d[0], &x.d[1], &x.d[2]);
        break;
    }
    x.after = std::ftell(f);
    return x;
}

Result WithScanner(FILE* f, Format fmt)
{
    Result x;
    {
        TextScanner in(f);
        switch (fmt) {
        case kFiveInts:
            x.r = in.Ints(x.ints, 5);
            break;
        case kOneInt:
            x.r = in.Ints(x.ints, 1);
            break;
        case kIntUnsigned:
            x.r = in.IntAndUnsigned(&x.ints[0], &x.u);
            break;
        case kThreeDoubles:
            x.r = in.Doubles(x.d, 3);
            break;
        }
    }
    x.after = std::ftell(f);
    return x;
}

// Each text is read three times in a row, by fscanf from one stream and by
// a new scanner each time from another: counts, values (to the bit) and
// the position left behind must agree, so a failed or partial read leaves
// the same input for the next one.
TEST(TextScanner, AgreesWithFscanfOnWellFormedAndBrokenText)
{
    struct Case {
        Format fmt;
        const char* text;
    } cases[] = {
        {kFiveInts, "0 12 3 -1 4\n"},
        {kFiveInts, "-1 -1 -1 -1 -1\n0 1 2 3 4\n"},
        {kFiveInts, "-1 -1 -1 -1 -1"},  // no newline at the end
        {kFiveInts, "  \t0\n\n1\r\n2 3\v\f4   \n"},
        {kFiveInts, "0 1 2\n"},  // cut short
        {kFiveInts, "0 -1 x\n"},
        {kFiveInts, "0 -1 1e5 2 3\n"},
        {kFiveInts, "+5 -0 0x1F 017 09\n"},
        {kFiveInts, "0x 0xg -x + -\n"},
        {kFiveInts, "1.5 2 3 4 5\n"},
        {kFiveInts, "2147483647 -2147483648 0 0 0\n"},
        {kFiveInts, ""},
        {kFiveInts, "   \n\n"},
        {kFiveInts, "abc\n"},
        {kOneInt, "0\n-1\n"},
        {kOneInt, "-1"},
        {kOneInt, "--1\n"},
        {kIntUnsigned, "3 4\n-1 -1\n"},
        {kIntUnsigned, "3 -4\n"},
        {kIntUnsigned, "3 0x10\n"},
        {kIntUnsigned, "3\n"},
        {kIntUnsigned, "3 x\n"},
        {kThreeDoubles, "1.00000000 -2.50000000 131072.00000000\n"},
        {kThreeDoubles, "-0.00000000 0.00000001 -131071.99999999\n"},
        {kThreeDoubles, "0.1 0.2 0.3"},
        {kThreeDoubles, "16 -16 +16\n"},
        {kThreeDoubles, "1e3 1E-3 2.5e+2\n"},
        {kThreeDoubles, ".5 5. -.5\n"},
        {kThreeDoubles, "1 2\n"},
        {kThreeDoubles, "1 2 3 4\n"},
        {kThreeDoubles, "1 . 3\n"},
        {kThreeDoubles, "1 - 3\n"},
        {kThreeDoubles, "1 2 x\n"},
        {kThreeDoubles, "1 2,5 3\n"},
        {kThreeDoubles, "nan inf -infinity\n"},
        {kThreeDoubles, "1 ix 2\n"},
        {kThreeDoubles, "1 nax 2\n"},
        {kThreeDoubles, "1 infx 2\n"},
        {kThreeDoubles, "1 in 2\n"},
        {kThreeDoubles, "1 -n"},
        {kThreeDoubles, "0x1p3 0x10 1\n"},
        {kThreeDoubles, "123456789012345678901234567890 0.000000000000000000000000123 1\n"},
        {kThreeDoubles, "9007199254740993 9007199254740992.5 1\n"},
        {kThreeDoubles, "1e400 -1e400 1e-400\n"},
        {kThreeDoubles, "0.1234567890123456789012345 1 2\n"},
    };
    // Each text also with blanks after it, so that it lies in the buffer
    // with room to spare (the short-number path).
    for (int padded = 0; padded < 2; padded++) {
        for (const Case& c : cases) {
            const std::string text = std::string(c.text) + (padded ? std::string(80, ' ') : "");
            SCOPED_TRACE(std::string("text \"") + text + "\"");
            FILE* a = TempWith(text);
            FILE* b = TempWith(text);
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                Result want = WithFscanf(a, c.fmt);
                Result got = WithScanner(b, c.fmt);
                EXPECT_EQ(got.r, want.r);
                EXPECT_EQ(got.after, want.after);
                EXPECT_EQ(std::memcmp(got.ints, want.ints, sizeof want.ints), 0);
                EXPECT_EQ(got.u, want.u);
                EXPECT_EQ(std::memcmp(got.d, want.d, sizeof want.d), 0)
                    << got.d[0] << " " << got.d[1] << " " << got.d[2];
            }
            std::fclose(a);
            std::fclose(b);
        }
    }
}

// Numbers too large for the type read as its extreme value in every build
// (fscanf's own result here depends on the width of long).
TEST(TextScanner, OverlongIntegersSaturate)
{
    FILE* f = TempWith("99999999999 -99999999999 0x7fffffffffffffffff 2147483648 -2147483649\n"
                       "1 99999999999\n");
    {
        TextScanner in(f);
        int v[5];
        ASSERT_EQ(in.Ints(v, 5), 5);
        EXPECT_EQ(v[0], INT_MAX);
        EXPECT_EQ(v[1], INT_MIN);
        EXPECT_EQ(v[2], INT_MAX);
        EXPECT_EQ(v[3], INT_MAX);
        EXPECT_EQ(v[4], INT_MIN);
        int a;
        unsigned u;
        ASSERT_EQ(in.IntAndUnsigned(&a, &u), 2);
        EXPECT_EQ(u, UINT_MAX);
    }
    std::fclose(f);
}

// Every coordinate kzcsg can write ("%5.8f" of values within the world)
// and numbers of up to 17 digits with the point anywhere read to the same
// double as strtod. The text spans many blocks, and a new scanner takes
// over every few hundred numbers, so block ends and handing back the
// unread bytes fall inside numbers.
TEST(TextScanner, DoublesMatchStrtodBitForBit)
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 11;  // 53 random bits
    };
    std::vector<std::string> texts;
    char text[64];
    for (int k = 0; k < 200000; k++) {
        if (k % 2 == 0) {
            double v = (static_cast<double>(next()) / 9007199254740992.0 * 2 - 1) * 131073.0;
            if (k % 6 == 0)
                v = std::floor(v * 64) / 64;  // grid-like values
            std::snprintf(text, sizeof text, "%5.8f", v);
        } else {
            int ndigits = 1 + static_cast<int>(next() % 17);
            int point = static_cast<int>(next() % (ndigits + 1));
            int n = 0;
            if (next() % 2)
                text[n++] = '-';
            for (int d = 0; d < ndigits; d++) {
                if (d == point)
                    text[n++] = '.';
                text[n++] = static_cast<char>('0' + next() % 10);
            }
            text[n] = '\0';
        }
        texts.push_back(text);
    }
    std::string all;
    for (size_t k = 0; k < texts.size(); k++)
        all += texts[k] + ((k % 3 == 2) ? "\n" : " ");
    FILE* f = TempWith(all);
    size_t k = 0;
    int mismatches = 0;
    while (k < texts.size()) {
        TextScanner in(f);
        for (int j = 0; j < 333 && k < texts.size(); j++, k++) {
            double got = 0;
            ASSERT_EQ(in.Doubles(&got, 1), 1) << texts[k];
            double want = std::strtod(texts[k].c_str(), nullptr);
            if (std::memcmp(&got, &want, sizeof got) != 0 && mismatches++ < 10)
                ADD_FAILURE() << texts[k] << ": " << got << " != " << want;
        }
    }
    EXPECT_EQ(mismatches, 0);
    std::fclose(f);
}

}  // namespace
