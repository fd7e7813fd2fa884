// Number scanning with fscanf's results, over a block buffer.
//
// fscanf skips any white space (newlines included) before a number and at a
// blank or newline of the format; a number's characters are taken as long
// as they can continue a number of its kind, and the first character that
// cannot stays unread. The value is that of strtol, strtoul or strtod on the
// characters taken; nothing converted is a matching failure.
#include "textscan.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMaxChunk = 1024 * 1024;

bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(int c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that may belong to a hexadecimal, infinite or NaN number.
bool IsWordChar(int c)
{
    return IsHexDigit(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_' || c == '.' || c == '(' ||
           c == ')' || c == '+' || c == '-';
}

// Powers of ten that a double holds exactly.
const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

TextScanner::TextScanner(FILE* file) : file_(file), chunk_(kFirstChunk)
{
    buf_.resize(chunk_ + 1);
    buf_[0] = '\0';
    data_ = buf_.data();
}

TextScanner::TextScanner(const char* text, size_t size)
    : file_(nullptr), data_(text), end_(size), chunk_(0), eof_(true)
{
}

TextScanner::~TextScanner()
{
    if (file_ && end_ > pos_)
        std::fseek(file_, -static_cast<long>(end_ - pos_), SEEK_CUR);
}

// Appends the next block of the file (keeping the unread bytes, moved to
// the front); false at the end of the file.
bool TextScanner::Fill()
{
    if (eof_)
        return false;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (buf_.size() < end_ + chunk_ + 1)
        buf_.resize(end_ + chunk_ + 1);
    data_ = buf_.data();
    size_t got = std::fread(buf_.data() + end_, 1, chunk_, file_);
    end_ += got;
    buf_[end_] = '\0';  // stops strtod and strtol at the end of the data
    if (chunk_ < kMaxChunk)
        chunk_ *= 2;
    if (got == 0) {
        eof_ = true;
        return false;
    }
    return true;
}

// The character i places past the read position, or EOF.
inline int TextScanner::At(size_t i)
{
    while (pos_ + i >= end_)
        if (!Fill())
            return EOF;
    return static_cast<unsigned char>(data_[pos_ + i]);
}

void TextScanner::SkipSpace()
{
    for (;;) {
        while (pos_ < end_ && IsSpace(static_cast<unsigned char>(data_[pos_])))
            pos_++;
        if (pos_ < end_ || !Fill())
            return;
    }
}

// The optional sign of a number at place i: taken (i moves past it), true
// for a minus.
inline bool TextScanner::ScanSign(size_t& i)
{
    const int c = At(i);
    if (c != '+' && c != '-')
        return false;
    i++;
    return c == '-';
}

// One "%i" (or "%u" when isunsigned) conversion.
int TextScanner::ScanInt(int* out, bool isunsigned, unsigned* uout)
{
    SkipSpace();
    if (At(0) == EOF)
        return EOF;
    size_t i = 0;
    const bool negative = ScanSign(i);
    const size_t first = i;
    int base = 10;
    if (!isunsigned && At(i) == '0') {
        i++;
        if (At(i) == 'x' || At(i) == 'X') {
            i++;
            base = 16;
            while (IsHexDigit(At(i)))
                i++;
        } else {
            base = 8;
            while (At(i) >= '0' && At(i) <= '7')
                i++;
        }
    } else {
        while (IsDigit(At(i)))
            i++;
    }
    const size_t digits = i - first;
    const char* text = data_ + pos_;
    pos_ += i;
    if (digits == 0)
        return kFailed;
    if (base == 10 && digits <= 9) {
        // Fits an int: no range question.
        long v = 0;
        for (size_t k = first; k < first + digits; k++)
            v = v * 10 + (text[k] - '0');
        if (negative)
            v = -v;
        if (isunsigned)
            *uout = static_cast<unsigned>(v);
        else
            *out = static_cast<int>(v);
        return kStored;
    }
    // The text is followed by a character that cannot continue it (or by
    // the terminator), so strtoull takes exactly the digits scanned. A
    // magnitude beyond the type's range gives the largest value of the
    // type (the smallest for a negative int), as fscanf does where long
    // has 32 bits, so that every build reads the same.
    const unsigned long long magnitude = std::strtoull(text + first, nullptr, base);
    if (isunsigned) {
        if (magnitude > UINT_MAX)
            *uout = UINT_MAX;
        else
            *uout = negative ? 0u - static_cast<unsigned>(magnitude) : static_cast<unsigned>(magnitude);
    } else if (negative) {
        *out = magnitude > static_cast<unsigned long long>(INT_MAX) + 1 ? INT_MIN
                                                                        : static_cast<int>(0ll - (long long)magnitude);
    } else {
        *out = magnitude > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(magnitude);
    }
    return kStored;
}

// One "%lf" conversion.
int TextScanner::ScanDouble(double* out)
{
    SkipSpace();
    if (end_ - pos_ >= 64) {
        // The common number of a few digits, wholly in the buffer: read
        // straight from the text. Anything else (an exponent, a letter
        // after the digits, more than 19 digits, the end of the buffer)
        // goes the general way below, which gives the same for these.
        const char* const start = data_ + pos_;
        size_t sign = 0;
        const bool negative = ScanSign(sign);
        const char* p = start + sign;
        uint64_t mantissa = 0;
        int digits = 0, fraction = 0;
        while (IsDigit(*p)) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
            digits++;
        }
        if (*p == '.') {
            p++;
            while (IsDigit(*p)) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
                digits++;
                fraction++;
            }
        }
        const int stop = static_cast<unsigned char>(*p);
        if (digits > 0 && digits <= 19 && fraction <= 22 && mantissa <= (uint64_t(1) << 53) &&
            p < data_ + end_ && stop != 'e' && stop != 'E' && stop != 'x' && stop != 'X') {
            double v = static_cast<double>(mantissa) / kPow10[fraction];
            *out = negative ? -v : v;
            pos_ += static_cast<size_t>(p - start);
            return kStored;
        }
    }
    if (At(0) == EOF)
        return EOF;
    size_t i = 0;
    const bool negative = ScanSign(i);
    const int lead = At(i);
    if (!IsDigit(lead) && lead != '.') {
        // Infinity, NaN or nothing: strtod decides how much is a number.
        // A failed word is taken as far as it spells "infinity" or "nan",
        // and one character more.
        const bool inf = lead == 'i' || lead == 'I';
        if (!inf && lead != 'n' && lead != 'N') {
            pos_ += i;
            return kFailed;
        }
        const size_t sign = i;
        while (IsWordChar(At(i)))
            i++;
        const char* text = data_ + pos_;
        char* stop = nullptr;
        double v = std::strtod(text, &stop);
        if (stop == text) {
            const char* word = inf ? "infinity" : "nan";
            size_t k = 0;
            while (word[k] && sign + k < i && (text[sign + k] | 0x20) == word[k])
                k++;
            if (At(sign + k) != EOF)
                k++;  // the character that broke the word is taken too
            pos_ += sign + k;
            return kFailed;
        }
        pos_ += static_cast<size_t>(stop - text);
        *out = v;
        return kStored;
    }
    if (lead == '0' && (At(i + 1) == 'x' || At(i + 1) == 'X')) {
        // Hexadecimal: kzcsg never writes one; strtod reads it.
        while (IsWordChar(At(i)))
            i++;
        const char* text = data_ + pos_;
        char* stop = nullptr;
        double v = std::strtod(text, &stop);
        pos_ += static_cast<size_t>(stop - text);
        *out = v;
        return kStored;
    }

    // Decimal: digits, a point, digits, then an exponent. Up to 19 digits
    // are gathered as an integer for the exact quotient below.
    uint64_t mantissa = 0;
    int gathered = 0;
    bool overflow = false;
    int fraction = 0;
    size_t digits = 0;
    for (int c = At(i); IsDigit(c); c = At(++i)) {
        digits++;
        if (gathered < 19) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
            if (mantissa)
                gathered++;
        } else {
            overflow = true;
        }
    }
    if (At(i) == '.') {
        i++;
        for (int c = At(i); IsDigit(c); c = At(++i)) {
            digits++;
            fraction++;
            if (gathered < 19) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
                if (mantissa)
                    gathered++;
            } else {
                overflow = true;
            }
        }
    }
    if (digits == 0) {
        pos_ += i;
        return kFailed;
    }
    bool exponent = false;
    if (At(i) == 'e' || At(i) == 'E') {
        exponent = true;
        i++;
        if (At(i) == '+' || At(i) == '-')
            i++;
        while (IsDigit(At(i)))
            i++;
    }
    const char* text = data_ + pos_;
    pos_ += i;
    if (!exponent && !overflow && fraction <= 22 && mantissa <= (uint64_t(1) << 53)) {
        // Both operands are exact doubles and the quotient is correctly
        // rounded, as strtod rounds the decimal itself.
        double v = static_cast<double>(mantissa) / kPow10[fraction];
        *out = negative ? -v : v;
        return kStored;
    }
    *out = std::strtod(text, nullptr);
    return kStored;
}

int TextScanner::Ints(int* out, int n)
{
    for (int k = 0; k < n; k++) {
        int r = ScanInt(&out[k], false, nullptr);
        if (r == EOF)
            return k == 0 ? EOF : k;
        if (r == kFailed)
            return k;
    }
    SkipSpace();
    return n;
}

int TextScanner::IntAndUnsigned(int* a, unsigned* b)
{
    int r = ScanInt(a, false, nullptr);
    if (r == EOF)
        return EOF;
    if (r == kFailed)
        return 0;
    r = ScanInt(nullptr, true, b);
    if (r != kStored)
        return 1;
    SkipSpace();
    return 2;
}

int TextScanner::Doubles(double* out, int n)
{
    for (int k = 0; k < n; k++) {
        int r = ScanDouble(&out[k]);
        if (r == EOF)
            return k == 0 ? EOF : k;
        if (r == kFailed)
            return k;
    }
    SkipSpace();
    return n;
}
