// Lightmaps baked into textures: every face of a brush entity marked with
// "vorq_embedlightmap" gets a new texture whose texels are its texture's
// colours times its final style-0 light, with a 256-colour palette from a
// median cut, four mip levels, and a new projection pointing at it. The
// name of the new texture ("_rad" and the face's former projection number)
// is what lets every tool see through the baking and undo it.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "entities.h"
#include "extents.h"
#include "messages.h"
#include "rad.h"

namespace {

constexpr int kMaxTextures = 2047;  // textures of the whole lump after baking
// BakeFace stores the index of the new projection in the face as an int16_t. It asks for
// g_numtexinfo to be below this limit first, so the highest index handed out is 32766 and the cast
// keeps its value.
constexpr int kMaxTexinfo = 32767;  // projections a face record can name
constexpr int kMaxExtent = 64;      // luxels a baked face may span
constexpr int kMipLevels = 4;
constexpr int kPaletteTail = 2 + 256 * 3 + 2;  // palette size, palette, padding

// The queue of finished records, appended to the lump at the end.
std::vector<std::vector<uint8_t>> g_newtextures_data;
// NewTextures_PushTexture and NewTextures_Free keep this in step with the queue. BakeFace relies
// on it to foresee the size of the finished lump without walking the queue for each face.
int64_t g_newtextures_bytes = 0;  // their sizes added up

const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// ---------------------------------------------------------------------------
// Median cut

struct cq_node_s {
    bool leaf;
    int parent;
    int children[2];
    int count;
    // Points into the caller's array and owns nothing. The children of a split node share its
    // range, one after the other, so sorting a node's colours never disturbs its siblings.
    uint8_t (*colours)[3];  // this node's part of the colour array
    double mean[3];
    bool splittable;
    int axis;
    // Colours whose component on the axis is below this go to children[0], the others to
    // children[1]. The search in CQ_MapPoint depends on the same rule.
    int value;
    double leftcount;
    double rightcount;
    double score;
};

double Norm2(const double v[3])
{
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// The split of a node that removes the most squared error; among nearly
// equal ones (within 0.1) the most even.
void CQ_SelectPartition(cq_node_s* node)
{
    if (node->count <= 0)
        Error("CQ_SelectPartition: internal error");
    const int n = node->count;
    double total[3] = {0, 0, 0};
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 3; c++)
            total[c] += node->colours[i][c];
    // The mean is set even when no split is found, because it becomes the palette colour if the
    // node stays a leaf.
    for (int c = 0; c < 3; c++)
        node->mean[c] = total[c] / n;
    node->splittable = false;
    bool found = false;
    double bestscore = 0, bestbalance = 0;
    // With the sums L, R and T of left, right and whole, the error removed is |L|²/nl + |R|²/nr -
    // |T|²/n. For the colours (0,0,0) and (10,0,0) that is 0 + 100 - 50 = 50, the whole squared
    // error around their mean (5,0,0).
    const double whole = Norm2(total) / n;
    for (int axis = 0; axis < 3; axis++) {
        int64_t counts[256] = {};
        int64_t sums[256][3] = {};
        for (int i = 0; i < n; i++) {
            const uint8_t* col = node->colours[i];
            counts[col[axis]]++;
            for (int c = 0; c < 3; c++)
                sums[col[axis]][c] += col[c];
        }
        // Both scans end because the node holds at least one colour. Cutting only from lo + 1 to
        // hi leaves a colour on each side, so neither division below can be by zero. If a node's
        // colours are all equal, no cut is tried on any axis and it stays unsplittable.
        int lo = 0, hi = 255;
        while (counts[lo] == 0)
            lo++;
        while (counts[hi] == 0)
            hi--;
        int64_t left[3] = {0, 0, 0};
        int64_t nleft = 0;
        for (int k = lo + 1; k <= hi; k++) {
            nleft += counts[k - 1];
            for (int c = 0; c < 3; c++)
                left[c] += sums[k - 1][c];
            const double l[3] = {(double)left[0], (double)left[1], (double)left[2]};
            const double r[3] = {total[0] - l[0], total[1] - l[1], total[2] - l[2]};
            const double score = Norm2(l) / (double)nleft + Norm2(r) / (double)(n - nleft) - whole;
            const double balance = std::fabs((double)nleft - n / 2.0);
            if (!found || score > bestscore + 0.1 || (score >= bestscore - 0.1 && balance < bestbalance)) {
                found = true;
                bestscore = score;
                bestbalance = balance;
                node->splittable = true;
                node->axis = axis;
                node->value = k;
                node->leftcount = (double)nleft;
                node->rightcount = (double)(n - nleft);
                node->score = score;
            }
        }
    }
}

// Visits only the leaves that could be at least as near as the first guess. The radius stays fixed
// during the descent, while bestdist and bestindex carry the best answer so far from leaf to leaf.
// Equal distances go to the lower index, so the result does not depend on the order of visits.
void CQ_MapPoint_r(int& bestdist, int& bestindex, const std::vector<cq_searchnode_s>& tree, int node,
                   const uint8_t palette[256][3], const uint8_t colour[3], int radius)
{
    const cq_searchnode_s& sn = tree[(size_t)node];
    if (sn.leaf) {
        int dist = 0;
        for (int c = 0; c < 3; c++) {
            int d = (int)colour[c] - (int)palette[sn.index][c];
            dist += d * d;
        }
        if (dist < bestdist || (dist == bestdist && sn.index < bestindex)) {
            bestdist = dist;
            bestindex = sn.index;
        }
        return;
    }
    // The nearest value on the left is sn.value - 1, at distance d + 1, and on the right sn.value,
    // at distance -d. With value 100 and radius 6, colour 104 still searches the left side
    // (distance 5) but 105 does not (distance 6). Colour 95 still searches the right side, 94 does
    // not.
    const int d = (int)colour[sn.axis] - sn.value;
    if (d < radius - 1)
        CQ_MapPoint_r(bestdist, bestindex, tree, sn.children[0], palette, colour, radius);
    if (d > -radius)
        CQ_MapPoint_r(bestdist, bestindex, tree, sn.children[1], palette, colour, radius);
}

// ---------------------------------------------------------------------------
// Baking one face

// The texture record and where a face's texture lives in the lump; false
// when the face is not to be baked for its texture.
bool BakeableTexture(const dface_t& f, int& miptex, char name[16])
{
    if (f.lightofs == -1 || f.texinfo < 0 || f.texinfo >= g_numtexinfo)
        return false;
    const bsptexinfo_t& ti = g_texinfo[f.texinfo];
    const int count = GetTextureCount();
    miptex = ti.miptex;
    if (miptex < 0 || miptex >= count || miptex >= g_numtextures)
        return false;
    // A record that overlaps the offset table is refused: the table grows
    // over it when the baked textures are appended.
    const int32_t ofs = TextureRecordOffset(miptex);
    if (ofs < 0 || ofs < TextureTableSize(count))
        return false;
    const char* field = reinterpret_cast<const char*>(g_dtexdata + ofs);
    if (!memchr(field, '\0', 16))
        return false;
    memcpy(name, field, 16);
    // Already baked: "_rad" as the second to fifth characters.
    if (strlen(name) > 4 && !strncasecmp(name + 1, "_rad", 4))
        return false;
    if (!strncmp(name, "sky", 3) || (ti.flags & TEX_SPECIAL))
        return false;
    return true;
}

struct rgba_t {
    uint8_t c[4];
};

// The shape of one face's baked texture: its resolution (texture units per
// texel), the face's lightmap frame and the texture's size, with the border
// of texture units around the face that the texture covers as well.
struct bakeframe_t {
    int r;
    int mins[2];
    int luxels[2];
    int size[2];
    int border[2];
    int width, height;
};

// Every texture unit of the face and its border, one sample each, summed
// into the texel it falls in.
// (32 bytes a texel: 128 MB for the largest texture, 2048 x 2048.)
struct cell_t {
    double sum[3];    // 255 x the texel values of the opaque samples
    uint32_t count;   // samples
    uint32_t opaque;  // samples that are not see-through (alpha 255 each)
};

// The resolution an entity asks for: 1 when not given; anything but a power
// of two up to MAX_EMBED_RESOLUTION ends the run.
int BakeResolution(const entity_t* ent)
{
    int r = IntForKey(ent, "vorq_embedlightmapresolution");
    if (r == 0)
        r = 1;
    if (r != 1 && r != 2 && r != 4 && r != 8 && r != 16)
        Error("resolution cannot be %d; valid values are 1, 2, 4 ... %d.", r, MAX_EMBED_RESOLUTION);
    return r;
}

// The frame of a face at resolution r; false (with a warning) for a face
// whose extents are out of range.
bool MakeBakeFrame(int facenum, int r, const vec3_t centroid, bakeframe_t& fr)
{
    fr.r = r;
    int maxs[2];
    GetFaceExtents(facenum, fr.mins, maxs);
    fr.luxels[0] = maxs[0] - fr.mins[0];
    fr.luxels[1] = maxs[1] - fr.mins[1];
    if (fr.luxels[0] > kMaxExtent || fr.luxels[1] > kMaxExtent || fr.luxels[0] < 0 || fr.luxels[1] < 0) {
        Warning("skipped a face with bad surface extents @ (%4.3f %4.3f %4.3f)", (double)centroid[0],
                (double)centroid[1], (double)centroid[2]);
        return false;
    }
    for (int k = 0; k < 2; k++) {
        fr.size[k] = EmbedTextureSize(fr.luxels[k], r);
        fr.border[k] = (r * fr.size[k] - 16 * fr.luxels[k]) / 2;
    }
    fr.width = fr.size[0];
    fr.height = fr.size[1];
    return true;
}

// The texel sums of the face: each texture unit's colour times the face's
// final light there (bilinear between luxels), into the texel it falls in.
std::vector<cell_t> SampleBakedTexels(const dface_t& f, const bakeframe_t& fr, const radtexture_t& src, bool masked)
{
    const int r = fr.r, width = fr.width, height = fr.height;
    const int* mins = fr.mins;
    const int* luxels = fr.luxels;
    const int* border = fr.border;
    std::vector<cell_t> cells((size_t)width * height, cell_t{{0, 0, 0}, 0, 0});
    for (int v = -border[1]; v < 16 * luxels[1] + border[1]; v++) {
        const double t = 16.0 * mins[1] + v + 0.5;
        double y = r == 1 ? t : t / r + 0.5;
        y -= std::floor(y / height) * height;
        const int row = std::clamp((int)std::floor(y), 0, height - 1);
        double ty = t - std::floor(t / src.height) * src.height;
        const int py = std::clamp((int)std::floor(ty), 0, src.height - 1);
        const double lt = ((row + 0.5 - y) * r + t) / 16.0 - mins[1];
        const double lt0 = std::floor(lt);
        const double ft = std::clamp(lt - lt0, 0.0, 1.0);
        for (int u = -border[0]; u < 16 * luxels[0] + border[0]; u++) {
            const double s = 16.0 * mins[0] + u + 0.5;
            double x = r == 1 ? s : s / r + 0.5;
            x -= std::floor(x / width) * width;
            const int col = std::clamp((int)std::floor(x), 0, width - 1);
            double sx = s - std::floor(s / src.width) * src.width;
            const int px = std::clamp((int)std::floor(sx), 0, src.width - 1);
            const uint8_t index = src.canvas[(size_t)py * src.width + px];
            const uint8_t* colour = src.palette[index];

            const double ls = ((col + 0.5 - x) * r + s) / 16.0 - mins[0];
            const double ls0 = std::floor(ls);
            const double fs = std::clamp(ls - ls0, 0.0, 1.0);
            const int is = (int)std::clamp(ls0, -1e6, 1e6), it = (int)std::clamp(lt0, -1e6, 1e6);
            vec3_t l00, l10, l01, l11;
            GetLightInt(&f, luxels, is, it, l00);
            GetLightInt(&f, luxels, is + 1, it, l10);
            GetLightInt(&f, luxels, is, it + 1, l01);
            GetLightInt(&f, luxels, is + 1, it + 1, l11);

            cell_t& cell = cells[(size_t)row * width + col];
            cell.count++;
            if (masked && index == 255)
                continue;
            for (int c = 0; c < 3; c++) {
                const double light = (1 - fs) * (1 - ft) * l00[c] + fs * (1 - ft) * l10[c] + (1 - fs) * ft * l01[c] +
                                     fs * ft * l11[c];
                double value = colour[c] * std::pow(light / 188.0, 1.05);
                value = std::clamp(value, 0.0, 255.0);
                cell.sum[c] += value * 255;
            }
            cell.opaque++;
        }
    }
    return cells;
}

// Mip level 0 from the cells (a texel mostly see-through becomes clear),
// levels 1 to 3 from the level above.
void MakeBakedMipLevels(const bakeframe_t& fr, const std::vector<cell_t>& cells, std::vector<rgba_t> levels[kMipLevels])
{
    const int width = fr.width, height = fr.height;
    levels[0].resize((size_t)width * height);
    for (size_t i = 0; i < cells.size(); i++) {
        const cell_t& cell = cells[i];
        rgba_t& out = levels[0][i];
        const double alpha = 255.0 * cell.opaque;
        if (cell.count == 0) {
            out = rgba_t{{0, 0, 0, 255}};
        } else if (alpha / cell.count <= 102) {
            out = rgba_t{{0, 0, 0, 0}};
        } else {
            for (int c = 0; c < 3; c++)
                out.c[c] = (uint8_t)std::clamp(std::floor(cell.sum[c] / alpha + 0.5), 0.0, 255.0);
            out.c[3] = 255;
        }
    }
    for (int k = 1; k < kMipLevels; k++) {
        const int w = width >> k, h = height >> k, pw = width >> (k - 1);
        levels[k].resize((size_t)w * h);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                double sum[3] = {0, 0, 0}, alpha = 0;
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++) {
                        const rgba_t& p = levels[k - 1][(size_t)(2 * y + dy) * pw + 2 * x + dx];
                        for (int c = 0; c < 3; c++)
                            sum[c] += (double)p.c[c] * p.c[3];
                        alpha += p.c[3];
                    }
                rgba_t& out = levels[k][(size_t)y * w + x];
                if (alpha * 0.25 <= 102) {
                    out = rgba_t{{0, 0, 0, 0}};
                    continue;
                }
                for (int c = 0; c < 3; c++)
                    out.c[c] = (uint8_t)std::clamp(std::floor(sum[c] / alpha + 0.5), 0.0, 255.0);
                out.c[3] = 255;
            }
        }
    }
}

