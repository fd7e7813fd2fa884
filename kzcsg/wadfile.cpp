// Texture archives (WAD2/WAD3): reading their directories, choosing the lump
// of each used texture, and writing the texture lump of the level file and
// the archive "%s.wa_" of the referenced textures for the lighting stage.
//
// Archives are outside input. Every size, offset and count read from one is
// checked against the real file length before it is used, so a broken or
// hostile archive ends the run with a message naming the archive and the
// texture instead of reading outside the file or allocating from a bogus
// size.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/time.h>

#include "bspfile.h"
#include "csg.h"
#include "threads.h"

texlump_t g_miptex[MAX_MAP_TEXTURES];
int g_nummiptex = 0;

// An opened archive: its path entry, its file and the file's length.
struct texfile_t {
    wadpath_t* path;
    FILE* file;
    long length;
};
static std::vector<texfile_t> s_texfiles;
// Every directory entry of every opened archive, sorted by name once all
// archives are read.
static std::vector<texlump_t> s_lumpinfo;

void ResetTextureTables()
{
    for (texfile_t& t : s_texfiles)
        if (t.file)
            fclose(t.file);
    s_texfiles.clear();
    s_lumpinfo.clear();
    memset(g_miptex, 0, sizeof(g_miptex));
    g_nummiptex = 0;
    g_texmap.clear();
    g_numtexinfo = 0;
    ResetTexinfoIndex();
}

int TEX_NumDirectoryEntries()
{
    return (int)s_lumpinfo.size();
}

const texlump_t* TEX_DirectoryEntry(int i)
{
    return i >= 0 && (size_t)i < s_lumpinfo.size() ? &s_lumpinfo[i] : nullptr;
}

bool lump_sorter_by_name(const texlump_t& a, const texlump_t& b)
{
    return strcmp(a.lump.name, b.lump.name) < 0;
}

bool lump_sorter_by_wad_and_name(const texlump_t& a, const texlump_t& b)
{
    if (a.iTexFile != b.iTexFile)
        return a.iTexFile < b.iTexFile;
    return strcmp(a.lump.name, b.lump.name) < 0;
}

int FindMiptex(const char* name)
{
    if (strlen(name) > 15)
        Error("Texture name is too long (%s)\n", name);

    ThreadLock();
    for (int i = 0; i < g_nummiptex; i++) {
        if (!strcmp(name, g_miptex[i].lump.name)) {
            ThreadUnlock();
            return i;
        }
    }
    if (g_nummiptex >= MAX_MAP_TEXTURES) {
        ThreadUnlock();
        kzassume(false, assume_MAX_MAP_TEXTURES);
    }
    texlump_t& t = g_miptex[g_nummiptex];
    memset(&t, 0, sizeof(t));
    safe_strncpy(t.lump.name, name, sizeof(t.lump.name));
    int index = g_nummiptex++;
    ThreadUnlock();
    return index;
}

static long MilliSeconds()
{
    struct timeval tp;
    gettimeofday(&tp, nullptr);
    return (long)tp.tv_sec * 1000 + tp.tv_usec / 1000;
}

// ---------------------------------------------------------------------------
// Reading archives
// ---------------------------------------------------------------------------

