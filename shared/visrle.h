// Run-length code of the visibility rows: a non-zero byte stands for
// itself; a zero byte is followed by a count byte n and together they stand
// for n zero bytes (a count of 0 stands for nothing).
#pragma once
#include <cstdint>

// Codes `length` bytes of `src` into `dest` (room `dest_length` bytes) and
// returns the number of coded bytes; assume message 51 when dest is full.
int CompressVis(const uint8_t* src, unsigned int length, uint8_t* dest, unsigned int dest_length);

// Expands the coded row at `src`, which must lie inside the visibility lump
// g_dvisdata, into `dest` (room `dest_length` bytes). Writes exactly
// (visleafs of model 0 + 7) / 8 bytes; assume message 52 when the row runs
// past the end of the lump or dest is too small.
void DecompressVis(const uint8_t* src, uint8_t* dest, unsigned int dest_length);
