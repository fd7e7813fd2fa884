// The text of kzcsg's face and detail-brush records and of the
// -viewsurface drawings. Points are the bulk of the face files, so numbers
// are formatted by hand, to exactly the text printf gives.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "csg.h"
#include "winding.h"

// Points are written with "%5.8f", by far the most frequent conversion of
// the tool. The double is taken apart into its integer mantissa m and
// exponent, so v * 1e8 = m * 1e8 / 2^s exactly; the 80-bit product is formed
// in two 64-bit words and rounded to the nearest integer by looking at the
// bits shifted out. That is the text printf gives; exact halves (where the
// rounding rule of printf decides), non-finite values and values of 2^23 and
// more go through snprintf. So the text is always exactly printf's.
namespace {

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "%u" and "%i" of 32-bit values; returns the end of the text (no NUL).
char* FormatUnsigned(char* p, uint32_t u)
{
    char digits[12];
    int len = 0;
    do {
        digits[len++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (len)
        *p++ = digits[--len];
    return p;
}

// round(|v| * 1e8) into *scaled; false when snprintf has to decide.
bool ScaledByE8(double v, uint64_t* scaled)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    const int biased = (int)((bits >> 52) & 0x7ff);
    uint64_t mant = bits & ((UINT64_C(1) << 52) - 1);
    if (biased == 0x7ff)
        return false;  // infinity or not a number
    int s;             // |v| = mant / 2^s
    if (biased == 0) {
        if (mant == 0) {
            *scaled = 0;
            return true;
        }
        s = 1074;
    } else {
        mant |= UINT64_C(1) << 52;
        s = 1075 - biased;
    }
    if (s <= 29)
        return false;  // |v| >= 2^23
    // product p = mant * 1e8 < 2^80 as (hi, lo)
    const uint64_t e8 = 100000000;
    const uint64_t x = (mant >> 32) * e8;           // < 2^48
    const uint64_t y = (mant & 0xffffffffu) * e8;   // < 2^59
    uint64_t lo = (x << 32) + y;
    uint64_t hi = (x >> 32) + (lo < y ? 1 : 0);
    uint64_t q;
    int cmp;  // remainder against half a unit: -1 below, 0 equal, 1 above
    if (s >= 128) {
        q = 0;
        cmp = -1;
    } else if (s > 64) {
        const int t = s - 64;  // 1..63
        q = hi >> t;
        const uint64_t remhi = hi & ((UINT64_C(1) << t) - 1);
        const uint64_t halfhi = UINT64_C(1) << (t - 1);
        cmp = remhi > halfhi ? 1 : remhi < halfhi ? -1 : (lo ? 1 : 0);
    } else if (s == 64) {
        q = hi;
        const uint64_t half = UINT64_C(1) << 63;
        cmp = lo > half ? 1 : lo < half ? -1 : 0;
    } else {
        // 30 <= s < 64; hi < 2^16, so hi << (64 - s) keeps every bit
        q = (lo >> s) | (hi << (64 - s));
        const uint64_t rem = lo & ((UINT64_C(1) << s) - 1);
        const uint64_t half = UINT64_C(1) << (s - 1);
        cmp = rem > half ? 1 : rem < half ? -1 : 0;
    }
    if (cmp == 0)
        return false;
    *scaled = q + (cmp > 0 ? 1 : 0);
    return true;
}

}  // namespace

int FormatFixed8(char* buffer, double v)
{
    uint64_t scaled;
    if (!ScaledByE8(v, &scaled))
        return snprintf(buffer, 400, "%5.8f", v);
    char* p = buffer;
    if (std::signbit(v))
        *p++ = '-';
    const uint32_t whole = (uint32_t)(scaled / 100000000u);  // below 2^23
    uint32_t frac = (uint32_t)(scaled % 100000000u);
    p = FormatUnsigned(p, whole);
    *p++ = '.';
    // eight fraction digits, two at a time from the right
    for (int i = 6; i >= 0; i -= 2) {
        const uint32_t pair = frac % 100;
        frac /= 100;
        p[i] = kDigitPairs[2 * pair];
        p[i + 1] = kDigitPairs[2 * pair + 1];
    }
    p += 8;
    *p = '\0';
    return (int)(p - buffer);
}

namespace {

char* FormatInt(char* p, int32_t v)
{
    if (v < 0) {
        *p++ = '-';
        return FormatUnsigned(p, 0u - (uint32_t)v);
    }
    return FormatUnsigned(p, (uint32_t)v);
}

// "%5.8f %5.8f %5.8f\n" of a point, through FormatFixed8.
void AppendPoint8(std::string& s, const vec_t* p)
{
    char line[3 * 400];
    int n = 0;
    for (int k = 0; k < 3; k++) {
        n += FormatFixed8(line + n, (double)p[k]);
        line[n++] = k < 2 ? ' ' : '\n';
    }
    s.append(line, (size_t)n);
}

void AppendPoint(std::string& s, const char* format, const vec_t* p)
{
    char line[256];
    snprintf(line, sizeof(line), format, (double)p[0], (double)p[1], (double)p[2]);
    s += line;
}

}  // namespace

// The -viewsurface drawing of one face.
std::string DrawFace(const bface_t* f)
{
    std::string s;
    const Winding* w = f->w;
    vec3_t center, centerplus;
    w->getCenter(center);
    VectorAdd(center, f->plane->normal, centerplus);
    AppendPoint(s, "%5.2f %5.2f %5.2f\n", centerplus);
    for (uint32_t i = 0; i < w->m_NumPoints; i++) {
        AppendPoint(s, "%5.2f %5.2f %5.2f\n", center);
        AppendPoint(s, "%5.2f %5.2f %5.2f\n", w->m_Points[i]);
        AppendPoint(s, "%5.2f %5.2f %5.2f\n", w->m_Points[(i + 1) % w->m_NumPoints]);
    }
    AppendPoint(s, "%5.2f %5.2f %5.2f\n", center);
    AppendPoint(s, "%5.2f %5.2f %5.2f\n", centerplus);
    return s;
}

// The face record: "%i %i %i %i %u\n", the points, then an empty line.
void AppendFaceRecord(std::string& s, const bface_t* f, int detaillevel)
{
    const Winding* w = f->w;
    uint32_t n = w ? w->m_NumPoints : 0;
    char line[64];
    char* p = line;
    p = FormatInt(p, detaillevel);
    *p++ = ' ';
    p = FormatInt(p, f->planenum);
    *p++ = ' ';
    p = FormatInt(p, f->texinfo);
    *p++ = ' ';
    p = FormatInt(p, f->contents);
    *p++ = ' ';
    p = FormatUnsigned(p, n);
    *p++ = '\n';
    s.append(line, (size_t)(p - line));
    for (uint32_t i = 0; i < n; i++)
        AppendPoint8(s, w->m_Points[i]);
    s += '\n';
}

// The detail-brush record: "0\n", per face "%i %u\n" and its points, "-1 -1\n".
void AppendDetailBrush(std::string& s, const bface_t* list)
{
    s += "0\n";
    for (const bface_t* f = list; f; f = f->next) {
        uint32_t n = f->w ? f->w->m_NumPoints : 0;
        char line[32];
        char* p = FormatInt(line, f->planenum);
        *p++ = ' ';
        p = FormatUnsigned(p, n);
        *p++ = '\n';
        s.append(line, (size_t)(p - line));
        for (uint32_t i = 0; i < n; i++)
            AppendPoint8(s, f->w->m_Points[i]);
    }
    s += "-1 -1\n";
}