void TEX_ReadWadDirectory(FILE* f, long length, const char* path, int texfile)
{
    if (length < (long)sizeof(wadheader_t)) {
        Log(" - ");
        Error("Wad file '%s' is truncated: %ld bytes, too short for its header", path, length);
    }
    wadheader_t header;
    if (!ReadWadHeader(f, header))
        Error("Wad file '%s': could not read its header", path);
    if (!WadIdentificationKnown(header)) {
        Log(" - ");
        Error("%s isn't a Wadfile!", path);
    }
    // The directory must lie inside the file: the count and the offset then
    // bound every read below.
    if (CheckWadDirectory(header, length) != wad_directory_ok) {
        Log(" - ");
        Error("Wad file '%s': its directory (%d entries at offset %d) lies outside the file (%ld bytes)", path,
              header.numlumps, header.infotableofs, length);
    }
    std::vector<lumpinfo_t> directory;
    const int read = ReadWadDirectory(f, header, directory);
    if (read < 0)
        Error("Wad file '%s': fseek to %d failed", path, header.infotableofs);
    if (read < header.numlumps)
        Error("Wad file '%s': could not read directory entry %d", path, read);

    for (const lumpinfo_t& lump : directory) {
        texlump_t entry;
        memset(&entry, 0, sizeof(entry));
        entry.lump = lump;
        entry.iTexFile = texfile;

        if (!TerminatedString(entry.lump.name, sizeof(entry.lump.name))) {
            entry.lump.name[sizeof(entry.lump.name) - 1] = '\0';
            Log(" - ");
            Warning("Unterminated texture name : wad[%s] texture[%d] name[%s]\n", path, (int)s_lumpinfo.size(),
                    entry.lump.name);
        }
        // Upper case up to the terminator, zeros after it.
        size_t len = strlen(entry.lump.name);
        for (size_t k = 0; k < len; k++)
            entry.lump.name[k] = (char)toupper((unsigned char)entry.lump.name[k]);
        memset(entry.lump.name + len, 0, sizeof(entry.lump.name) - len);

        if (entry.lump.disksize > LARGE_TEXTURE_BYTES) {
            Log(" - ");
            Warning("Larger than expected texture (%d bytes): '%s'", entry.lump.disksize, entry.lump.name);
        }
        s_lumpinfo.push_back(entry);
    }
}

// Opens an archive path, falling back on $WADROOT/<last directory>/<file>
// and the same text in lower case.
static FILE* OpenWad(const char* path)
{
    FILE* f = OpenReadFile(path, "rb");
    if (f)
        return f;
    const char* root = getenv("WADROOT");
    if (!root)
        return nullptr;
    std::string tried = std::string(root) + "/" + ExtractFile(ExtractFilePath(path).c_str()) + ExtractFile(path);
    f = OpenReadFile(tried.c_str(), "rb");
    if (f)
        return f;
    strlwr(tried.data());
    return OpenReadFile(tried.c_str(), "rb");
}

bool TEX_InitFromWad()
{
    Log("\n");
    for (int i = 0; i < g_iNumWadPaths; i++) {
        wadpath_t* wp = g_pWadPaths[i];
        if (!g_wadtextures)
            wp->referenced = false;
        for (const std::string& pattern : g_WadInclude)
            if (stristr(wp->path, pattern.c_str()))
                wp->referenced = false;
    }

    for (int i = 0; i < g_iNumWadPaths; i++) {
        wadpath_t* wp = g_pWadPaths[i];
        FILE* f = OpenWad(wp->path);
        if (!f) {
            Fatal(assume_COULD_NOT_FIND_WAD, "Could not open wad file %s", wp->path);
            continue;
        }
        long length = -1;
        if (fseek(f, 0, SEEK_END) == 0)
            length = ftell(f);
        if (length < 0 || length > INT32_MAX) {
            fclose(f);
            Error("Wad file '%s': could not determine its length", wp->path);
        }
        int texfile = (int)s_texfiles.size();
        s_texfiles.push_back({wp, f, length});
        size_t before = s_lumpinfo.size();
        TEX_ReadWadDirectory(f, length, wp->path, texfile);
        wp->totaltextures = (int)(s_lumpinfo.size() - before);
        kzassume(s_texfiles.size() < MAX_TEXFILES, assume_MAX_TEXFILES);
    }

    std::stable_sort(s_lumpinfo.begin(), s_lumpinfo.end(), lump_sorter_by_name);
    CheckFatal();
    return true;
}

// Range of directory entries with exactly this name.
static std::pair<std::vector<texlump_t>::const_iterator, std::vector<texlump_t>::const_iterator>
EntriesNamed(const char* name)
{
    texlump_t key;
    memset(&key, 0, sizeof(key));
    safe_strncpy(key.lump.name, name, sizeof(key.lump.name));
    return std::equal_range(s_lumpinfo.cbegin(), s_lumpinfo.cend(), key, lump_sorter_by_name);
}

