// Face extents, the extent file and the lump statistics table.
#include "extents.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "bakedtex.h"
#include "bspfile.h"
#include "filelib.h"
#include "messages.h"

// Returns point . vector[0..2] + vector[3], with the offset added last. CalcFaceExtents_test pins
// down the rounding of this exact order of sums, so regrouping the terms can change results and
// make that test fail.
float CalculatePointVecsProduct(const float* point, const float* vector)
{
    // Each step is stored to a double on its own, so neither wider
    // intermediate precision nor a fused multiply-add can change the result.
    volatile double t;
    // The product of two floats has at most 48 significant bits and a double holds 53, so the
    // products are exact and rounding happens in the sums and in the final narrowing to float.
    t = static_cast<double>(point[0]) * vector[0];
    t = t + static_cast<double>(point[1]) * vector[1];
    t = t + static_cast<double>(point[2]) * vector[2];
    t = vector[3] + t;
    return static_cast<float>(t);
}

static float FloatFromBits(uint32_t bits)
{
    // Copying the bytes keeps the bit pattern, where a cast would convert the integer's value. The
    // test can thus name its tiny constants exactly.
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

bool CalcFaceExtents_test()
{
    const float a = FloatFromBits(0x24C00000);  // 1.5 * 2^-54
    const float b = FloatFromBits(0x25800000);  // 2^-52
    const float c = FloatFromBits(0x33400000);  // 1.5 * 2^-25
    struct Case {
        float point[3];
        float vector[4];
        float expected;
    };
    // In case 0, 1 + a falls back to 1 in double, twice, so the result is 0. In case 1, a + a is
    // 0.75 * 2^-52, which is enough to round 1 up to 1 + 2^-52, leaving b. The c cases fail if the
    // sums are kept in float, where 1 + c is just 1.
    const Case cases[] = {
        {{1, 1, 1}, {1, a, a, -1}, 0},
        {{1, 1, 1}, {a, a, 1, -1}, b},
        {{b, b, 1}, {0.375f, 0.375f, 1, -1}, b},
        {{1, 1, 1}, {1, 1, c, -2}, c},
        {{1, 1, 1}, {1, c, 1, -2}, c},
        {{1, 1, 1}, {c, 1, 1, -2}, c},
    };
    bool ok = true;
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); i++) {
        float result = CalculatePointVecsProduct(cases[i].point, cases[i].vector);
        // The comparison is exact on purpose: a difference in the last bit is what the test looks
        // for.
        if (result != cases[i].expected) {
            Warning("internal error: CalcFaceExtents_test failed on case %d (%.20f != %.20f).", i,
                    static_cast<double>(result), static_cast<double>(cases[i].expected));
            ok = false;
        }
    }
    return ok;
}

// Vertex number of the k-th vertex of face f, after checking every table
// index on the way.
static int FaceVertex(int facenum, const dface_t& f, int k)
{
    // Widened before the addition, so a damaged firstedge near the int limit cannot overflow and
    // slip past the range check.
    int64_t se = static_cast<int64_t>(f.firstedge) + k;
    if (se < 0 || se >= g_numsurfedges)
        Error("Face %d: signed edge index %lld outside the %d signed edge indexes", facenum,
              static_cast<long long>(se), g_numsurfedges);
    int64_t e = g_dsurfedges[se];
    // The sign gives the direction in which the face runs along the edge: 5 starts at v[0] of edge
    // 5, -5 at its v[1]. In 64 bits even the lowest int can be negated.
    int64_t edge = e >= 0 ? e : -e;
    if (edge >= g_numedges)
        Error("Face %d: edge %lld outside the %d edges", facenum, static_cast<long long>(edge), g_numedges);
    int v = e >= 0 ? g_dedges[edge].v[0] : g_dedges[edge].v[1];
    if (v >= g_numvertexes)
        Error("Face %d: vertex %d outside the %d vertexes", facenum, v, g_numvertexes);
    return v;
}

static int FaceTexinfo(int facenum)
{
    int t = GetTexinfoThroughBaking(g_dfaces[facenum].texinfo);
    // Checked after the baking lookup, because this result, not the face's own number, indexes
    // g_texinfo in the callers.
    if (t < 0 || t >= g_numtexinfo)
        Error("Face %d: texinfo %d outside the %d texinfos", facenum, t, g_numtexinfo);
    return t;
}