// The palette from the opaque texels of level 0 (entry 255 kept for the
// see-through index of a masked texture) and its search tree (empty when
// every texel is clear).
std::vector<cq_searchnode_s> MakeBakedPalette(const std::vector<rgba_t>& level0, bool masked, const radtexture_t& src,
                                              uint8_t palette[256][3])
{
    std::vector<uint8_t> opaque;
    for (const rgba_t& p : level0)
        if (p.c[3])
            opaque.insert(opaque.end(), p.c, p.c + 3);
    const int numopaque = (int)(opaque.size() / 3);
    std::vector<cq_searchnode_s> tree;
    if (numopaque > 0)
        tree = CQ_CreatePalette(reinterpret_cast<uint8_t(*)[3]>(opaque.data()), numopaque, masked ? 255 : 256,
                                palette);
    if (masked)
        memcpy(palette[255], src.palette[255], 3);
    return tree;
}

// The texture record: header (name left empty), four levels of palette
// indices, the palette.
std::vector<uint8_t> MakeBakedRecord(const bakeframe_t& fr, const std::vector<rgba_t> levels[kMipLevels],
                                     const std::vector<cq_searchnode_s>& tree, const uint8_t palette[256][3],
                                     miptex_t& header)
{
    const int width = fr.width, height = fr.height;
    int64_t pixels = 0;
    for (int k = 0; k < kMipLevels; k++)
        pixels += (int64_t)(width >> k) * (height >> k);
    const int64_t recsize = (int64_t)sizeof(miptex_t) + pixels + kPaletteTail;
    std::vector<uint8_t> record((size_t)recsize, 0);
    header = miptex_t{};
    header.width = (uint32_t)width;
    header.height = (uint32_t)height;
    header.offsets[0] = sizeof(miptex_t);
    for (int k = 1; k < kMipLevels; k++)
        header.offsets[k] = header.offsets[k - 1] + (uint32_t)((width >> (k - 1)) * (height >> (k - 1)));
    // Neighbouring texels mostly share colours: the last answers are kept
    // by colour (the search is exact, so this changes nothing but time).
    constexpr uint32_t kCacheSize = 4096;
    std::vector<uint32_t> cache(kCacheSize, UINT32_MAX);  // colour << 8 | index
    size_t at = sizeof(miptex_t);
    for (int k = 0; k < kMipLevels; k++)
        for (const rgba_t& p : levels[k]) {
            if (!p.c[3]) {
                record[at++] = 255;
            } else if (tree.empty()) {
                record[at++] = 0;
            } else {
                const uint32_t key = (uint32_t)p.c[0] << 16 | (uint32_t)p.c[1] << 8 | p.c[2];
                uint32_t& slot = cache[(key * 2654435761u) >> 20];
                if (slot == UINT32_MAX || slot >> 8 != key)
                    slot = key << 8 | (uint32_t)CQ_MapPoint(tree, palette, p.c);
                record[at++] = (uint8_t)(slot & 0xFF);
            }
        }
    const uint16_t palettesize = 256;
    memcpy(record.data() + at, &palettesize, 2);
    at += 2;
    memcpy(record.data() + at, palette, 256 * 3);
    at += 256 * 3;
    at += 2;
    if ((int64_t)at != recsize)
        Error("EmbedLightmapInTextures: internal error");
    return record;
}

