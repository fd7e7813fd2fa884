// Textures for reflectivity: from the level's texture lump, "%s.wa_" or the
// archives of the world's "wad" key.
#include "messages.h"
#include "rad.h"

int g_numtextures;
radtexture_t* g_textures;

void AddWadFolder(const char* path)
{
    g_rad.waddirs.emplace_back(path);
}

void LoadTextures()
{
}

void FreeTextures()
{
}
