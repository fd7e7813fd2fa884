// Recognition and removal of baked lightmap textures.
#include "bakedtex.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bspfile.h"
#include "filelib.h"
#include "messages.h"

namespace {

// A zeroed flag per entry, from the block allocator (assume message 1 when
// it fails).
class MarkTable {
public:
    explicit MarkTable(int count)
    {
        // The extra byte keeps the request non-empty when the count is zero, and a negative count
        // is treated as zero. Indexing does no range check, so callers test the index first.
        m_flags = static_cast<char*>(AllocBlock(static_cast<size_t>(count > 0 ? count : 0) + 1));
        kzassume(m_flags != nullptr, assume_NoMemory);
    }
    ~MarkTable() { FreeBlock(m_flags); }
    // The destructor frees the block, so a copied table would free it a second time.
    MarkTable(const MarkTable&) = delete;
    MarkTable& operator=(const MarkTable&) = delete;
    char& operator[](size_t i) { return m_flags[i]; }

private:
    char* m_flags;
};

}  // namespace

bool IsBakedTextureName(const char* name)
{
    char buf[16];
    // A name may fill its 16-byte field without a NUL, so the scan stops at 15 characters and the
    // local copy gets its own terminator.
    size_t len = strnlen(name, 15);
    memcpy(buf, name, len);
    buf[len] = '\0';
    if (len <= 5)
        return false;
    static const char rad[] = "_rad";
    // The first character is free and case is ignored: "a_RAD12" passes. The casts keep characters
    // above 127 from reaching the ctype functions as negative values, which is undefined.
    for (int i = 0; i < 4; i++)
        if (tolower(static_cast<unsigned char>(buf[1 + i])) != rad[i])
            return false;
    return isdigit(static_cast<unsigned char>(buf[5])) != 0;
}

int ParseImplicitTexinfoFromTexture(int miptex)
{
    int count = GetTextureCount();
    if (miptex < 0 || miptex >= count) {
        Warning("ParseImplicitTexinfoFromTexture: internal error: invalid texture number %d.", miptex);
        return -1;
    }
    // A record that overlaps the offset table is refused too: the table is
    // rewritten when baked textures are removed.
    int32_t ofs = TextureRecordOffset(miptex);
    if (ofs < 0 || ofs < TextureTableSize(count))
        return -1;
    // Records need not be 4-byte aligned in the lump: read the name bytes
    // without forming a miptex_t pointer.
    const char* mtname = reinterpret_cast<const char*>(g_dtexdata + ofs + offsetof(miptex_t, name));
    char name[16];
    size_t len = strnlen(mtname, 15);
    memcpy(name, mtname, len);
    name[len] = '\0';
    if (!IsBakedTextureName(name))
        return -1;
    // Parsing stops at the first non-digit, so "a_rad12x" yields 12. At most ten digits fit after
    // the prefix, which can exceed an int; the range test runs on the long before it is narrowed.
    long number = strtol(name + 5, nullptr, 10);
    if (number >= 0 && number < g_numtexinfo)
        return static_cast<int>(number);
    Warning("Invalid index of original texinfo: %d parsed from texture name '%s'.",
            number > INT_MAX ? INT_MAX : static_cast<int>(number), name);
    return -1;
}

int GetTexinfoThroughBaking(int texinfo)
{
    if (texinfo < 0 || texinfo >= g_numtexinfo)
        return texinfo;
    int miptex = g_texinfo[texinfo].miptex;
    // Handled here because the parser would warn about -1 as an invalid texture number.
    if (miptex == -1)
        return texinfo;
    // Only one step is taken: the projection found is not itself looked up again.
    int original = ParseImplicitTexinfoFromTexture(miptex);
    return original != -1 ? original : texinfo;
}