// The name: the mask mark or "_", "_rad", the former projection, three
// characters of a hash of the record, two of the count made so far. Written
// into the record and name.
void NameBakedRecord(std::vector<uint8_t>& record, miptex_t& header, bool masked, int texinfo, int made,
                     char name[16])
{
    memset(name, 0, 16);
    snprintf(name, 16, "%c_rad%05d", masked ? '{' : '_', texinfo);
    memcpy(header.name, name, 16);
    memcpy(record.data(), &header, sizeof header);
    uint32_t h = 0;
    for (uint8_t b : record)
        h = h * 31 + b;
    name[10] = kAlphabet[h / 3844 % 52 + 10];
    name[11] = kAlphabet[h / 62 % 62];
    name[12] = kAlphabet[h % 62];
    name[13] = kAlphabet[(made / 62) % 62];
    name[14] = kAlphabet[made % 62];
    memcpy(record.data() + offsetof(miptex_t, name), name, 16);
}

// The record queued and the face given a new projection, scaled to the
// resolution, that names it. The queue never holds more than the texture
// lump can take: the run would end when it is written anyway, after the
// records had filled memory.
void QueueBakedTexture(dface_t& f, int r, const std::vector<uint8_t>& record, int& bytes)
{
    const int64_t recsize = (int64_t)record.size();
    const int64_t queued = (int64_t)g_newtextures_data.size();
    kzassume(GetTextureCount() + queued + 1 <= kMaxTextures, assume_MAX_MAP_TEXTURES);
    kzassume((int64_t)std::max(g_texdatasize, 4) + 4 * (queued + 1) + g_newtextures_bytes + recsize < g_max_map_miptex,
             assume_MAX_MAP_MIPTEX);

    kzassume(g_numtexinfo < kMaxTexinfo, assume_MAX_MAP_TEXINFO);
    bsptexinfo_t ti = g_texinfo[f.texinfo];
    if (r != 1)
        for (int k = 0; k < 2; k++) {
            for (int j = 0; j < 3; j++)
                ti.vecs[k][j] /= r;
            ti.vecs[k][3] = ti.vecs[k][3] / r + 0.5f;
        }
    ti.miptex = NewTextures_GetCurrentMiptexIndex();
    g_texinfo[g_numtexinfo] = ti;
    f.texinfo = (int16_t)g_numtexinfo;
    g_numtexinfo++;
    NewTextures_PushTexture((int)recsize, record.data());
    bytes += (int)recsize;
}

