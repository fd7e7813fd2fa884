// Buffered reader of the numbers in kzcsg's text side files.
//
// Each call gives the same count, values and stream position as the C
// stream's fscanf with the named format, but reads the file in large
// blocks. The bytes read ahead and not used are given back to the stream
// (it is seeked back) when the scanner is destroyed, so scanners of one
// file may follow each other and the file position stays where fscanf
// would have left it.
//
// A scanner may also read text held in memory (a block read ahead by the
// caller); it then reads up to the end of the block as fscanf reads up to
// the end of a file, and Position() tells how far it has read.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

class TextScanner {
public:
    explicit TextScanner(FILE* file);
    // Text in memory: size bytes at text, with text[size] == '\0'.
    TextScanner(const char* text, size_t size);
    ~TextScanner();
    TextScanner(const TextScanner&) = delete;
    TextScanner& operator=(const TextScanner&) = delete;

    // fscanf(file, "%i %i ... %i\n") with n conversions: the count of
    // numbers stored, or EOF when the input ends before the first.
    int Ints(int* out, int n);
    // fscanf(file, "%i %u\n").
    int IntAndUnsigned(int* a, unsigned* b);
    // fscanf(file, "%lf %lf ... %lf\n") with n conversions.
    int Doubles(double* out, int n);

    // Bytes of the text in memory read so far.
    size_t Position() const { return pos_; }

private:
    enum { kFailed = 0, kStored = 1 };
    int At(size_t i);
    bool Fill();
    void SkipSpace();
    bool ScanSign(size_t& i);
    int ScanInt(int* out, bool isunsigned, unsigned* uout);
    int ScanDouble(double* out);

    FILE* file_;             // null for text in memory
    std::vector<char> buf_;  // the blocks read from file_
    const char* data_;       // buf_'s data, or the text in memory
    size_t pos_ = 0;
    size_t end_ = 0;
    size_t chunk_;
    bool eof_ = false;
};
