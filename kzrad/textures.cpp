// Textures for reflectivity: the pixels and palette of every texture of the
// level, averaged into the colour a surface reflects. Textures stored whole
// in the texture lump come from there; the others from the map's own
// archive "%s.wa_", or when it is missing from the archives of the world's
// "wad" key, searched in the wad folders. All sizes and offsets of records
// read from files are checked in 64-bit arithmetic.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "assume.h"
#include "bspfile.h"
#include "entities.h"
#include "filelib.h"
#include "messages.h"
#include "levelvocab.h"
#include "rad.h"
#include "wadarchive.h"

// Builds the table of the level's textures and gives each one an average reflected colour.
// LoadTextures drives it: it drops the previous table, then fills each entry from a plain grey
// default, from the record in the map, or from an archive, and runs Reflectivity on the result.
// The archive list and its opened flag are shared state: the first texture that needs an archive
// opens the whole set, and the set is closed when the load ends. Wad folders have to be added
// before that first opening, because the list is not extended afterwards.
int g_numtextures;
// Holds g_numtextures entries, or is null when there are none. Each entry owns its canvas, which
// FreeTextures releases before the table itself.
radtexture_t* g_textures;

namespace {

constexpr int kPaletteBytes = 256 * 3;

// The struct has no destructor, so dropping an entry does not close its file; TryCloseWadFiles
// does that before it clears the list.
struct wadfile_t {
    std::string path;
    FILE* file = nullptr;
    std::vector<lumpinfo_t> lumps;  // sorted by name, case ignored
    int32_t length = 0;
};

std::vector<wadfile_t> g_wadfiles;
// Kept apart from the list because an opened set may be empty; testing the list instead would
// repeat the search and its warnings for every texture.
bool g_wadfiles_opened = false;

// The sort and the binary search must both use this order, or lookups would miss names that are
// present.
bool lump_sorter_by_name(const lumpinfo_t& a, const lumpinfo_t& b)
{
    return strcasecmp(a.name, b.name) < 0;
}

// Opens one archive by full path, or by name in the wad folders, reads and
// sorts its directory. A name found in no folder is collected through Fatal.
void OpenWadFile(const char* name, bool fullpath)
{
    wadfile_t wad;
    if (fullpath) {
        wad.file = OpenReadFile(name);
        if (!wad.file)
            Error("Couldn't open %s", name);
        wad.path = name;
    } else {
        // The first folder that has the file wins, so the order in which folders were added is
        // their priority.
        for (const std::string& dir : g_rad.waddirs) {
            std::string path = dir + "/" + name;
            wad.file = OpenReadFile(path.c_str());
            if (wad.file) {
                wad.path = path;
                break;
            }
        }
        if (!wad.file) {
            Fatal(assume_COULD_NOT_LOCATE_WAD, "Could not locate wad file %s", name);
            // Returning before the push keeps entries without an open file out of the list, and
            // lets the remaining names be tried.
            return;
        }
    }
    Log("Using Wadfile: %s\n", wad.path.c_str());
    g_wadfiles.push_back(std::move(wad));
    wadfile_t& w = g_wadfiles.back();
    // The path was moved into the list, so messages must take it from the stored entry. The
    // pointer and the reference hold until the next push_back, which only another call makes.
    const char* path = w.path.c_str();

    if (fseek(w.file, 0, SEEK_END) != 0)
        Error("File read failure: %s", path);
    long length = ftell(w.file);
    // The upper limit lets the length fit the 32-bit field that entries are later checked against.
    if (length < (long)sizeof(wadheader_t) || length > INT32_MAX)
        Error("Invalid wad file '%s'.", path);
    w.length = (int32_t)length;
    wadheader_t header;
    if (!ReadWadHeader(w.file, header))
        Error("File read failure: %s", path);
    if (!WadIdentificationKnown(header))
        Error("%s isn't a Wadfile!", path);
    if (CheckWadDirectory(header, w.length) != wad_directory_ok)
        Error("Invalid wad file '%s'.", path);
    int read = ReadWadDirectory(w.file, header, w.lumps);
    if (read != header.numlumps)
        Error("File read failure: %s", path);
    for (size_t i = 0; i < w.lumps.size(); i++) {
        lumpinfo_t& l = w.lumps[i];
        // Names must be terminated before the sort, since strcasecmp reads up to the terminator.
        // Cutting the name costs its last byte, so it then matches only under the shortened name.
        if (!TerminatedString(l.name, sizeof l.name)) {
            l.name[sizeof l.name - 1] = '\0';
            Warning("Unterminated texture name : wad[%s] texture[%d] name[%s]\n", path, (int)i, l.name);
        }
    }
    // A stable sort keeps entries of equal name in directory order, so lower_bound finds the one
    // listed first.
    std::stable_sort(w.lumps.begin(), w.lumps.end(), lump_sorter_by_name);
}

void TryOpenWadFiles()
{
    if (g_wadfiles_opened)
        return;
    g_wadfiles_opened = true;
    char wa[_MAX_PATH];
    MapFileName(wa, sizeof wa, ".wa_");
    if (q_exists(wa)) {
        // The map's own archive replaces the "wad" list altogether; the two are not combined.
        OpenWadFile(wa, true);
        return;
    }
    Warning("Couldn't open %s", wa);
    if (g_rad.waddirs.empty()) {
        Warning("No wad directories have been set.");
    } else {
        Log("Opening wad files from directories:\n");
        for (const std::string& dir : g_rad.waddirs)
            Log("  %s\n", dir.c_str());
    }
    std::string list = g_numentities ? ValueForKey(&g_entities[0], "wad") : "";
    size_t start = 0;
    // For "a.wad;b", of size 7, the pieces are "a.wad" with start moving to 6, then "b" with start
    // moving to 8, which ends the loop. A trailing semicolon yields one empty piece, which is
    // skipped.
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        std::string piece = list.substr(start, end - start);
        // This has to advance before the continue below, or an empty piece would loop forever.
        start = end + 1;
        if (piece.empty())
            continue;
        std::vector<char> file(piece.size() + 1);
        ExtractFile(piece.c_str(), file.data());
        std::string name = file.data();
        if (name.empty())
            continue;
        // An extracted name "b" becomes "b.wad"; a name with a dot anywhere is left as it is.
        if (name.find('.') == std::string::npos)
            name += ".wad";
        OpenWadFile(name.c_str(), false);
    }
    // Checked only after the whole list, so that all missing archives are reported together.
    CheckFatal();
}