// One face baked: its texel sums, mip levels, palette, record and name,
// queued with a new projection.
void BakeFace(int facenum, const entity_t* ent, const char* srcname, int miptex, int made, int& bytes)
{
    dface_t& f = g_dfaces[facenum];
    const int r = BakeResolution(ent);
    vec3_t centroid;
    FaceCentroid(facenum, centroid);
    bakeframe_t fr;
    if (!MakeBakeFrame(facenum, r, centroid, fr))
        return;
    const radtexture_t& src = g_textures[miptex];
    const bool masked = srcname[0] == '{';

    std::vector<rgba_t> levels[kMipLevels];
    MakeBakedMipLevels(fr, SampleBakedTexels(f, fr, src, masked), levels);
    uint8_t palette[256][3] = {};
    const std::vector<cq_searchnode_s> tree = MakeBakedPalette(levels[0], masked, src, palette);
    miptex_t header;
    std::vector<uint8_t> record = MakeBakedRecord(fr, levels, tree, palette, header);
    char name[16];
    NameBakedRecord(record, header, masked, (int)f.texinfo, made, name);
    QueueBakedTexture(f, r, record, bytes);
    Developer(DEVELOPER_LEVEL_MESSAGE, "Created texture '%s' for face (texture %s) at (%4.3f %4.3f %4.3f)\n", name,
              srcname, (double)centroid[0], (double)centroid[1], (double)centroid[2]);
}

}  // namespace

