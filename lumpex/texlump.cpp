// Texture lump export to a texture archive "%s.wad" (plus, with the list
// flag, a texture list "%s.tex") and import back into the level.
//
// Plain mode keeps every record at its place, so an exported archive
// imports back to the same lump. List mode puts only the textures with
// pixels into the archive; the list names every texture of the lump in
// order, and the import rebuilds the lump by name, writing header-only
// records for textures that are not in the archive.
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "filelib.h"
#include "levelvocab.h"
#include "lumpex.h"
#include "messages.h"

namespace {

// Texture count of the lump (0 for an empty lump).
int32_t LumpCount()
{
    return g_texdatasize >= 4 ? ReadTexCount(g_dtexdata) : 0;
}

int32_t LumpOffset(int32_t i)
{
    return ReadTexOffset(g_dtexdata, i);
}

// The 40-byte record header of a texture that is not missing (the loader has
// checked that it lies inside the lump).
miptex_t LumpRecord(int32_t offset)
{
    miptex_t mt;
    memcpy(&mt, g_dtexdata + offset, sizeof mt);
    return mt;
}

// Size of the record at `offset`: up to the next higher offset of any
// texture, or to the end of the lump.
int32_t RecordSize(int32_t count, int32_t offset)
{
    int64_t end = g_texdatasize;
    for (int32_t j = 0; j < count; j++) {
        const int32_t o = LumpOffset(j);
        if (o > offset && o < end)
            end = o;
    }
    return static_cast<int32_t>(end - offset);
}

// Length of a record's name within its 16 bytes.
size_t NameLength(const char* name)
{
    size_t n = 0;
    while (n < 16 && name[n])
        n++;
    return n;
}

// The lump must be one the loader accepts: count, offset table and record
// headers inside the lump.
void CheckLumpForExport()
{
    const int32_t count = LumpCount();
    if (g_texdatasize == 0)
        return;
    if (count < 0 || TextureTableSize(count) > g_texdatasize)
        Error("Texture lump of %d bytes does not hold its %d texture offsets", g_texdatasize, count);
    for (int32_t i = 0; i < count; i++) {
        const int32_t o = LumpOffset(i);
        if (o >= 0 && static_cast<int64_t>(o) + static_cast<int64_t>(sizeof(miptex_t)) > g_texdatasize)
            Error("Texture %d at offset %d lies outside the texture lump of %d bytes", i, o, g_texdatasize);
    }
}

void SeekOrFail(FILE* f, long offset, const char* failure)
{
    if (fseek(f, offset, SEEK_SET) != 0)
        Error("%s", failure);
}

int64_t FileLength(FILE* f)
{
    const long pos = ftell(f);
    if (fseek(f, 0, SEEK_END) != 0)
        Error("File read failure");
    const long end = ftell(f);
    if (pos < 0 || end < 0 || fseek(f, pos, SEEK_SET) != 0)
        Error("File read failure");
    return end;
}

// A refused archive: its header or directory does not fit the file.
[[noreturn]] void BadArchive(const char* wadname, const char* what)
{
    Error("Texture archive %s is damaged: %s", wadname, what);
}

}  // namespace

// ---------------------------------------------------------------------------
// Export

