// Path, string, file and block-memory helpers shared by every tool.
// File opening and I/O that fail end the run through Error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#define _MAX_PATH 4096   // bytes of every file-name buffer

// Paths: '/' and '\\' both separate directories.
char* FlipSlashes(char* path);
void StripExtension(char* path);
void DefaultExtension(char* path, const char* extension);
void ExtractFilePath(const char* path, char* dest);
void ExtractFile(const char* path, char* dest);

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

// Files and hosts are little-endian.
inline int32_t LittleLong(int32_t l) { return l; }
inline int16_t LittleShort(int16_t s) { return s; }
inline float LittleFloat(float f) { return f; }

// Files.
FILE* SafeOpenRead(const char* filename);
FILE* SafeOpenWrite(const char* filename);
void SafeRead(FILE* f, void* buffer, int count);
void SafeWrite(FILE* f, const void* buffer, int count);
int q_filelength(FILE* f);
bool q_exists(const char* filename);
// Reads the whole file into a zeroed block one byte longer than the file
// (so text ends with a NUL); the caller frees it with Free.
int LoadFile(const char* filename, char** bufferptr);

// Memory: zeroed heap blocks; null on a failed allocation (the caller
// reports it as assume message 1).
void* AllocBlock(size_t size);
void FreeBlock(void* pointer);
void* Alloc(size_t size);
void Free(void* pointer);

// Wall-clock seconds since the whole second of the first call.
double I_FloatTime();