// Finds the power of two that holds the face plus a border of at least 8 units or 2 texels on each
// side, whichever is larger. With 10 luxels and r = 4, both terms are 176, which is 44 texels,
// rounded up to 48 and then to 64.
int EmbedTextureSize(int luxels, int r)
{
    const int w0 = std::max((luxels + 1) * 16, 4 * (r + 4 * luxels));
    int c = (w0 + r - 1) / r;
    c = (c + 15) / 16 * 16;
    int size = 1;
    while (size < c)
        size *= 2;
    return size;
}

// Adds up the style-0 light of one luxel. The grid has size + 1 points each way, and positions
// outside it take the nearest edge point. An unlit face gives zero.
void GetLightInt(const dface_t* face, const int size[2], int s, int t, vec_t out[3])
{
    VectorClear(out);
    if (face->lightofs < 0)
        return;
    s = std::clamp(s, 0, size[0]);
    t = std::clamp(t, 0, size[1]);
    // One layer of light, three bytes per luxel. For size {4, 2} a layer is 5 * 3 * 3 = 45 bytes,
    // and s = 2, t = 1 lies 21 bytes into it. Layers of other styles are skipped but still take up
    // room, so k counts them too.
    const int64_t block = (int64_t)(size[0] + 1) * (size[1] + 1) * 3;
    const int64_t luxel = ((int64_t)t * (size[0] + 1) + s) * 3;
    for (int k = 0; k < MAXLIGHTMAPS && face->styles[k] != 255; k++) {
        if (face->styles[k] != 0)
            continue;
        const int64_t at = face->lightofs + block * k + luxel;
        if (at + 3 > g_lightdatasize)
            continue;
        for (int c = 0; c < 3; c++)
            out[c] += g_dlightdata[at + c];
    }
}