void ExportTextures(bool parse)
{
    CheckLumpForExport();
    const int32_t count = LumpCount();
    const int64_t tableSize = TextureTableSize(count);

    char wadname[_MAX_PATH];
    char texname[_MAX_PATH];
    MapFileName(wadname, sizeof wadname, ".wad");
    MapFileName(texname, sizeof texname, ".tex");

    // The archive is written complete and then put in place of the old one,
    // so a failed export keeps the archive of an earlier one.
    ReplacementFile wadout(wadname);
    FILE* wad = wadout.Stream();
    Log("\nWriting %s.\n", wadname);
    unlink(texname);

    std::vector<lumpinfo_t> directory;
    wadheader_t header;
    memcpy(header.identification, "WAD3", 4);

    if (!parse) {
        // Header, then every record as it lies in the lump, then one entry
        // per texture.
        const int64_t recordBytes = g_texdatasize - tableSize;  // -4 for an empty lump
        header.numlumps = count;
        header.infotableofs = static_cast<int32_t>(12 + recordBytes);
        SafeWrite(wad, &header, sizeof header);
        if (recordBytes > 0)
            SafeWrite(wad, g_dtexdata + tableSize, static_cast<int>(recordBytes));
        directory.resize(static_cast<size_t>(count));
        if (!directory.empty())
            memset(directory.data(), 0, directory.size() * sizeof(lumpinfo_t));
        for (int32_t i = 0; i < count; i++) {
            lumpinfo_t& e = directory[static_cast<size_t>(i)];
            const int32_t o = LumpOffset(i);
            e.filepos = static_cast<int32_t>(o - tableSize + 12);
            if (o >= 0) {
                const miptex_t mt = LumpRecord(o);
                e.disksize = e.size = RecordSize(count, o);
                e.type = mt.offsets[0] != 0 ? WAD_TYPE_MIPTEX : WAD_TYPE_HEADER;
                memcpy(e.name, mt.name, sizeof e.name);
            } else {
                e.disksize = e.size = 0;
                e.type = WAD_TYPE_HEADER;
                safe_strncpy(e.name, "\rTEXTUREMISSING", sizeof e.name);
            }
        }
        if (!directory.empty())
            SafeWrite(wad, directory.data(), static_cast<int>(directory.size() * sizeof(lumpinfo_t)));
        wadout.Commit();
        return;
    }

    ReplacementFile listout(texname);
    FILE* list = listout.Stream();
    Log("\nWriting %s.\n", texname);
    if (fprintf(list, "%d\r\n", count) < 0)
        Error("File write failure");
    SeekOrFail(wad, 12, "File write failure");
    int64_t filepos = 12;
    for (int32_t i = 0; i < count; i++) {
        const int32_t o = LumpOffset(i);
        if (o < 0) {
            if (fprintf(list, "[-1]\r\n") < 0)
                Error("File write failure");
            continue;
        }
        const miptex_t mt = LumpRecord(o);
        if (mt.offsets[0] != 0) {
            const int32_t size = RecordSize(count, o);
            SafeWrite(wad, g_dtexdata + o, size);
            lumpinfo_t e;
            memset(&e, 0, sizeof e);
            e.filepos = static_cast<int32_t>(filepos);
            e.disksize = e.size = size;
            e.type = WAD_TYPE_MIPTEX;
            memcpy(e.name, mt.name, sizeof e.name);
            directory.push_back(e);
            filepos += size;
        }
        const size_t len = NameLength(mt.name);
        if (fprintf(list, "[%d]", static_cast<int>(len)) < 0 || fwrite(mt.name, 1, len, list) != len ||
            fprintf(list, " %d %d\r\n", static_cast<int>(mt.width), static_cast<int>(mt.height)) < 0)
            Error("File write failure");
    }
    if (!directory.empty())
        SafeWrite(wad, directory.data(), static_cast<int>(directory.size() * sizeof(lumpinfo_t)));
    header.numlumps = static_cast<int32_t>(directory.size());
    header.infotableofs = static_cast<int32_t>(filepos);
    SeekOrFail(wad, 0, "File write failure");
    SafeWrite(wad, &header, sizeof header);
    wadout.Commit();
    listout.Commit();
}

// ---------------------------------------------------------------------------
// Import