void TryCloseWadFiles()
{
    if (!g_wadfiles_opened)
        return;
    for (wadfile_t& w : g_wadfiles)
        if (w.file)
            fclose(w.file);
    g_wadfiles.clear();
    g_wadfiles_opened = false;
}

// Copies a record's 16-byte name, terminated.
void RecordName(const uint8_t* record, char name[16])
{
    memcpy(name, record, 16);
    name[15] = '\0';
}

// Used when the map holds only the texture's name and size. Both are taken from the map first,
// then replaced by the archive's record, or by DefaultTexture when no archive has a usable one.
void LoadTextureFromWad(radtexture_t* tex, const miptex_t* header)
{
    RecordName(reinterpret_cast<const uint8_t*>(header->name), tex->name);
    tex->width = (int)header->width;
    tex->height = (int)header->height;
    // The comparison looks at the name alone, so the other fields of the key can stay zero.
    lumpinfo_t key = {};
    safe_strncpy(key.name, tex->name, sizeof key.name);
    std::vector<uint8_t> record;
    const wadfile_t* source = nullptr;
    for (const wadfile_t& w : g_wadfiles) {
        auto it = std::lower_bound(w.lumps.begin(), w.lumps.end(), key, lump_sorter_by_name);
        // lower_bound gives the first entry not less than the key, which may be a different name
        // or the end.
        if (it == w.lumps.end() || strcasecmp(it->name, tex->name))
            continue;
        Developer(DEVELOPER_LEVEL_MESSAGE, "Texture '%s': found in '%s'.\n", tex->name, w.path.c_str());
        // An unusable entry does not end the search; the next archive in opening order gets its
        // turn.
        if (it->type != WAD_TYPE_MIPTEX || it->compression != 0)
            continue;
        // The minimum size also covers the header copy in LoadTexture, which happens before that
        // function looks at the length.
        if (it->disksize < (int32_t)sizeof(miptex_t) || !WadEntryInFile(*it, w.length)) {
            Warning("Texture '%s': invalid texture data in '%s'.", tex->name, w.path.c_str());
            continue;
        }
        record.resize((size_t)it->disksize);
        if (fseek(w.file, it->filepos, SEEK_SET) != 0 || fread(record.data(), 1, record.size(), w.file) != record.size())
            Error("File read failure");
        if (!TerminatedString(reinterpret_cast<const char*>(record.data()), 16)) {
            Warning("Texture '%s': invalid texture data in '%s'.", tex->name, w.path.c_str());
            continue;
        }
        source = &w;
        break;
    }
    if (!source) {
        Warning("Texture '%s': texture is not found in wad files.", tex->name);
        // DefaultTexture writes into tex->name, so passing that same buffer would copy a string
        // onto itself.
        char name[16];
        safe_strncpy(name, tex->name, sizeof name);
        DefaultTexture(tex, name);
        return;
    }
    miptex_t found;
    memcpy(&found, record.data(), sizeof found);
    Developer(DEVELOPER_LEVEL_MESSAGE, "Texture '%s': name '%s', width %d, height %d.\n", tex->name, found.name,
              (int)found.width, (int)found.height);
    // A difference beyond case is only reported; LoadTexture then puts the record's own name in
    // place of the reference name.
    if (strcasecmp(found.name, tex->name))
        Warning("Texture '%s': texture name '%s' differs from its reference name '%s' in '%s'.", tex->name,
                found.name, tex->name, source->path.c_str());
    LoadTexture(tex, record.data(), (int64_t)record.size());
}