// Starts with all colours in one node and keeps splitting the leaf whose cut removes the most
// error, until the colours allowed are used up or nothing can be split. Reorders the caller's
// array on the way. Unused palette entries stay black, and no colours give an empty tree.
std::vector<cq_searchnode_s> CQ_CreatePalette(uint8_t (*colours)[3], int count, int maxcolours,
                                              uint8_t palette[256][3])
{
    memset(palette, 0, 256 * 3);
    std::vector<cq_searchnode_s> tree;
    if (count <= 0 || maxcolours < 1)
        return tree;
    maxcolours = std::min(maxcolours, 256);
    // A binary tree with m leaves has 2m - 1 nodes, so 256 colours need 511. The pool is sized
    // once and never grows, which keeps the references into it valid during the splits.
    const int poolsize = 2 * maxcolours - 1;
    std::vector<cq_node_s> nodes((size_t)poolsize);
    cq_node_s& root = nodes[0];
    root = cq_node_s{};
    root.leaf = true;
    root.parent = -1;
    root.count = count;
    root.colours = colours;
    CQ_SelectPartition(&root);
    int numnodes = 1;
    while (numnodes < poolsize) {
        int best = -1;
        // Scores within 0.1 count as equal, and the earlier node keeps its place.
        for (int i = 0; i < numnodes; i++)
            if (nodes[(size_t)i].leaf && nodes[(size_t)i].splittable &&
                (best == -1 || nodes[(size_t)i].score > nodes[(size_t)best].score + 0.1))
                best = i;
        if (best == -1)
            break;
        if (numnodes + 2 > poolsize)
            Error("CQ_CreatePalette: internal error");
        cq_node_s& node = nodes[(size_t)best];
        // Colours below the split value first (in their order), then the rest.
        std::vector<uint8_t> sorted((size_t)node.count * 3);
        int nleft = 0;
        for (int pass = 0, at = 0; pass < 2; pass++)
            for (int i = 0; i < node.count; i++)
                if ((node.colours[i][node.axis] < node.value) == (pass == 0)) {
                    memcpy(&sorted[(size_t)at++ * 3], node.colours[i], 3);
                    nleft += pass == 0;
                }
        memcpy(node.colours, sorted.data(), sorted.size());
        uint8_t(*first)[3] = node.colours;
        uint8_t(*split)[3] = node.colours + nleft;
        // The sort must agree with the counts found by CQ_SelectPartition, otherwise the children
        // would cover the wrong colours.
        if (nleft != node.leftcount || node.count - nleft != node.rightcount)
            Error("CQ_CreatePalette: internal error");
        for (int side = 0; side < 2; side++) {
            cq_node_s& child = nodes[(size_t)(numnodes + side)];
            child = cq_node_s{};
            child.leaf = true;
            child.parent = best;
            child.count = side ? node.count - nleft : nleft;
            child.colours = side ? split : first;
            node.children[side] = numnodes + side;
        }
        node.leaf = false;
        CQ_SelectPartition(&nodes[(size_t)numnodes]);
        CQ_SelectPartition(&nodes[(size_t)numnodes + 1]);
        numnodes += 2;
    }

    // Leaves left to right are the palette; the search tree mirrors the cut.
    tree.resize((size_t)numnodes);
    int leaves = 0;
    std::vector<int> stack(1, 0);
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        const cq_node_s& node = nodes[(size_t)i];
        cq_searchnode_s& sn = tree[(size_t)i];
        sn = cq_searchnode_s{};
        sn.leaf = node.leaf;
        if (node.leaf) {
            sn.index = leaves;
            for (int c = 0; c < 3; c++)
                palette[leaves][c] = (uint8_t)std::clamp(std::floor(node.mean[c] + 0.5 + 1e-5), 0.0, 255.0);
            leaves++;
            continue;
        }
        sn.axis = node.axis;
        sn.value = node.value;
        sn.children[0] = node.children[0];
        sn.children[1] = node.children[1];
        // The right child is pushed first so that the left one is popped first, which numbers the
        // leaves from left to right.
        stack.push_back(node.children[1]);
        stack.push_back(node.children[0]);
    }
    if (leaves * 2 - 1 != numnodes)
        Error("CQ_CreatePalette: internal error");
    return tree;
}