namespace {

// Every directory entry is checked before any is used: sizes must not be
// negative, and an entry holding bytes must lie inside the file. (A plain
// export stores a missing texture as an entry of no bytes at a position
// that may be negative.)
void CheckDirectory(const std::vector<lumpinfo_t>& directory, int64_t length, const char* wadname)
{
    for (const lumpinfo_t& e : directory) {
        if (e.disksize < 0 || e.size < 0)
            BadArchive(wadname, "an entry has a negative size");
        if (e.disksize > 0 && !WadEntryInFile(e, length))
            BadArchive(wadname, "an entry reaches past the end of the file");
    }
}

// Reads and checks the archive header and directory.
void ReadArchive(FILE* wad, const char* wadname, wadheader_t& header, std::vector<lumpinfo_t>& directory)
{
    const int64_t length = FileLength(wad);
    if (length < static_cast<int64_t>(sizeof header))
        BadArchive(wadname, "the file is shorter than its header");
    if (!ReadWadHeader(wad, header))
        Error("File read failure");
    switch (CheckWadDirectory(header, length)) {
    case wad_directory_negative_count: BadArchive(wadname, "negative entry count");
    case wad_directory_outside: BadArchive(wadname, "the directory lies outside the file");
    case wad_directory_ok: break;
    }
    const int read = ReadWadDirectory(wad, header, directory);
    if (read != header.numlumps)
        Error("File read failure");
    CheckDirectory(directory, length, wadname);
}

void PlainImport(FILE* wad, const char* wadname)
{
    wadheader_t header;
    const int64_t length = FileLength(wad);
    if (length < static_cast<int64_t>(sizeof header))
        BadArchive(wadname, "the file is shorter than its header");
    SafeRead(wad, &header, sizeof header);
    const int64_t n = header.numlumps;
    if (n < 0)
        BadArchive(wadname, "negative entry count");
    const int64_t tableSize = TextureTableSize(n);
    // An archive of an empty lump has no records and its directory "before"
    // them (offset 8); every other directory follows the records.
    const bool emptyLump = n == 0 && header.infotableofs == 8;
    if (!emptyLump && (header.infotableofs < 12 || header.infotableofs + 32 * n > length))
        BadArchive(wadname, "the directory lies outside the file");
    const int64_t lumpSize = emptyLump ? 0 : tableSize + (header.infotableofs - 12);
    kzassume(lumpSize < g_max_map_miptex, assume_MAX_MAP_MIPTEX);

    if (emptyLump) {
        g_texdatasize = 0;
        return;
    }
    ReserveTexData(lumpSize);
    SafeRead(wad, g_dtexdata + tableSize, static_cast<int>(header.infotableofs - 12));
    std::vector<lumpinfo_t> directory(static_cast<size_t>(n));
    if (n)
        SafeRead(wad, directory.data(), static_cast<int>(n * 32));
    CheckDirectory(directory, length, wadname);

    WriteTexCount(g_dtexdata, static_cast<int32_t>(n));
    for (int64_t i = 0; i < n; i++) {
        // A negative offset marks a missing texture; any other must hold a
        // whole record header inside the lump.
        const int64_t o = tableSize + directory[static_cast<size_t>(i)].filepos - 12;
        if (o >= 0 && o + static_cast<int64_t>(sizeof(miptex_t)) > lumpSize)
            BadArchive(wadname, "a texture lies outside the records");
        if (o < INT32_MIN)
            BadArchive(wadname, "a texture lies outside the records");
        WriteTexOffset(g_dtexdata, static_cast<int>(i), static_cast<int32_t>(o));
    }
    g_texdatasize = static_cast<int>(lumpSize);
}

// Skips white space in the list.
void SkipSpace(FILE* f)
{
    int c;
    while ((c = fgetc(f)) != EOF && isspace(c)) {
    }
    if (c != EOF)
        ungetc(c, f);
}

// Reads a decimal number as "%d" does (white space first, an optional
// sign); values beyond the int range saturate instead of overflowing.
bool ReadListInt(FILE* f, int& value)
{
    SkipSpace(f);
    int c = fgetc(f);
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = fgetc(f);
    }
    if (c == EOF || !isdigit(c)) {
        if (c != EOF)
            ungetc(c, f);
        return false;
    }
    long long v = 0;
    while (c != EOF && isdigit(c)) {
        if (v < 0x100000000LL)
            v = v * 10 + (c - '0');
        c = fgetc(f);
    }
    if (c != EOF)
        ungetc(c, f);
    if (negative)
        v = -v;
    value = static_cast<int>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    return true;
}

