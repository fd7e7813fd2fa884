// Texture archives (wad files, "WAD2" and "WAD3"): the header and directory
// records, and the low-level reading of both with the checks every reader
// needs. Each tool words its own messages from the results.
//
// Layout (little-endian): a 12-byte header (identification, entry count,
// directory offset), lumps anywhere in the file, and at the directory
// offset one 32-byte entry per lump.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct wadheader_t {
    char identification[4];  // "WAD2" or "WAD3" ("WAD3" is written)
    int32_t numlumps;        // directory entries
    int32_t infotableofs;    // file offset of the directory
};
static_assert(sizeof(wadheader_t) == 12, "texture archive header is 12 bytes");

struct lumpinfo_t {
    int32_t filepos;   // file offset of the lump
    int32_t disksize;  // bytes of the lump in the file
    int32_t size;      // bytes of the lump in memory
    int8_t type;       // WAD_TYPE_MIPTEX for a texture record
    int8_t compression;
    int8_t pad1, pad2;
    char name[16];     // NUL-terminated within its 16 bytes (readers check)
};
static_assert(sizeof(lumpinfo_t) == 32, "texture archive directory entry is 32 bytes");
static_assert(offsetof(lumpinfo_t, type) == 12 && offsetof(lumpinfo_t, name) == 16, "lumpinfo_t layout");

#define WAD_TYPE_MIPTEX 67  // a texture record with pixels (0x43)
#define WAD_TYPE_HEADER 0   // a header-only texture record

// Reads the 12-byte header at offset 0 (fields in host order); false when
// the seek or the read fails.
bool ReadWadHeader(FILE* f, wadheader_t& header);
// The identification is "WAD2" or "WAD3".
bool WadIdentificationKnown(const wadheader_t& header);

enum wad_directory_check_e {
    wad_directory_ok,
    wad_directory_negative_count,  // the entry count is negative
    wad_directory_outside,         // negative offset, or the directory ends beyond the file
};
// Checks that the whole directory lies inside a file of `length` bytes (in
// 64-bit arithmetic, so no count or offset can overflow the test). Once it
// passes, the count and the offset bound every directory read.
wad_directory_check_e CheckWadDirectory(const wadheader_t& header, int64_t length);

// Reads the directory of a checked header into `directory` (fields in host
// order). Returns the number of entries read: header.numlumps when all
// were, fewer when a read failed, -1 when the seek to the directory failed.
int ReadWadDirectory(FILE* f, const wadheader_t& header, std::vector<lumpinfo_t>& directory);

// The entry's lump lies inside a file of `length` bytes: position and disk
// size not negative and their sum within the file.
bool WadEntryInFile(const lumpinfo_t& entry, int64_t length);