// Finds the nearest palette entry exactly. A plain descent gives a first guess, and its distance
// then limits a second search from the root, since a nearer colour may lie just across a cut.
int CQ_MapPoint(const std::vector<cq_searchnode_s>& tree, const uint8_t palette[256][3], const uint8_t colour[3])
{
    if (tree.empty())
        return 0;
    int node = 0;
    while (!tree[(size_t)node].leaf)
        node = tree[(size_t)node].children[colour[tree[(size_t)node].axis] < tree[(size_t)node].value ? 0 : 1];
    int bestindex = tree[(size_t)node].index;
    int bestdist = 0;
    for (int c = 0; c < 3; c++) {
        int d = (int)colour[c] - (int)palette[bestindex][c];
        bestdist += d * d;
    }
    // The radius is strictly larger than the guess's distance, so entries exactly as far away are
    // still visited and the lowest index can win: a squared distance of 25 gives ceil(5.1) = 6.
    const int radius = (int)std::ceil(0.1 + std::sqrt((double)bestdist));
    CQ_MapPoint_r(bestdist, bestindex, tree, 0, palette, colour, radius);
    return bestindex;
}

int NewTextures_GetCurrentMiptexIndex()
{
    return GetTextureCount() + (int)g_newtextures_data.size();
}

// Copies the record, so the caller may free or reuse its buffer afterwards.
void NewTextures_PushTexture(int size, const void* record)
{
    if (g_newtextures_data.size() >= MAX_NEW_TEXTURES)
        Error("the number of textures created by kzrad has exceeded its internal limit(%d).", MAX_NEW_TEXTURES);
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    g_newtextures_data.emplace_back(bytes, bytes + size);
    g_newtextures_bytes += size;
}

