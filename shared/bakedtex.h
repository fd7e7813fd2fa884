// Textures holding a baked lightmap. Their name encodes the texture
// projection the face had before baking: longer than five characters, the
// second to fifth are "_rad" in any case, the sixth a decimal digit, and the
// number read from the sixth character on is the projection.
#pragma once

// True when the first 15 characters of `name` form a baked texture name.
bool IsBakedTextureName(const char* name);

// The projection number encoded in the name of texture `miptex` of the
// texture lump, or -1 when the texture is not baked or the number is not a
// projection of the level.
int ParseImplicitTexinfoFromTexture(int miptex);

// The projection a face on projection `texinfo` had before baking: the one
// named by a baked texture, otherwise `texinfo` itself.
int GetTexinfoThroughBaking(int texinfo);

// Points every face back at its projection from before baking and drops the
// trailing baked projections and textures that are then unused.
void DeleteEmbeddedLightmaps();
