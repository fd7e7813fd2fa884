// Writes WAD3 texture archives of generated textures. Used to make the
// example map's archives and the archives of tests and benchmarks, so no
// binary archives need to be committed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace wadgen {

struct Texture {
    std::string name;                 // at most 15 characters
    int width = 64, height = 64;      // multiples of 16
    std::vector<uint8_t> pixels;      // mip 0, width * height palette indexes
    std::vector<uint8_t> palette;     // 256 * 3 bytes
};

// A texture of a two-colour checker pattern (cells of `cell` texels) whose
// colours are derived from `seed`, so different names look different.
Texture MakeChecker(const std::string& name, int width, int height, uint32_t seed, int cell = 8);

// The bytes of one texture lump: the 40-byte header (name, size, offsets of
// the four mip levels), the four mip levels, the palette count (256), the
// palette and two bytes of padding.
std::vector<uint8_t> MiptexBytes(const Texture& t);

// A whole WAD3 archive holding the textures in the given order.
std::vector<uint8_t> WadBytes(const std::vector<Texture>& textures);
bool WriteWad(const std::string& path, const std::vector<Texture>& textures);

// The textures of the example map: the engine's special textures (the
// "vorq.wad" set) and the example's own wall, floor, water and sky textures.
std::vector<Texture> SpecialTextures();
std::vector<Texture> ExampleTextures();

}  // namespace wadgen