void NewTextures_Write()
{
    const int queued = (int)g_newtextures_data.size();
    if (queued == 0)
        return;
    // The level loader refuses a texture lump of the limit itself, so the
    // lump stays below it.
    kzassume((int64_t)g_texdatasize + 4 * (int64_t)queued < g_max_map_miptex, assume_MAX_MAP_MIPTEX);
    int count = GetTextureCount();
    kzassume((int64_t)count + queued <= kMaxTextures, assume_MAX_MAP_TEXTURES);
    int64_t total = std::max(g_texdatasize, 4) + 4 * (int64_t)queued;
    for (const std::vector<uint8_t>& rec : g_newtextures_data)
        total += (int64_t)rec.size();
    kzassume(total < g_max_map_miptex, assume_MAX_MAP_MIPTEX);
    ReserveTexData(total);
    if (g_texdatasize < 4) {
        memset(g_dtexdata, 0, 4);
        g_texdatasize = 4;
        count = 0;
    }
    // The offset table grows by one entry per new texture: the records move up.
    const int64_t tableend = TextureTableSize(count);
    const int32_t shift = 4 * queued;
    memmove(g_dtexdata + tableend + shift, g_dtexdata + tableend, (size_t)(g_texdatasize - tableend));
    for (int i = 0; i < count; i++) {
        const int32_t ofs = ReadTexOffset(g_dtexdata, i);
        if (ofs >= 0)
            WriteTexOffset(g_dtexdata, i, ofs + shift);
    }
    int64_t at = g_texdatasize + shift;
    for (int i = 0; i < queued; i++) {
        const std::vector<uint8_t>& rec = g_newtextures_data[(size_t)i];
        memcpy(g_dtexdata + at, rec.data(), rec.size());
        WriteTexOffset(g_dtexdata, count + i, (int32_t)at);
        at += (int64_t)rec.size();
    }
    WriteTexCount(g_dtexdata, count + queued);
    g_texdatasize = (int)at;
    NewTextures_Free();
}

void NewTextures_Free()
{
    g_newtextures_data = std::vector<std::vector<uint8_t>>();
    g_newtextures_bytes = 0;
}

// Runs over the faces once the light data exists, bakes those that qualify into the queue, and
// writes the queue at the end. Keeping the lump unchanged during the loop means the texture count,
// and with it each index given out, stays right.
void EmbedLightmapInTextures()
{
    if (g_lightdatasize == 0 || g_texdatasize == 0 || g_rad.notextures)
        return;
    bool marked = false;
    int made = 0;
    int bytes = 0;
    for (int facenum = 0; facenum < g_numfaces; facenum++) {
        int miptex;
        char name[16];
        if (!BakeableTexture(g_dfaces[facenum], miptex, name))
            continue;
        const entity_t* ent = FaceEntity(facenum);
        // Entity 0 is the world, which is never baked even if it carries the key.
        if (!ent || ent == &g_entities[0] || !IntForKey(ent, "vorq_embedlightmap"))
            continue;
        if (!marked) {
            Log("\n");
            Log("Embed Lightmap : ");
            Developer(DEVELOPER_LEVEL_MESSAGE, "\n");
            marked = true;
        }
        const int before = (int)g_newtextures_data.size();
        BakeFace(facenum, ent, name, miptex, made, bytes);
        // Counts what was really queued, so a face skipped for its extents does not use up a
        // number.
        made += (int)g_newtextures_data.size() - before;
    }
    NewTextures_Write();
    if (marked)
        Log("added %d texinfos and textures (%d bytes)\n", made, bytes);
}