// Reads "[%d]": the length of the next name, or a negative number for a
// missing texture.
bool ReadListLength(FILE* f, int& value)
{
    SkipSpace(f);
    if (fgetc(f) != '[')
        return false;
    if (!ReadListInt(f, value))
        return false;
    return fgetc(f) == ']';
}

void ListImport(FILE* wad, FILE* list, const char* wadname)
{
    wadheader_t header;
    std::vector<lumpinfo_t> directory;
    ReadArchive(wad, wadname, header, directory);
    const int64_t wadLength = FileLength(wad);

    int count = 0;
    if (!ReadListInt(list, count))
        Error("File read failure");
    if (count < 0)
        Error("File read failure");
    const int64_t tableSize = TextureTableSize(count);
    kzassume(tableSize < g_max_map_miptex, assume_MAX_MAP_MIPTEX);
    ReserveTexData(tableSize);
    int64_t lumpSize = tableSize;
    WriteTexCount(g_dtexdata, count);

    for (int i = 0; i < count; i++) {
        int len = 0;
        if (!ReadListLength(list, len))
            Error("File read failure");
        if (len < 0) {
            WriteTexOffset(g_dtexdata, static_cast<int>(i), -1);
            continue;
        }
        if (len > 15)
            Error("Texture name is too long");
        char name[16];
        memset(name, 0, sizeof name);
        SafeRead(list, name, len);
        int width = 0;
        int height = 0;
        if (!ReadListInt(list, width) || !ReadListInt(list, height))
            Error("File read failure");

        WriteTexOffset(g_dtexdata, static_cast<int>(i), static_cast<int32_t>(lumpSize));
        const lumpinfo_t* match = nullptr;
        for (const lumpinfo_t& e : directory) {
            if (NameLength(e.name) == static_cast<size_t>(len) && !strncasecmp(e.name, name, static_cast<size_t>(len))) {
                match = &e;
                break;
            }
        }
        if (match) {
            if (!WadEntryInFile(*match, wadLength))
                BadArchive(wadname, "a texture lies outside the file");
            if (match->disksize < static_cast<int32_t>(sizeof(miptex_t)))
                BadArchive(wadname, "a texture record is shorter than its header");
            SeekOrFail(wad, match->filepos, "File read failure");
            const int64_t at = lumpSize;
            lumpSize += match->disksize;
            kzassume(lumpSize < g_max_map_miptex, assume_MAX_MAP_MIPTEX);
            ReserveTexData(lumpSize);
            SafeRead(wad, g_dtexdata + at, match->disksize);
        } else {
            const int64_t at = lumpSize;
            lumpSize += sizeof(miptex_t);
            kzassume(lumpSize < g_max_map_miptex, assume_MAX_MAP_MIPTEX);
            ReserveTexData(lumpSize);
            miptex_t mt;
            memset(&mt, 0, sizeof mt);
            memcpy(mt.name, name, sizeof mt.name);
            mt.width = static_cast<uint32_t>(width);
            mt.height = static_cast<uint32_t>(height);
            memcpy(g_dtexdata + at, &mt, sizeof mt);
        }
    }
    g_texdatasize = static_cast<int>(lumpSize);
}

}  // namespace

void ImportTexturesFrom(FILE* wad, FILE* list, const char* wadname)
{
    if (list)
        ListImport(wad, list, wadname);
    else
        PlainImport(wad, wadname);
}

void ImportTextures(bool parse)
{
    char wadname[_MAX_PATH];
    char texname[_MAX_PATH];
    MapFileName(wadname, sizeof wadname, ".wad");
    MapFileName(texname, sizeof texname, ".tex");
    FILE* wad = SafeOpenRead(wadname);
    Log("\nReading %s.\n", wadname);
    FILE* list = nullptr;
    if (parse) {
        list = SafeOpenRead(texname);
        Log("\nReading %s.\n", texname);
    }
    ImportTexturesFrom(wad, list, wadname);
    fclose(wad);
    if (list)
        fclose(list);
}
