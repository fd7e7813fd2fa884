/*
 * Builds WAD3 archives in memory from generated checker textures, then writes each to disk in one
 * go. Texture sets come from MakeChecker; WadBytes turns each texture into a lump through
 * MiptexBytes and appends a directory that points back at the lumps. Offsets not yet known are
 * reserved as zero bytes and patched once the data before them is in place.
 */
#include "wadgen.h"

#include <cstdio>
#include <cstring>

namespace wadgen {

// Overwrites four existing bytes, low byte first whatever the host's byte order; the caller must
// already have grown the vector to at least at + 4.
static void Put32(std::vector<uint8_t>& out, size_t at, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++)
        out[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

static void Append32(std::vector<uint8_t>& out, int32_t v)
{
    out.resize(out.size() + 4);
    Put32(out, out.size() - 4, v);
}

static void AppendName(std::vector<uint8_t>& out, const std::string& name)
{
    uint8_t buf[16] = {};
    // Stopping at 15 bytes keeps the last byte of the zeroed buffer as a terminator; longer names
    // are cut.
    memcpy(buf, name.data(), name.size() < 15 ? name.size() : 15);
    out.insert(out.end(), buf, buf + 16);
}

Texture MakeChecker(const std::string& name, int width, int height, uint32_t seed, int cell)
{
    Texture t;
    t.name = name;
    t.width = width;
    t.height = height;
    t.palette.resize(768);
    uint32_t s = seed * 2654435761u + 12345u;
    for (int i = 0; i < 256; i++) {
        for (int c = 0; c < 3; c++) {
            s = s * 1103515245u + 12345u;
            t.palette[i * 3 + c] = static_cast<uint8_t>((s >> 16) & 0xff);
        }
    }
    t.pixels.resize(static_cast<size_t>(width) * height);
    // Cells alternate between two palette indexes, 1..100 and 128..227, so they never coincide:
    // seed 11 gives 139 in the top-left cell and 12 in the next.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            t.pixels[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>((((x / cell) + (y / cell)) & 1) ? 1 + (seed % 100) : 128 + (seed % 100));
    return t;
}

std::vector<uint8_t> MiptexBytes(const Texture& t)
{
    std::vector<uint8_t> out;
    AppendName(out, t.name);
    Append32(out, t.width);
    Append32(out, t.height);
    size_t offsetsAt = out.size();
    out.resize(out.size() + 16);
    for (int mip = 0; mip < 4; mip++) {
        // Offsets count from the start of the lump, as out began empty; the first is always 40 (16
        // name, 8 size, 16 offsets).
        Put32(out, offsetsAt + 4 * mip, static_cast<int32_t>(out.size()));
        int w = t.width >> mip, h = t.height >> mip;
        // Smaller levels take every 2nd, 4th or 8th texel without averaging, so no new palette
        // indexes arise.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                out.push_back(t.pixels[static_cast<size_t>(y << mip) * t.width + (x << mip)]);
    }
    out.push_back(0x00);  // palette count 256, little-endian int16
    out.push_back(0x01);
    out.insert(out.end(), t.palette.begin(), t.palette.end());
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> WadBytes(const std::vector<Texture>& textures)
{
    std::vector<uint8_t> out = {'W', 'A', 'D', '3'};
    Append32(out, static_cast<int32_t>(textures.size()));
    Append32(out, 0);  // directory offset, set below
    std::vector<std::pair<int32_t, int32_t>> lumps;
    for (const Texture& t : textures) {
        std::vector<uint8_t> lump = MiptexBytes(t);
        lumps.emplace_back(static_cast<int32_t>(out.size()), static_cast<int32_t>(lump.size()));
        out.insert(out.end(), lump.begin(), lump.end());
    }
    // The lumps end here, so this is where the directory starts; bytes 8 to 11 are the placeholder
    // in the 12-byte header.
    Put32(out, 8, static_cast<int32_t>(out.size()));
    for (size_t i = 0; i < textures.size(); i++) {
        Append32(out, lumps[i].first);
        Append32(out, lumps[i].second);
        // Stored and unpacked size are equal because lumps are uncompressed.
        Append32(out, lumps[i].second);
        out.push_back(0x43);  // miptex lump type
        out.push_back(0);     // no compression
        out.push_back(0);
        out.push_back(0);
        AppendName(out, textures[i].name);
    }
    return out;
}

bool WriteWad(const std::string& path, const std::vector<Texture>& textures)
{
    std::vector<uint8_t> bytes = WadBytes(textures);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so the file is closed even after a short write, and a failed final flush
    // also counts as failure.
    return fclose(f) == 0 && ok;
}

std::vector<Texture> SpecialTextures()
{
    const char* names[] = {"NULL", "SKIP", "CLIP", "ORIGIN", "HINT", "AAATRIGGER", "BEVEL", "BOUNDINGBOX"};
    std::vector<Texture> out;
    uint32_t seed = 1;
    for (const char* n : names)
        out.push_back(MakeChecker(n, 16, 16, seed++, 4));
    return out;
}

std::vector<Texture> ExampleTextures()
{
    return {
        MakeChecker("STONE_WALL", 64, 64, 11),
        MakeChecker("BRICK_RED", 64, 32, 12, 16),
        MakeChecker("FLOOR_TILE", 64, 64, 13, 32),
        MakeChecker("CEIL_PLAIN", 32, 32, 14),
        MakeChecker("METAL_DOOR", 64, 128, 15, 16),
        MakeChecker("WOOD_CRATE", 64, 64, 16),
        MakeChecker("!WATER_BLUE", 64, 64, 17),
        MakeChecker("SKY", 64, 64, 18),
        MakeChecker("+0BUTTON", 32, 32, 19),
        MakeChecker("+1BUTTON", 32, 32, 20),
        MakeChecker("~LIGHT_PANEL", 32, 32, 21),
    };
}

}  // namespace wadgen