// Float to int for extents; values beyond the int range (only from broken
// levels) are clamped instead of overflowing.
static int ClampToInt(float v)
{
    // Written as a negated test so that NaN, which fails every ordered comparison, also lands here
    // and becomes 0.
    if (!(v > -2147483648.0f))
        return v != v ? 0 : INT32_MIN;
    // INT32_MAX has no exact float, so the limit is 2^31. The next float below it is 2147483520,
    // which fits an int.
    if (v >= 2147483648.0f)
        return INT32_MAX;
    return static_cast<int>(v);
}

// Projects the face's vertices on the two texture axes and returns the range on each in steps of
// 16 units, widened outwards. Values from -5 to 37 give floor(-0.31) = -1 and ceil(2.31) = 3.
void GetFaceExtents(int facenum, int mins_out[2], int maxs_out[2])
{
    if (facenum < 0 || facenum >= g_numfaces)
        Error("GetFaceExtents: face %d outside the %d faces", facenum, g_numfaces);
    const dface_t& f = g_dfaces[facenum];
    const bsptexinfo_t& tex = g_texinfo[FaceTexinfo(facenum)];

    // A face without edges keeps these start values and comes out inverted, with mins 62499 and
    // maxs -6249. CountBlocks rejects such a face by its negative size.
    float mins[2] = {999999, 999999};
    float maxs[2] = {-99999, -99999};
    for (int k = 0; k < f.numedges; k++) {
        const float* point = g_dvertexes[FaceVertex(facenum, f, k)].point;
        for (int j = 0; j < 2; j++) {
            float val = CalculatePointVecsProduct(point, tex.vecs[j]);
            if (val < mins[j])
                mins[j] = val;
            if (val > maxs[j])
                maxs[j] = val;
        }
    }
    for (int j = 0; j < 2; j++) {
        mins_out[j] = ClampToInt(std::floor(mins[j] * 0.0625f));
        maxs_out[j] = ClampToInt(std::ceil(maxs[j] * 0.0625f));
    }
}

void WriteExtentFile(const char* filename)
{
    // Written complete, then put in place of the old file.
    ReplacementFile out(filename);
    FILE* f = out.Stream();
    // The first line holds the face count, then comes one line per face in face order. fprintf
    // returns a negative number on failure, which clears ok and ends the loop.
    bool ok = fprintf(f, "%i\n", g_numfaces) > 0;
    for (int i = 0; i < g_numfaces && ok; i++) {
        int mins[2], maxs[2];
        GetFaceExtents(i, mins, maxs);
        ok = fprintf(f, "%i %i %i %i\n", mins[0], mins[1], maxs[0], maxs[1]) > 0;
    }
    if (!ok)
        out.Fail();
    out.Commit();
}

// ---------------------------------------------------------------------------
// Lightmap block packing for the statistics

namespace {

constexpr int BLOCK_SIZE = 128;

struct lightmapblock_s {
    // Stays false until a lightmap is placed, so the block CountBlocks starts with is not counted
    // when no face needs it.
    bool used = false;
    // Filled height of each column; new lightmaps go on top of it.
    int allocated[BLOCK_SIZE] = {};
};

// Places a w x h lightmap in the first block with room, adding blocks as
// needed.
void DoAllocBlock(std::vector<lightmapblock_s>& blocks, int w, int h)
{
    if (w < 1 || h < 1)
        Error("DoAllocBlock: internal error.");
    // Expects at least one block in the list. The reference is taken anew on each pass because
    // emplace_back below may move the blocks.
    for (size_t b = 0;; b++) {
        lightmapblock_s& block = blocks[b];
        int best = BLOCK_SIZE;
        int bestx = -1;
        for (int x = 0; x < BLOCK_SIZE - w; x++) {
            int height = 0;
            for (int k = 0; k < w; k++)
                if (block.allocated[x + k] > height)
                    height = block.allocated[x + k];
            // The w columns can start no lower than their tallest one. The strict comparison keeps
            // the leftmost of equally low places. If columns 0 to 4 are filled to 5 and the rest
            // are empty, a 3 x 4 lightmap goes to x = 5 and raises columns 5 to 7 to 4.
            if (bestx < 0 || height < best) {
                best = height;
                bestx = x;
            }
        }
        if (bestx >= 0 && best + h <= BLOCK_SIZE) {
            block.used = true;
            for (int k = 0; k < w; k++)
                block.allocated[bestx + k] = best + h;
            return;
        }
        if (b + 1 == blocks.size()) {
            // The last block is still empty and the lightmap did not fit, so another empty block
            // would not help either. Without this return the loop would add blocks forever.
            if (!block.used) {
                Warning("CountBlocks: invalid extents %dx%d", w, h);
                return;
            }
            blocks.emplace_back();
        }
    }
}

bool SkipsLightmap(const char* name)
{
    return strncmp(name, "sky", 3) == 0 || name[0] == '!' || strncasecmp(name, "water", 5) == 0 ||
           strncasecmp(name, "laser", 5) == 0;
}

}  // namespace

