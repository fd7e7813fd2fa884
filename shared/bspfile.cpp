// Level file tables, loading and writing.
#include "bspfile.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "filelib.h"
#include "messages.h"

int g_nummodels;
dmodel_t g_dmodels[MAX_MAP_MODELS];

int g_visdatasize;
uint8_t g_dvisdata[MAX_MAP_VISIBILITY];

int g_lightdatasize;
uint8_t* g_dlightdata;

int g_texdatasize;
uint8_t* g_dtexdata;

int g_entdatasize;
char g_dentdata[MAX_MAP_ENTSTRING];

int g_numleafs;
bspleaf_t g_dleafs[MAX_MAP_LEAFS];

int g_numplanes;
dplane_t g_dplanes[MAX_MAP_PLANES];

int g_numvertexes;
bspvertex_t g_dvertexes[MAX_MAP_VERTS];

int g_numnodes;
bspnode_t g_dnodes[MAX_MAP_NODES];

int g_numtexinfo;
bsptexinfo_t g_texinfo[MAX_MAP_TEXINFO];

int g_numfaces;
dface_t g_dfaces[MAX_MAP_FACES];

int g_numclipnodes;
dclipnode_t g_dclipnodes[MAX_MAP_CLIPNODES];

int g_numedges;
bspedge_t g_dedges[MAX_MAP_EDGES];

int g_nummarksurfaces;
uint16_t g_dmarksurfaces[MAX_MAP_MARKSURFACES];

int g_numsurfedges;
int32_t g_dsurfedges[MAX_MAP_SURFEDGES];

int g_max_map_miptex = DEFAULT_MAX_MAP_MIPTEX;
int g_max_map_lightdata = DEFAULT_MAX_MAP_LIGHTDATA;

// Bytes allocated for the two heap lumps. They grow on demand up to their
// limits; the loader and the writers never go beyond them.
static size_t s_dtexdata_alloc;
static size_t s_dlightdata_alloc;

// First size of each heap lump buffer: the lumps of a small level fit it
// without growing.
static const size_t kHeapLumpFirstSize = 64 * 1024;

// ---------------------------------------------------------------------------
// Heap lumps

static size_t LimitBytes(int limit)
{
    return limit > 0 ? static_cast<size_t>(limit) : 0;
}

static void AllocHeapLump(uint8_t*& buffer, size_t& allocated, int limit)
{
    size_t size = LimitBytes(limit) < kHeapLumpFirstSize ? LimitBytes(limit) : kHeapLumpFirstSize;
    buffer = static_cast<uint8_t*>(AllocBlock(size));
    kzassume(buffer != nullptr, assume_NoMemory);
    allocated = size;
}

void dtexdata_init()
{
    dtexdata_free();
    AllocHeapLump(g_dtexdata, s_dtexdata_alloc, g_max_map_miptex);
    AllocHeapLump(g_dlightdata, s_dlightdata_alloc, g_max_map_lightdata);
}

void dtexdata_free()
{
    if (g_dtexdata)
        FreeBlock(g_dtexdata);
    g_dtexdata = nullptr;
    s_dtexdata_alloc = 0;
    if (g_dlightdata)
        FreeBlock(g_dlightdata);
    g_dlightdata = nullptr;
    s_dlightdata_alloc = 0;
}

// Grows a heap lump to hold `bytes`, at least doubling it so that a lump
// written piece by piece is copied only a few times, but never beyond its
// limit.
static void ReserveHeapLump(uint8_t*& buffer, size_t& allocated, int64_t bytes, int limit, assume_msgs limitmsg)
{
    if (bytes <= 0 || static_cast<uint64_t>(bytes) <= allocated)
        return;
    size_t limitbytes = LimitBytes(limit);
    if (static_cast<uint64_t>(bytes) > limitbytes)
        kzassume(false, limitmsg);
    size_t wanted = allocated > limitbytes / 2 ? limitbytes : allocated * 2;
    if (wanted < static_cast<size_t>(bytes))
        wanted = static_cast<size_t>(bytes);
    uint8_t* grown = static_cast<uint8_t*>(AllocBlock(wanted));
    kzassume(grown != nullptr, assume_NoMemory);
    if (buffer) {
        memcpy(grown, buffer, allocated);
        FreeBlock(buffer);
    }
    buffer = grown;
    allocated = wanted;
}