// Needs a filled palette and a canvas of width times height bytes. Both loaders provide these, so
// this must run after one of them.
void Reflectivity(radtexture_t* tex)
{
    // Each palette colour's share, per channel, computed once.
    double share[256][3];
    // A palette value of 128 with gamma 2 and scale 1 gives (128/255)^2, about 0.252. The table
    // keeps pow out of the pixel loop.
    for (int p = 0; p < 256; p++)
        for (int c = 0; c < 3; c++)
            share[p][c] = pow(tex->palette[p][c] / 255.0, (double)g_rad.texreflectgamma) * g_rad.texreflectscale;
    const bool masked = tex->name[0] == '{';
    double sum[3] = {0, 0, 0};
    const size_t pixels = (size_t)tex->width * (size_t)tex->height;
    for (size_t i = 0; i < pixels; i++) {
        uint8_t p = tex->canvas[i];
        // Skipped pixels add nothing but still count in the divisor. If half the pixels are masked
        // and the rest have a share of 0.5, the result is 0.25.
        if (masked && p == 255)
            continue;
        for (int c = 0; c < 3; c++)
            sum[c] += share[p][c];
    }
    for (int c = 0; c < 3; c++)
        tex->reflectivity[c] = (float)(sum[c] / (double)pixels);
    Developer(DEVELOPER_LEVEL_MESSAGE, "Texture '%s': reflectivity is (%f,%f,%f).\n", tex->name,
              tex->reflectivity[0], tex->reflectivity[1], tex->reflectivity[2]);
    float largest = std::max(tex->reflectivity[0], std::max(tex->reflectivity[1], tex->reflectivity[2]));
    // The small margin absorbs rounding; a reflection scale above 1 can take a bright texture past
    // it.
    if (largest > 1.00001f)
        Warning("Texture '%s': reflectivity (%f,%f,%f) greater than 1.0.", tex->name, tex->reflectivity[0],
                tex->reflectivity[1], tex->reflectivity[2]);
}

}  // namespace

void AddWadFolder(const char* path)
{
    // strnlen bounds the read, so a longer path is cut at MAX_WADDIR_PATH without a message.
    std::string folder(path, strnlen(path, MAX_WADDIR_PATH));
    g_rad.waddirs.push_back(std::move(folder));
}

// Every pixel is index 0 and every palette byte is 128, which makes a uniform mid grey. The entry
// must be zeroed or already loaded, because its old canvas is freed.
void DefaultTexture(radtexture_t* tex, const char* name)
{
    safe_strncpy(tex->name, name, sizeof tex->name);
    tex->width = DEFAULT_TEXTURE_SIZE;
    tex->height = DEFAULT_TEXTURE_SIZE;
    free(tex->canvas);
    tex->canvas = static_cast<uint8_t*>(calloc((size_t)tex->width * (size_t)tex->height, 1));
    kzassume(tex->canvas != nullptr, assume_NoMemory);
    memset(tex->palette, 128, sizeof tex->palette);
}

