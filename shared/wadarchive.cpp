// Low-level reading of texture archives.
#include "wadarchive.h"

#include <cstring>

#include "filelib.h"

// Reads the header and directory of a texture archive and checks their numbers against the file
// length. A reader goes from header to identification, directory check, directory read and then
// the check of each entry before using its lump. Both reading functions seek for themselves, so
// the position of the file on entry does not matter.
bool ReadWadHeader(FILE* f, wadheader_t& header)
{
    if (fseek(f, 0, SEEK_SET) != 0 || fread(&header, 1, sizeof header, f) != sizeof header)
        return false;
    header.numlumps = LittleLong(header.numlumps);
    header.infotableofs = LittleLong(header.infotableofs);
    return true;
}

bool WadIdentificationKnown(const wadheader_t& header)
{
    return !strncmp(header.identification, "WAD2", 4) || !strncmp(header.identification, "WAD3", 4);
}

wad_directory_check_e CheckWadDirectory(const wadheader_t& header, int64_t length)
{
    if (header.numlumps < 0)
        return wad_directory_negative_count;
    // The directory may end exactly at the end of the file: 2 entries at offset 100 need a length
    // of 164.
    if (header.infotableofs < 0 ||
        (int64_t)header.infotableofs + (int64_t)header.numlumps * (int64_t)sizeof(lumpinfo_t) > length)
        return wad_directory_outside;
    return wad_directory_ok;
}

int ReadWadDirectory(FILE* f, const wadheader_t& header, std::vector<lumpinfo_t>& directory)
{
    directory.clear();
    if (header.numlumps <= 0)
        return 0;
    if (fseek(f, header.infotableofs, SEEK_SET) != 0)
        return -1;
    directory.resize((size_t)header.numlumps);
    const size_t read = fread(directory.data(), sizeof(lumpinfo_t), directory.size(), f);
    // After a short read only whole entries stay, so neither the loop below nor the caller sees
    // unread ones.
    directory.resize(read);
    for (lumpinfo_t& e : directory) {
        e.filepos = LittleLong(e.filepos);
        e.disksize = LittleLong(e.disksize);
        e.size = LittleLong(e.size);
    }
    return (int)read;
}

bool WadEntryInFile(const lumpinfo_t& entry, int64_t length)
{
    return entry.filepos >= 0 && entry.disksize >= 0 && (int64_t)entry.filepos + (int64_t)entry.disksize <= length;
}