void DeleteEmbeddedLightmaps()
{
    int restoredfaces = 0;
    int removedtexinfos = 0;
    int removedtextures = 0;

    // Faces are restored before anything is trimmed, because the parser checks numbers against the
    // current g_numtexinfo and the usage marks below must reflect the restored faces.
    for (int i = 0; i < g_numfaces; i++) {
        dface_t& f = g_dfaces[i];
        int t = GetTexinfoThroughBaking(f.texinfo);
        // A projection number that the face record cannot hold is left alone.
        if (t != f.texinfo && t >= 0 && t <= INT16_MAX) {
            f.texinfo = static_cast<int16_t>(t);
            restoredfaces++;
        }
    }

    MarkTable texinfoused(g_numtexinfo);
    for (int i = 0; i < g_numfaces; i++) {
        int t = g_dfaces[i].texinfo;
        if (t >= 0 && t < g_numtexinfo)
            texinfoused[static_cast<size_t>(t)] = 1;
    }

    int oldcount = GetTextureCount();
    // Only the tail is trimmed, since faces refer to projections by index and a gap would renumber
    // the later ones. With ten projections, 8 and 9 baked and unused and 7 in use, the count
    // becomes 8.
    while (g_numtexinfo > 0) {
        int t = g_numtexinfo - 1;
        int miptex = g_texinfo[t].miptex;
        if (texinfoused[static_cast<size_t>(t)] || miptex < 0 || miptex >= oldcount ||
            ParseImplicitTexinfoFromTexture(miptex) == -1)
            break;
        g_numtexinfo--;
        removedtexinfos++;
    }

    MarkTable textureused(oldcount);
    // Marking waits until the projections are trimmed; otherwise the dropped ones would still hold
    // their textures in use.
    for (int t = 0; t < g_numtexinfo; t++) {
        int miptex = g_texinfo[t].miptex;
        if (miptex >= 0 && miptex < oldcount)
            textureused[static_cast<size_t>(miptex)] = 1;
    }

    int newcount = oldcount;
    while (newcount > 0 && !textureused[static_cast<size_t>(newcount - 1)] &&
           ParseImplicitTexinfoFromTexture(newcount - 1) != -1)
        newcount--;

    if (newcount < oldcount) {
        // The kept records are those before the first dropped texture's
        // record. A kept record after that point would be cut off, so the
        // textures are then left as they are.
        int32_t cut = ReadTexOffset(g_dtexdata, newcount);
        bool keptafter = false;
        for (int i = 0; i < newcount; i++)
            if (ReadTexOffset(g_dtexdata, i) >= cut)
                keptafter = true;
        if (keptafter) {
            Warning("DeleteEmbeddedLightmaps: texture records are out of order; baked textures kept.");
            newcount = oldcount;
        }
    }
    if (newcount < oldcount) {
        // Texture newcount passed the parser in the loop above, so its offset is at or beyond the
        // end of the old table and the subtraction below cannot go negative.
        int32_t cut = ReadTexOffset(g_dtexdata, newcount);
        size_t oldtableend = static_cast<size_t>(TextureTableSize(oldcount));
        size_t newtableend = static_cast<size_t>(TextureTableSize(newcount));
        size_t bytes = static_cast<size_t>(cut) - oldtableend;
        // Each dropped entry shortens the table by 4 bytes. Going from 10 textures to 8 moves the
        // table end from 44 to 36, so a record at offset 100 moves to 92. Negative offsets mark
        // missing textures and stay unchanged.
        int32_t shift = 4 * (oldcount - newcount);
        for (int i = 0; i < newcount; i++) {
            int32_t ofs = ReadTexOffset(g_dtexdata, i);
            if (ofs >= 0)
                WriteTexOffset(g_dtexdata, i, ofs - shift);
        }
        // Source and destination can overlap, which memmove allows and memcpy does not.
        memmove(g_dtexdata + newtableend, g_dtexdata + oldtableend, bytes);
        WriteTexCount(g_dtexdata, newcount);
        // Everything from the cut onward leaves the lump; the buffer keeps its allocated size.
        g_texdatasize = static_cast<int>(newtableend + bytes);
        removedtextures = oldcount - newcount;
    }

    if (restoredfaces || removedtexinfos || removedtextures)
        Log("DeleteEmbeddedLightmaps: restored %d faces, removed %d texinfos and %d textures.\n",
            restoredfaces, removedtexinfos, removedtextures);
}