void ReserveTexData(int64_t bytes)
{
    ReserveHeapLump(g_dtexdata, s_dtexdata_alloc, bytes, g_max_map_miptex, assume_MAX_MAP_MIPTEX);
}

void ReserveLightData(int64_t bytes)
{
    ReserveHeapLump(g_dlightdata, s_dlightdata_alloc, bytes, g_max_map_lightdata, assume_MAX_MAP_LIGHTING);
}

size_t TexDataCapacity()
{
    return s_dtexdata_alloc;
}

size_t LightDataCapacity()
{
    return s_dlightdata_alloc;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

struct LumpInfo {
    const char* name;   // used in messages
    int recordsize;
    int64_t capacity;   // records; heap lumps are checked separately
    int assume;         // assume message of the capacity, or -1
};

// Indexed by lump number.
const LumpInfo s_lumpinfo[HEADER_LUMPS] = {
    {"entity", 1, MAX_MAP_ENTSTRING, -1},
    {"plane", sizeof(dplane_t), MAX_MAP_PLANES, assume_MAX_MAP_PLANES},
    {"texture", 1, 0, -1},
    {"vertex", sizeof(bspvertex_t), MAX_MAP_VERTS, assume_MAX_MAP_VERTS},
    {"visibility", 1, MAX_MAP_VISIBILITY, -1},
    {"node", sizeof(bspnode_t), MAX_MAP_NODES, assume_MAX_MAP_NODES},
    {"texinfo", sizeof(bsptexinfo_t), MAX_MAP_TEXINFO, assume_MAX_MAP_TEXINFO},
    {"face", sizeof(dface_t), MAX_MAP_FACES, assume_MAX_MAP_FACES},
    {"lighting", 1, 0, -1},
    {"clipnode", sizeof(dclipnode_t), MAX_MAP_CLIPNODES, assume_MAX_MAP_CLIPNODES},
    {"leaf", sizeof(bspleaf_t), MAX_MAP_LEAFS, assume_MAX_MAP_LEAFS},
    {"marksurface", sizeof(uint16_t), MAX_MAP_MARKSURFACES, assume_MAX_MAP_MARKSURFACES},
    {"edge", sizeof(bspedge_t), MAX_MAP_EDGES, assume_MAX_MAP_EDGES},
    {"surfedge", sizeof(int32_t), MAX_MAP_SURFEDGES, assume_MAX_MAP_SURFEDGES},
    {"model", sizeof(dmodel_t), MAX_MAP_MODELS, assume_MAX_MAP_MODELS},
};

// The order in which lumps are checked and copied.
const int s_loadorder[HEADER_LUMPS] = {
    LUMP_MODELS, LUMP_VERTEXES, LUMP_PLANES, LUMP_LEAFS, LUMP_NODES,
    LUMP_TEXINFO, LUMP_CLIPNODES, LUMP_FACES, LUMP_MARKSURFACES, LUMP_SURFEDGES,
    LUMP_EDGES, LUMP_TEXTURES, LUMP_VISIBILITY, LUMP_LIGHTING, LUMP_ENTITIES,
};

// The order in which lumps are written.
const int s_writeorder[HEADER_LUMPS] = {
    LUMP_PLANES, LUMP_LEAFS, LUMP_VERTEXES, LUMP_NODES, LUMP_TEXINFO,
    LUMP_FACES, LUMP_CLIPNODES, LUMP_MARKSURFACES, LUMP_SURFEDGES, LUMP_EDGES,
    LUMP_MODELS, LUMP_LIGHTING, LUMP_VISIBILITY, LUMP_ENTITIES, LUMP_TEXTURES,
};

int32_t ReadInt32(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

int32_t ReadTexCount(const uint8_t* lump)
{
    return ReadInt32(lump);
}

void WriteTexCount(uint8_t* lump, int32_t count)
{
    memcpy(lump, &count, sizeof(count));
}

int32_t ReadTexOffset(const uint8_t* lump, int i)
{
    return ReadInt32(lump + TextureTableSize(i));
}

void WriteTexOffset(uint8_t* lump, int i, int32_t ofs)
{
    memcpy(lump + TextureTableSize(i), &ofs, sizeof(ofs));
}

namespace {

// A non-empty texture lump must hold its count, its whole offset table and,
// for every texture that is not missing, a complete 40-byte record header.
void CheckTextureLump(const uint8_t* lump, int32_t length)
{
    if (length == 0)
        return;
    if (length < 4)
        Error("LoadBSPFile: texture lump of %d bytes is too short for its texture count", length);
    int32_t count = ReadTexCount(lump);
    if (count < 0)
        Error("LoadBSPFile: texture lump has a negative texture count (%d)", count);
    int64_t tableend = TextureTableSize(count);
    if (tableend > length)
        Error("LoadBSPFile: texture lump of %d bytes is too short for the offsets of its %d textures",
              length, count);
    for (int32_t i = 0; i < count; i++) {
        int32_t ofs = ReadTexOffset(lump, i);
        if (ofs < 0)
            continue;  // missing texture
        if (static_cast<int64_t>(ofs) + static_cast<int64_t>(sizeof(miptex_t)) > length)
            Error("LoadBSPFile: texture %d at offset %d lies outside the texture lump of %d bytes",
                  i, ofs, length);
    }
}

}  // namespace

void LoadBSPImage(const void* image, size_t length)
{
    const uint8_t* data = static_cast<const uint8_t*>(image);
    if (length < 4)
        Error("LoadBSPFile: file of %u bytes is too short for a level header (%u bytes)",
              static_cast<unsigned>(length), static_cast<unsigned>(sizeof(dheader_t)));
    dheader_t header;
    int32_t version = ReadInt32(data);
    if (length >= sizeof(dheader_t)) {
        memcpy(&header, data, sizeof(header));
    }
    if (version != BSPVERSION)
        Error("BSP is version %i, not %i", version, BSPVERSION);
    if (length < sizeof(dheader_t))
        Error("LoadBSPFile: file of %u bytes is too short for a level header (%u bytes)",
              static_cast<unsigned>(length), static_cast<unsigned>(sizeof(dheader_t)));

    if (!g_dtexdata || !g_dlightdata)
        dtexdata_init();

    // Every lump is checked before anything is copied, so a refused file
    // leaves the tables as they were.
    for (int n : s_loadorder) {
        const LumpInfo& info = s_lumpinfo[n];
        const lumpentry_t& lump = header.lumps[n];
        if (lump.fileofs < 0 || lump.filelen < 0)
            Error("LoadBSPFile: %s lump has a negative offset or length (offset %d, length %d)",
                  info.name, lump.fileofs, lump.filelen);
        if (static_cast<int64_t>(lump.fileofs) + lump.filelen > static_cast<int64_t>(length))
            Error("LoadBSPFile: %s lump (offset %d, length %d) reaches past the end of the file (%u bytes)",
                  info.name, lump.fileofs, lump.filelen, static_cast<unsigned>(length));
        if (lump.filelen % info.recordsize)
            Error("LoadBSPFile: odd lump size");
        int64_t count = lump.filelen / info.recordsize;
        if (n == LUMP_TEXTURES) {
            kzassume(lump.filelen < g_max_map_miptex, assume_MAX_MAP_MIPTEX);
            CheckTextureLump(data + lump.fileofs, lump.filelen);
        } else if (n == LUMP_LIGHTING) {
            kzassume(lump.filelen < g_max_map_lightdata, assume_MAX_MAP_LIGHTING);
        } else if (count > info.capacity) {
            if (info.assume < 0)
                Error("LoadBSPFile: %s lump of %lld bytes exceeds the limit of %lld bytes", info.name,
                      static_cast<long long>(count), static_cast<long long>(info.capacity));
            Log("LoadBSPFile: %s lump holds %lld records, the limit is %lld\n", info.name,
                static_cast<long long>(count), static_cast<long long>(info.capacity));
            kzassume(false, static_cast<assume_msgs>(info.assume));
        }
    }

    // Both lengths are below their limits now, so the heap lumps can hold
    // them; growing keeps the old contents until they are replaced.
    ReserveTexData(header.lumps[LUMP_TEXTURES].filelen);
    ReserveLightData(header.lumps[LUMP_LIGHTING].filelen);

    auto copy = [&](int n, void* dest, int& count) {
        const lumpentry_t& lump = header.lumps[n];
        if (lump.filelen > 0)
            memcpy(dest, data + lump.fileofs, static_cast<size_t>(lump.filelen));
        count = lump.filelen / s_lumpinfo[n].recordsize;
    };
    int oldentdatasize = g_entdatasize;
    copy(LUMP_MODELS, g_dmodels, g_nummodels);
    copy(LUMP_VERTEXES, g_dvertexes, g_numvertexes);
    copy(LUMP_PLANES, g_dplanes, g_numplanes);
    copy(LUMP_LEAFS, g_dleafs, g_numleafs);
    copy(LUMP_NODES, g_dnodes, g_numnodes);
    copy(LUMP_TEXINFO, g_texinfo, g_numtexinfo);
    copy(LUMP_CLIPNODES, g_dclipnodes, g_numclipnodes);
    copy(LUMP_FACES, g_dfaces, g_numfaces);
    copy(LUMP_MARKSURFACES, g_dmarksurfaces, g_nummarksurfaces);
    copy(LUMP_SURFEDGES, g_dsurfedges, g_numsurfedges);
    copy(LUMP_EDGES, g_dedges, g_numedges);
    copy(LUMP_TEXTURES, g_dtexdata, g_texdatasize);
    copy(LUMP_VISIBILITY, g_dvisdata, g_visdatasize);
    copy(LUMP_LIGHTING, g_dlightdata, g_lightdatasize);
    copy(LUMP_ENTITIES, g_dentdata, g_entdatasize);
    // Text left over from an earlier, longer entity lump must not run on
    // after the new text for readers that look for its NUL.
    if (oldentdatasize > g_entdatasize)
        memset(g_dentdata + g_entdatasize, 0, static_cast<size_t>(oldentdatasize - g_entdatasize));
}

void LoadBSPFile(const char* filename)
{
    char* buffer = nullptr;
    int length = LoadFile(filename, &buffer);
    std::unique_ptr<char, void (*)(void*)> owner(buffer, Free);
    LoadBSPImage(buffer, static_cast<size_t>(length));
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The level file is written through a replacement file: on any failure the
// level file on disk stays as it was.
class LevelWriter {
public:
    explicit LevelWriter(const char* filename) : m_out(filename) {}

    long Position()
    {
        long pos = ftell(m_out.Stream());
        if (pos < 0)
            m_out.Fail();
        return pos;
    }
    void Write(const void* data, size_t n) { m_out.Write(data, n); }
    void Seek(long pos)
    {
        if (fseek(m_out.Stream(), pos, SEEK_SET) != 0)
            m_out.Fail();
    }
    void Commit() { m_out.Commit(); }

private:
    ReplacementFile m_out;
};

}  // namespace

void WriteBSPFile(const char* filename)
{
    dheader_t header;
    memset(&header, 0, sizeof(header));
    header.version = BSPVERSION;

    struct Source {
        const void* data;
        int count;
    };
    Source sources[HEADER_LUMPS] = {};
    sources[LUMP_ENTITIES] = {g_dentdata, g_entdatasize};
    sources[LUMP_PLANES] = {g_dplanes, g_numplanes};
    sources[LUMP_TEXTURES] = {g_dtexdata, g_texdatasize};
    sources[LUMP_VERTEXES] = {g_dvertexes, g_numvertexes};
    sources[LUMP_VISIBILITY] = {g_dvisdata, g_visdatasize};
    sources[LUMP_NODES] = {g_dnodes, g_numnodes};
    sources[LUMP_TEXINFO] = {g_texinfo, g_numtexinfo};
    sources[LUMP_FACES] = {g_dfaces, g_numfaces};
    sources[LUMP_LIGHTING] = {g_dlightdata, g_lightdatasize};
    sources[LUMP_CLIPNODES] = {g_dclipnodes, g_numclipnodes};
    sources[LUMP_LEAFS] = {g_dleafs, g_numleafs};
    sources[LUMP_MARKSURFACES] = {g_dmarksurfaces, g_nummarksurfaces};
    sources[LUMP_EDGES] = {g_dedges, g_numedges};
    sources[LUMP_SURFEDGES] = {g_dsurfedges, g_numsurfedges};
    sources[LUMP_MODELS] = {g_dmodels, g_nummodels};

    // A count outside its table is a fault of the tool that set it; writing
    // it would read outside the table.
    for (int n = 0; n < HEADER_LUMPS; n++) {
        const LumpInfo& info = s_lumpinfo[n];
        int64_t capacity = info.capacity;
        if (n == LUMP_TEXTURES)
            capacity = static_cast<int64_t>(s_dtexdata_alloc);
        else if (n == LUMP_LIGHTING)
            capacity = static_cast<int64_t>(s_dlightdata_alloc);
        if (sources[n].count < 0 || sources[n].count > capacity || (sources[n].count > 0 && !sources[n].data))
            Error("WriteBSPFile: %s lump count %d is outside its table of %lld", info.name, sources[n].count,
                  static_cast<long long>(capacity));
    }

    LevelWriter out(filename);
    out.Write(&header, sizeof(header));
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    for (int n : s_writeorder) {
        long pos = out.Position();
        int64_t bytes = static_cast<int64_t>(sources[n].count) * s_lumpinfo[n].recordsize;
        header.lumps[n].fileofs = static_cast<int32_t>(pos);
        header.lumps[n].filelen = static_cast<int32_t>(bytes);
        out.Write(sources[n].data, static_cast<size_t>(bytes));
        out.Write(zeros, static_cast<size_t>((4 - (bytes & 3)) & 3));
    }
    out.Seek(0);
    out.Write(&header, sizeof(header));
    out.Commit();
}

// ---------------------------------------------------------------------------
// Textures

int GetTextureCount()
{
    if (g_texdatasize < 4 || !g_dtexdata)
        return 0;
    int32_t count = ReadTexCount(g_dtexdata);
    if (count < 0)
        return 0;
    // Only the entries that the lump really holds count.
    int64_t fit = (static_cast<int64_t>(g_texdatasize) - 4) / 4;
    return static_cast<int>(count < fit ? count : fit);
}

// A level may place a record at any byte offset, so records are read
// through byte copies, never through a miptex_t pointer into the lump.
int32_t TextureRecordOffset(int miptex)
{
    if (miptex < 0 || miptex >= GetTextureCount())
        return -1;
    int32_t ofs = ReadTexOffset(g_dtexdata, miptex);
    if (ofs < 0 || static_cast<int64_t>(ofs) + static_cast<int64_t>(sizeof(miptex_t)) > g_texdatasize)
        return -1;
    return ofs;
}

bool GetTextureRecord(int miptex, miptex_t& record)
{
    int32_t ofs = TextureRecordOffset(miptex);
    if (ofs < 0)
        return false;
    memcpy(&record, g_dtexdata + ofs, sizeof(record));
    return true;
}

const char* GetTextureByNumber(int texinfo)
{
    if (texinfo == -1)
        return "";
    if (texinfo < 0 || texinfo >= g_numtexinfo)
        return "";
    int32_t ofs = TextureRecordOffset(g_texinfo[texinfo].miptex);
    if (ofs < 0)
        return "";
    const char* field = reinterpret_cast<const char*>(g_dtexdata + ofs) + offsetof(miptex_t, name);
    if (memchr(field, '\0', sizeof(miptex_t::name)))
        return field;
    // A name that fills its whole field without a NUL is cut to 15
    // characters (in a per-thread copy, as the record cannot be changed).
    static thread_local char name[16];
    memcpy(name, field, 15);
    name[15] = '\0';
    return name;
}
