// lumpex: exports and imports the entity text and the texture lump of a
// finished level file, writes its extent file and removes baked lightmap
// textures.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wadarchive.h"

// The program: returns 0 on success; every failure ends through Error or
// the usage text (exit code 1).
int LumpexMain(int argc, char** argv);

// ---------------------------------------------------------------------------
// Entity text reformatting (works on g_dentdata / g_entdatasize)

// Scans the entity lump from `position` for the byte `character`. At a NUL
// byte or the end of the lump the position becomes g_entdatasize and the
// result is false. Line feeds add 1 to `line`. White space is passed over
// unless `any` is set; the wanted byte is consumed (its index goes to
// `start`) and the result is true; any other byte is passed over with
// `skip` set, otherwise the result is false with the position on it.
bool ScanForToken(char character, int& position, int& line, bool any, bool skip, int& start);

// Parses the whole entity lump strictly and replaces it with the normalised
// text: every entity as "{", its pairs (indent, "key" "value"), "}", each
// followed by the line end, then the terminator bytes. Sets g_entdatasize
// to the new length. A parse error ends the run through Error.
void ParseEntityData(const char* indent, int indentLength, const char* ending, int endingLength,
                     const char* terminator, int terminatorLength);

// Writes "%s.ent" from the entity lump (reformatted for reading with
// `parse`); the lump itself is left as it was.
void ExportEntities(bool parse);
// Replaces the entity lump by "%s.ent" (compacted with `parse` when the
// file does not already end with a NUL).
void ImportEntities(bool parse);

// ---------------------------------------------------------------------------
// Texture archives "%s.wad" and texture lists "%s.tex"

// The archive records wadheader_t and lumpinfo_t are in wadarchive.h.

// Writes the texture lump to "%s.wad" (and, with `parse`, only the textures
// with pixels plus the list "%s.tex").
void ExportTextures(bool parse);
// Rebuilds the texture lump from "%s.wad" (by the list "%s.tex" with
// `parse`).
void ImportTextures(bool parse);
// The same imports from open files (the list is used when it is not null);
// `wadname` only names the archive in messages.
void ImportTexturesFrom(FILE* wad, FILE* list, const char* wadname);
