// Path, string, file and block-memory helpers shared by every tool.
// File opening and I/O that fail end the run through Error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#define _MAX_PATH 4096   // bytes of every file-name buffer

// Paths: '/' and '\\' both separate directories.
char* FlipSlashes(char* path);
void StripExtension(char* path);
void DefaultExtension(char* path, const char* extension);
void ExtractFilePath(const char* path, char* dest);
void ExtractFile(const char* path, char* dest);
// The same two as texts of any length, for paths built from arguments,
// which must never be cut to a buffer.
std::string ExtractFilePath(const char* path);
std::string ExtractFile(const char* path);

// Strings.
char* strupr(char* string);
char* strlwr(char* string);
const char* stristr(const char* string, const char* substring);
inline char* stristr(char* string, const char* substring)
{
    return const_cast<char*>(stristr(static_cast<const char*>(string), substring));
}
void safe_snprintf(char* dest, size_t count, const char* args, ...) __attribute__((format(printf, 3, 4)));
void safe_strncpy(char* dest, const char* src, size_t count);
void safe_strncat(char* dest, const char* src, size_t count);
bool TerminatedString(const char* buffer, int size);
// True when `s` begins with `prefix`, letters compared without case (an
// empty prefix begins every text). It runs for every texture name of a
// compile and most names differ from a prefix in their first letter, so
// that letter is compared before the library call.
inline bool HasPrefixNoCase(const char* s, const char* prefix)
{
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (!prefix[0])
        return true;
    if (fold(s[0]) != fold(prefix[0]))
        return false;
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// Files and hosts are little-endian.
inline int32_t LittleLong(int32_t l) { return l; }
inline int16_t LittleShort(int16_t s) { return s; }
inline float LittleFloat(float f) { return f; }

// Files.
// Every input file is opened through OpenReadFile: it opens without
// waiting (a FIFO or device never blocks the run) and accepts only regular
// files. Null on failure with errno set; a file that is not regular gives
// EINVAL, and NotRegularFile tells that case apart for messages.
FILE* OpenReadFile(const char* filename, const char* mode = "rb");
bool NotRegularFile(const char* filename);
// The text for an open failure of errno err on filename: "not a regular
// file" for one that exists but is not regular, else the system's text.
const char* OpenFailureText(const char* filename, int err);
FILE* SafeOpenRead(const char* filename);
FILE* SafeOpenWrite(const char* filename);
void SafeRead(FILE* f, void* buffer, int count);
void SafeWrite(FILE* f, const void* buffer, int count);
int q_filelength(FILE* f);
bool q_exists(const char* filename);
// Reads the whole file into a zeroed block one byte longer than the file
// (so text ends with a NUL); the caller frees it with Free.
int LoadFile(const char* filename, char** bufferptr);

// An output file written complete and then renamed over the old one, so a
// failed or killed run leaves the old file (or none), never part of one.
// The data goes to a new file of a unique name in the target's folder,
// created exclusively (a planted link is never followed). When the target
// is a symbolic link, the file it leads to is replaced and the link stays;
// a replaced file keeps its permission bits. Failures end the run:
// "Error opening %s: %s" when the file cannot be made or put in place,
// "File write failure" when writing fails. The temporary file is removed
// when the writer is destroyed uncommitted and when the run ends early.
class ReplacementFile {
public:
    explicit ReplacementFile(const char* target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    FILE* Stream() { return m_file; }
    // Writes n bytes; a short write ends the run with "File write failure".
    void Write(const void* data, size_t n);
    // Closes the file and renames it over the target.
    void Commit();
    // Ends the run with "File write failure" after removing the temporary.
    [[noreturn]] void Fail();

private:
    void Discard();

    std::string m_target;  // the file replaced (the link's target for a link)
    std::string m_temp;
    FILE* m_file = nullptr;
};

// Memory: zeroed heap blocks; null on a failed allocation (the caller
// reports it as assume message 1).
void* AllocBlock(size_t size);
void FreeBlock(void* pointer);
void* Alloc(size_t size);
void Free(void* pointer);

// Wall-clock seconds since the whole second of the first call.
double I_FloatTime();