const texlump_t* FindTexture(const texlump_t* source)
{
    auto range = EntriesNamed(source->lump.name);
    if (range.first == range.second) {
        Warning("::FindTexture() texture %s not found!", source->lump.name);
        if (!strcmp(source->lump.name, "NULL") || !strcmp(source->lump.name, "SKIP"))
            Log("Are you sure you included vorq.wad in your wadpath list?\n");
        return nullptr;
    }
    const texlump_t* best = &*range.first;
    // First entry of this name seen in each archive: a second one means a
    // damaged archive, which is reported once per archive.
    std::vector<std::pair<int, const texlump_t*>> first_in_archive;
    for (auto it = range.first; it != range.second; ++it) {
        const texlump_t* cand = &*it;
        auto seen = std::find_if(first_in_archive.begin(), first_in_archive.end(),
                                 [&](const std::pair<int, const texlump_t*>& p) { return p.first == cand->iTexFile; });
        if (seen == first_in_archive.end()) {
            first_in_archive.emplace_back(cand->iTexFile, cand);
        } else if (seen->second != nullptr) {
            Warning("Texture %s is in wad file %s more than once (lumps at %d and %d); the lump at the lower "
                    "position is used",
                    cand->lump.name, s_texfiles[cand->iTexFile].path->path, seen->second->lump.filepos,
                    cand->lump.filepos);
            seen->second = nullptr;
        }
        if (it == range.first)
            continue;
        bool best_inc = !s_texfiles[best->iTexFile].path->referenced;
        bool cand_inc = !s_texfiles[cand->iTexFile].path->referenced;
        if (cand_inc != best_inc) {
            if (cand_inc)
                best = cand;
        } else if (cand->iTexFile != best->iTexFile) {
            if (cand->iTexFile < best->iTexFile)
                best = cand;
        } else if (cand->lump.filepos < best->lump.filepos) {
            best = cand;
        }
    }
    return best;
}

// Checks a texture lump read from an archive: the record header, a sane
// size, and four mip levels inside the lump.
static void CheckMiptexLump(const uint8_t* data, int size, const char* texname, const char* wadpath)
{
    if (size < (int)sizeof(miptex_t))
        Error("Texture %s in wad file %s: lump of %d bytes is too small for a texture", texname, wadpath, size);
    miptex_t mt;
    memcpy(&mt, data, sizeof(mt));
    // The record's own name is copied into the level; every reader looks
    // for its NUL within the 16 bytes.
    if (!memchr(mt.name, '\0', sizeof(mt.name)))
        Error("Texture %s in wad file %s: the texture's own name has no terminating NUL within its 16 bytes", texname,
              wadpath);
    uint32_t w = mt.width, h = mt.height;
    if (w == 0 || h == 0 || w > MAX_WAD_TEXTURE_SIZE || h > MAX_WAD_TEXTURE_SIZE || (w % 16) != 0 || (h % 16) != 0)
        Error("Texture %s in wad file %s: bad size %ux%u (width and height must be multiples of 16 from 16 to %d)",
              texname, wadpath, w, h, MAX_WAD_TEXTURE_SIZE);
    for (int mip = 0; mip < MIPLEVELS; mip++) {
        uint64_t bytes = (uint64_t)(w >> mip) * (uint64_t)(h >> mip);
        uint64_t ofs = mt.offsets[mip];
        if (ofs < sizeof(miptex_t) || ofs + bytes > (uint64_t)size)
            Error("Texture %s in wad file %s: mip level %d (offset %u, %u bytes) lies outside its %d-byte lump",
                  texname, wadpath, mip, mt.offsets[mip], (unsigned)bytes, size);
    }
}

int LoadLump(const texlump_t* source, uint8_t* dest, int* texsize, int dest_maxsize, uint8_t** writewad_data,
             int* writewad_datasize)
{
    if (writewad_data)
        *writewad_data = nullptr;
    if (writewad_datasize)
        *writewad_datasize = 0;
    *texsize = 0;
    if (source->lump.filepos == 0)
        Error("::LoadLump() texture %s not found!", source->lump.name);
    kzassume(source->iTexFile >= 0 && (size_t)source->iTexFile < s_texfiles.size(), assume_first);
    const texfile_t& tf = s_texfiles[source->iTexFile];
    const lumpinfo_t& l = source->lump;

    if (!WadEntryInFile(l, tf.length))
        Error("Texture %s in wad file %s lies outside the file (position %d, %d bytes, file of %ld bytes)", l.name,
              tf.path->path, l.filepos, l.disksize, tf.length);

    if (fseek(tf.file, l.filepos, SEEK_SET) != 0) {
        Warning("fseek to %d failed\n", l.filepos);
        Error("File read failure");
    }
    // The size is bounded by the file length checked above.
    std::vector<uint8_t> data((size_t)l.disksize);
    if (l.disksize > 0 && fread(data.data(), 1, data.size(), tf.file) != data.size())
        Error("File read failure");
    CheckMiptexLump(data.data(), l.disksize, l.name, tf.path->path);
    *texsize = l.disksize;

    if (!tf.path->referenced) {
        Developer(DEVELOPER_LEVEL_MESSAGE, "Including texture %s\n", l.name);
        kzassume(dest_maxsize >= l.disksize, assume_MAX_MAP_MIPTEX);
        memcpy(dest, data.data(), data.size());
        return l.disksize;
    }

    kzassume(dest_maxsize >= (int)sizeof(miptex_t), assume_MAX_MAP_MIPTEX);
    miptex_t mt;
    memcpy(&mt, data.data(), sizeof(mt));
    for (int mip = 0; mip < MIPLEVELS; mip++)
        mt.offsets[mip] = 0;
    memcpy(dest, &mt, sizeof(mt));
    if (writewad_data) {
        *writewad_data = new uint8_t[data.size()];
        memcpy(*writewad_data, data.data(), data.size());
        *writewad_datasize = l.disksize;
    }
    return (int)sizeof(miptex_t);
}