// Packs the lightmaps greedily in face order and counts the blocks that received one. The result
// is an estimate that depends on that order, not the smallest possible number.
int CountBlocks()
{
    std::vector<lightmapblock_s> blocks(1);
    for (int i = 0; i < g_numfaces; i++) {
        const dface_t& f = g_dfaces[i];
        int t = FaceTexinfo(i);
        const char* name = f.texinfo == -1 ? "" : GetTextureByNumber(t);
        if (SkipsLightmap(name) || (g_texinfo[t].flags & TEX_SPECIAL))
            continue;
        int mins[2], maxs[2];
        GetFaceExtents(i, mins, maxs);
        // Extents may have been clamped to the int limits, so their difference needs 64 bits.
        int64_t w = static_cast<int64_t>(maxs[0]) - mins[0];
        int64_t h = static_cast<int64_t>(maxs[1]) - mins[1];
        // The unsigned conversion lets one comparison catch inverted extents as well: w = -1
        // becomes 4294967280, far above 1024.
        uint32_t sw = static_cast<uint32_t>(16 * w);
        uint32_t sh = static_cast<uint32_t>(16 * h);
        if (sw > 1024 || sh > 1024) {
            const float* p = nullptr;
            if (f.numedges > 0)
                p = g_dvertexes[FaceVertex(i, f, 0)].point;
            Warning("Bad surface extents %d/%d at position (%.0f,%.0f,%.0f)", static_cast<int>(sw),
                    static_cast<int>(sh), p ? p[0] : 0.0, p ? p[1] : 0.0, p ? p[2] : 0.0);
            continue;
        }
        // Samples sit on both ends of the range, so extents -1..3 span 4 steps and need 5 samples.
        DoAllocBlock(blocks, static_cast<int>(w) + 1, static_cast<int>(h) + 1);
    }
    int count = 0;
    for (const lightmapblock_s& b : blocks)
        if (b.used)
            count++;
    return count;
}

// ---------------------------------------------------------------------------
// Statistics

bool NoWadTextures()
{
    int count = GetTextureCount();
    for (int i = 0; i < count; i++) {
        miptex_t mt;
        // A first offset of 0 means the record carries no pixels of its own, so the texture has to
        // come from a wad file.
        if (GetTextureRecord(i, mt) && mt.offsets[0] == 0)
            return false;
    }
    return true;
}

// Reads the first entity line by line up to its wad key. Returns a block the caller must Free, or
// nullptr when the text does not have the expected layout.
char* FindWadValue()
{
    // The text ends at its NUL or at the end of the lump, whichever is first.
    size_t size = g_entdatasize > 0 ? static_cast<size_t>(g_entdatasize) : 0;
    const char* text = g_dentdata;
    size_t end = strnlen(text, size);
    size_t pos = 0;
    bool first = true;
    for (;;) {
        // Skipping whole runs of line breaks handles CR LF pairs and blank lines, and means that
        // len below is at least 1, as line[len - 1] requires.
        while (pos < end && (text[pos] == '\r' || text[pos] == '\n'))
            pos++;
        if (pos >= end)
            return nullptr;
        size_t start = pos;
        while (pos < end && text[pos] != '\r' && text[pos] != '\n')
            pos++;
        const char* line = text + start;
        size_t len = pos - start;
        if (first) {
            if (len != 1 || line[0] != '{')
                return nullptr;
            first = false;
            continue;
        }
        // The entity closed without a wad key. A one-byte block instead of nullptr tells the
        // caller that parsing itself succeeded.
        if (len == 1 && line[0] == '}')
            return static_cast<char*>(AllocBlock(1));
        // "key" "value": four quotes, the first at the start, the last at the end.
        if (line[0] != '"' || line[len - 1] != '"')
            return nullptr;
        size_t quotes[4];
        int nq = 0;
        for (size_t k = 0; k < len; k++)
            if (line[k] == '"') {
                if (nq == 4)
                    return nullptr;
                quotes[nq++] = k;
            }
        if (nq != 4)
            return nullptr;
        // For the line "wad" "a.wad" the quotes are at 0, 4, 6 and 12, giving a key length of 3
        // and a value length of 5. Testing the length first keeps longer keys that begin with wad
        // from matching.
        size_t keylen = quotes[1] - quotes[0] - 1;
        if (keylen == 3 && strncmp(line + quotes[0] + 1, "wad", 3) == 0) {
            size_t vallen = quotes[3] - quotes[2] - 1;
            char* value = static_cast<char*>(AllocBlock(vallen + 1));
            kzassume(value != nullptr, assume_NoMemory);
            memcpy(value, line + quotes[2] + 1, vallen);
            value[vallen] = '\0';
            return value;
        }
    }
}