// The record must hold at least a whole miptex_t, and length counts the bytes from its start to
// the end of the available data. The entry's size, canvas and palette change only after all checks
// have passed.
void LoadTexture(radtexture_t* tex, const uint8_t* record, int64_t length)
{
    miptex_t mt;
    memcpy(&mt, record, sizeof mt);
    RecordName(record, tex->name);
    const uint64_t w = mt.width, h = mt.height;
    if (w < 1 || h < 1 || w % 16 || h % 16 || w > INT32_MAX || h > INT32_MAX)
        Error("Texture '%s': dimension (%dx%d) is not multiple of %d.", tex->name, (int)mt.width, (int)mt.height, 16);
    // Each level starts where the previous ends; 64-bit sums cannot wrap.
    uint64_t offset = sizeof(miptex_t);
    for (int mip = 0; mip < MIPLEVELS; mip++) {
        // For a 64x32 texture, level 0 takes 2048 bytes and level 1 takes 512, so the second
        // offset must be 2048 past the header. Gaps and reordered levels are refused.
        if (mt.offsets[mip] != offset)
            Error("Texture '%s': unexpected miptex offset.", tex->name);
        offset += (w >> mip) * (h >> mip);
    }
    // After the last level come a two-byte colour count and the 768 palette bytes.
    if ((uint64_t)length < offset + 2 + kPaletteBytes)
        Error("Texture '%s': no enough data.", tex->name);
    uint16_t palettecount;
    memcpy(&palettecount, record + offset, sizeof palettecount);
    if (palettecount != 256)
        Error("Texture '%s': palette size is not 256.", tex->name);
    tex->width = (int)w;
    tex->height = (int)h;
    free(tex->canvas);
    tex->canvas = static_cast<uint8_t*>(malloc((size_t)(w * h)));
    kzassume(tex->canvas != nullptr, assume_NoMemory);
    // Only level 0 is kept; the smaller levels matter just for locating the palette.
    memcpy(tex->canvas, record + sizeof(miptex_t), (size_t)(w * h));
    memcpy(tex->palette, record + offset + 2, kPaletteBytes);
}

void LoadTextures()
{
    if (!g_rad.notextures)
        Log("Load Textures:\n");
    FreeTextures();
    TryCloseWadFiles();  // archives left open by an earlier, ended load
    g_numtextures = GetTextureCount();
    if (g_numtextures) {
        // Zeroed memory is required: the loaders free the old canvas of an entry, which must be
        // null the first time.
        g_textures = static_cast<radtexture_t*>(calloc((size_t)g_numtextures, sizeof(radtexture_t)));
        kzassume(g_textures != nullptr, assume_NoMemory);
    }
    for (int i = 0; i < g_numtextures; i++) {
        radtexture_t* tex = &g_textures[i];
        if (g_rad.notextures) {
            DefaultTexture(tex, "DEFAULT");
        } else {
            const int32_t ofs = TextureRecordOffset(i);
            if (ofs < 0) {
                Warning("Invalid texture data in '%s'.", g_source);
                DefaultTexture(tex, "");
            } else {
                miptex_t header;
                memcpy(&header, g_dtexdata + ofs, sizeof header);
                // A nonzero first offset means the pixels are stored with the record; zero sends
                // the lookup to the archives.
                if (header.offsets[0] != 0) {
                    char name[16];
                    RecordName(g_dtexdata + ofs, name);
                    Developer(DEVELOPER_LEVEL_MESSAGE, "Texture '%s': found in '%s'.\n", name, g_source);
                    Developer(DEVELOPER_LEVEL_MESSAGE, "Texture '%s': name '%s', width %d, height %d.\n", name, name,
                              (int)header.width, (int)header.height);
                    LoadTexture(tex, g_dtexdata + ofs, (int64_t)g_texdatasize - ofs);
                } else {
                    // Opening here means a level with all its textures stored whole touches no
                    // archive. Repeated calls return at once.
                    TryOpenWadFiles();
                    LoadTextureFromWad(tex, &header);
                }
            }
        }
        Reflectivity(tex);
    }
    // No archive was opened in this mode, so there is nothing to close.
    if (g_rad.notextures)
        return;
    Log("%i textures referenced\n", g_numtextures);
    TryCloseWadFiles();
}

// Can be called repeatedly or before any load: with a count of zero the loop is skipped, and free
// accepts null.
void FreeTextures()
{
    for (int i = 0; i < g_numtextures; i++)
        free(g_textures[i].canvas);
    free(g_textures);
    g_textures = nullptr;
    g_numtextures = 0;
}