void AddAnimatingTextures()
{
    static const char frames[] = "0123456789ABCDEFGHIJ";
    int base = g_nummiptex;
    for (int i = 0; i < base; i++) {
        if (g_miptex[i].lump.name[0] != '+' && g_miptex[i].lump.name[0] != '-')
            continue;
        char name[16];
        safe_strncpy(name, g_miptex[i].lump.name, sizeof(name));
        if (name[1] == '\0')
            continue;
        for (int j = 0; j < 20; j++) {
            name[1] = frames[j];
            auto range = EntriesNamed(name);
            if (range.first != range.second)
                FindMiptex(name);
        }
    }
    if (g_nummiptex - base)
        Log("added %i additional animating textures.\n", g_nummiptex - base);
}

// ---------------------------------------------------------------------------
// The texture lump and "%s.wa_"
// ---------------------------------------------------------------------------

void WriteMiptex()
{
    long start = MilliSeconds();
    TEX_InitFromWad();
    AddAnimatingTextures();
    long end = MilliSeconds();
    Verbose("TEX_InitFromWad & AddAnimatingTextures elapsed time = %ldms\n", end - start);

    start = MilliSeconds();
    for (int i = 0; i < g_nummiptex; i++) {
        const texlump_t* found = FindTexture(&g_miptex[i]);
        if (found) {
            g_miptex[i] = *found;
            s_texfiles[found->iTexFile].path->usedtextures++;
        } else {
            g_miptex[i].lump.filepos = 0;
            g_miptex[i].lump.disksize = 0;
            g_miptex[i].iTexFile = 0;
        }
    }
    end = MilliSeconds();
    Verbose("FindTextures elapsed time = %ldms\n", end - start);

    // Report: included archives first, then the referenced ones, which also
    // make up the world's "wad" key.
    char wadlist[_MAX_PATH];
    wadlist[0] = '\0';
    for (int pass = 0; pass < 2; pass++) {
        bool want_referenced = pass == 1;
        for (const texfile_t& tf : s_texfiles) {
            wadpath_t* wp = tf.path;
            if (wp->referenced != want_referenced)
                continue;
            if (g_bWadAutoDetect && wp->usedtextures == 0)
                continue;
            if (want_referenced) {
                Log("Using Wadfile: %s\n", wp->path);
                char file[_MAX_PATH];
                ExtractFile(wp->path, file);
                safe_strncat(wadlist, file, sizeof(wadlist));
                safe_strncat(wadlist, ";", sizeof(wadlist));
            } else {
                Log("Including Wadfile: %s\n", wp->path);
            }
            double percent = g_nummiptex ? (double)wp->usedtextures / g_nummiptex * 100 : 0.0;
            Log(" - Contains %i used texture%s, %2.2f percent of map (%d textures in wad)\n", wp->usedtextures,
                wp->usedtextures == 1 ? "" : "s", percent, wp->totaltextures);
        }
    }
    Log("\n");
    if (wadlist[0])
        Log("Wad files required to run the map: \"%s\"\n", wadlist);
    else
        Log("Wad files required to run the map: (None)\n");
    if (g_numentities > 0)
        SetKeyValue(&g_entities[0], "wad", wadlist);

    // Sort the used textures and renumber the projections to them.
    start = MilliSeconds();
    std::stable_sort(g_miptex, g_miptex + g_nummiptex, lump_sorter_by_wad_and_name);
    for (int i = 0; i < g_numtexinfo; i++) {
        int n = g_texinfo[i].miptex;
        kzassume(n >= 0 && (size_t)n < g_texmap.size(), assume_first);
        g_texinfo[i].miptex = FindMiptex(g_texmap[n].c_str());
    }
    g_texmap.clear();
    g_texmap.shrink_to_fit();
    ResetTexinfoIndex();
    end = MilliSeconds();
    Verbose("qsort(miptex) elapsed time = %ldms\n", end - start);

    // The texture lump.
    start = MilliSeconds();
    kzassume(g_dtexdata != nullptr, assume_ValidPointer);
    int64_t headerbytes = TextureTableSize(g_nummiptex);
    kzassume(headerbytes <= g_max_map_miptex, assume_MAX_MAP_MIPTEX);
    // The lump grows as the textures are added, so it is filled through
    // offsets: each reservation may move g_dtexdata.
    ReserveTexData(headerbytes);
    WriteTexCount(g_dtexdata, g_nummiptex);
    int64_t data = headerbytes;  // where the next record goes

    // The referenced textures for "%s.wa_" are collected first and the file
    // is written once every texture was read, so a broken archive leaves no
    // half-written file behind.
    std::vector<lumpinfo_t> wadir;
    std::vector<std::vector<uint8_t>> walumps;
    int64_t wapos = sizeof(wadheader_t);

    int64_t totaldisksize = 0;
    for (int i = 0; i < g_nummiptex; i++) {
        WriteTexOffset(g_dtexdata, i, (int32_t)data);
        int texsize = 0;
        uint8_t* wadata = nullptr;
        int wasize = 0;
        // Room for the whole texture (or its header when it stays in a
        // referenced archive); LoadLump checks the record against the room
        // left below the limit, which is all the buffer can hold when the
        // texture would not fit.
        int64_t room = g_max_map_miptex - data;
        int64_t need = std::max<int64_t>(g_miptex[i].lump.disksize, sizeof(miptex_t));
        ReserveTexData(data + std::max<int64_t>(0, std::min(need, room)));
        int len = LoadLump(&g_miptex[i], g_dtexdata + data, &texsize, (int)room, &wadata, &wasize);
        if (wadata) {
            walumps.emplace_back(wadata, wadata + wasize);
            lumpinfo_t e = g_miptex[i].lump;
            e.filepos = (int32_t)wapos;
            e.disksize = wasize;
            wadir.push_back(e);
            wapos += wasize;
            if (wapos > INT32_MAX)
                Error("%s.wa_ would grow beyond 2 GB", g_Mapname);
            delete[] wadata;
        }
        totaldisksize += texsize;
        kzassume(totaldisksize < g_max_map_miptex, assume_MAX_MAP_MIPTEX);
        if (len == 0)
            WriteTexOffset(g_dtexdata, i, -1);   // missing
        data += len;
    }
    g_texdatasize = (int)data;

    char wapath[_MAX_PATH];
    MapFileName(wapath, sizeof(wapath), ".wa_");
    // Written complete and then put in place of the old archive.
    ReplacementFile wa(wapath);
    wadheader_t waheader;
    memcpy(waheader.identification, "WAD3", 4);
    waheader.numlumps = 0;
    waheader.infotableofs = 0;
    wa.Write(&waheader, sizeof(waheader));
    for (const std::vector<uint8_t>& lump : walumps)
        wa.Write(lump.data(), lump.size());
    // Directory after the last lump, header at offset 0.
    for (const lumpinfo_t& e : wadir)
        wa.Write(&e, sizeof(e));
    waheader.numlumps = (int32_t)wadir.size();
    waheader.infotableofs = (int32_t)wapos;
    if (fseek(wa.Stream(), 0, SEEK_SET) != 0)
        wa.Fail();
    wa.Write(&waheader, sizeof(waheader));
    wa.Commit();

    Log("Texture usage is at %1.2f mb (of %1.2f mb MAX)\n", (double)totaldisksize / 1048576.0,
        (double)g_max_map_miptex / 1048576.0);
    end = MilliSeconds();
    Verbose("LoadLump() elapsed time = %ldms\n", end - start);
}