static double Fullness(int64_t count, int64_t maximum)
{
    // A maximum of 0 reports 0 percent instead of dividing by zero.
    return maximum ? 100.0 * static_cast<double>(count) / static_cast<double>(maximum) : 0.0;
}

static int64_t ArrayUsage(const char* name, int count, int maximum, int recordsize)
{
    // Rows marked with * pass a record size of 0: they show a count and fullness but add no bytes,
    // since their records are already counted in the full row.
    int64_t bytes = static_cast<int64_t>(count) * recordsize;
    int64_t maxbytes = static_cast<int64_t>(maximum) * recordsize;
    Log("%-13s %7i/%-7i %8i/%-8i (%4.1f%%)\n", name, count, maximum, static_cast<int>(bytes),
        static_cast<int>(maxbytes), Fullness(count, maximum));
    return bytes;
}

static int64_t GlobUsage(const char* name, int bytes, int maxbytes)
{
    Log("%-13s    [variable]   %8i/%-8i (%4.1f%%)\n", name, bytes, maxbytes, Fullness(bytes, maxbytes));
    return bytes;
}

void PrintBSPFileSizes()
{
    int worldfaces = g_nummodels > 0 ? g_dmodels[0].numfaces : 0;
    int worldleaves = g_nummodels > 0 ? g_dmodels[0].visleafs : 0;

    Log("\n");
    Log("Object names  Objects/Maxobjs  Memory / Maxmem  Fullness\n");
    Log("------------  ---------------  ---------------  --------\n");
    int64_t total = 0;
    total += ArrayUsage("models", g_nummodels, MAX_MAP_MODELS, sizeof(dmodel_t));
    total += ArrayUsage("planes", g_numplanes, MAX_ENGINE_PLANES, sizeof(dplane_t));
    total += ArrayUsage("vertexes", g_numvertexes, MAX_MAP_VERTS, sizeof(bspvertex_t));
    total += ArrayUsage("nodes", g_numnodes, MAX_MAP_NODES, sizeof(bspnode_t));
    total += ArrayUsage("texinfos", g_numtexinfo, MAX_ENGINE_TEXINFO, sizeof(bsptexinfo_t));
    total += ArrayUsage("faces", g_numfaces, MAX_MAP_FACES, sizeof(dface_t));
    total += ArrayUsage("* worldfaces", worldfaces, MAX_MAP_FACES, 0);
    total += ArrayUsage("clipnodes", g_numclipnodes, MAX_MAP_CLIPNODES, sizeof(dclipnode_t));
    total += ArrayUsage("leaves", g_numleafs, MAX_MAP_LEAFS, sizeof(bspleaf_t));
    total += ArrayUsage("* worldleaves", worldleaves, MAX_MAP_LEAFS, 0);
    total += ArrayUsage("marksurfaces", g_nummarksurfaces, MAX_MAP_MARKSURFACES, sizeof(uint16_t));
    total += ArrayUsage("surfedges", g_numsurfedges, MAX_MAP_SURFEDGES, sizeof(int32_t));
    total += ArrayUsage("edges", g_numedges, MAX_MAP_EDGES, sizeof(bspedge_t));

    total += GlobUsage("texdata", g_texdatasize, g_max_map_miptex);
    total += GlobUsage("lightdata", g_lightdatasize, g_max_map_lightdata);
    total += GlobUsage("visdata", g_visdatasize, MAX_MAP_VISIBILITY);
    total += GlobUsage("entdata", g_entdatasize, MAX_MAP_ENTSTRING);

    // The return value is left out of the total because lightmap blocks are not data stored in the
    // level file.
    ArrayUsage("* AllocBlock", CountBlocks(), 1024, 0);

    Log("%i textures referenced\n", GetTextureCount());
    Log("=== Total BSP file data space used: %d bytes ===\n", static_cast<int>(total));

    // The entity text is searched only when some texture lacks its pixels; otherwise a wad key
    // there would not matter.
    if (NoWadTextures()) {
        Log("Wad files required to run the map: (None)\n");
    } else if (char* wad = FindWadValue()) {
        Log("Wad files required to run the map: \"%s\"\n", wad);
        Free(wad);
    } else {
        Log("Wad files required to run the map: (Couldn't parse wad keyvalue from entity data)\n");
    }
}
