// Face extents in texture space (16-texel units), the extent file
// "%s.ext" and the lump statistics table of -chart.
#pragma once

// Texture coordinate of `point` along one axis: vector[0..2] is the axis,
// vector[3] the offset. Evaluated in double, in a fixed order, rounded to
// float, so every tool gets the same result.
float CalculatePointVecsProduct(const float* point, const float* vector);

// Self-test of the arithmetic above; warns about every failing case and
// returns true when all cases pass.
bool CalcFaceExtents_test();

// Extents of face `facenum` along s and t, in units of 16 texels. A face
// whose projection, edges or vertices lie outside their tables ends the
// run through Error.
void GetFaceExtents(int facenum, int mins_out[2], int maxs_out[2]);

// Writes the extent file: the face count, then "mins s, mins t, maxs s,
// maxs t" for every face.
void WriteExtentFile(const char* filename);

// Number of 128 x 128 lightmap blocks that the level's lit faces fill.
int CountBlocks();

// Logs the lump statistics table.
void PrintBSPFileSizes();

// True when no texture of the texture lump needs a texture archive.
bool NoWadTextures();

// The "wad" value of the first entity of the raw entity text as a heap copy
// (free it with Free): "" when that entity has no such key, null when the
// text cannot be read that way.
char* FindWadValue();
