// The list of texture archives of a map: from a group of the grouped
// configuration "wad.cfg", from a flat configuration file, or from the
// world's "wad" key. Each entry is included (its textures go into the level
// with their pixels) or referenced (named in the "wad" key).
#include <cstring>
#include <strings.h>

#include "csg.h"
#include "scriplib.h"

wadpath_t* g_pWadPaths[MAX_WADPATHS];
int g_iNumWadPaths = 0;

void PushWadPath(const char* path, bool referenced)
{
    kzassume(g_iNumWadPaths < MAX_WADPATHS, assume_MAX_TEXFILES);
    wadpath_t* wp = new wadpath_t;
    memset(wp, 0, sizeof(*wp));
    safe_strncpy(wp->path, path, sizeof(wp->path));
    wp->referenced = referenced;
    g_pWadPaths[g_iNumWadPaths++] = wp;
}

void FreeWadPaths()
{
    for (int i = 0; i < g_iNumWadPaths; i++) {
        delete g_pWadPaths[i];
        g_pWadPaths[i] = nullptr;
    }
    g_iNumWadPaths = 0;
}

// One entry of a configuration file, starting at the current token: a path,
// or "include" and a path.
static void ParseWadEntry(const char* filename)
{
    bool include = false;
    Log(" ");
    if (!strcasecmp(g_token, "include")) {
        Log("include ");
        if (!GetToken(true))
            Error("parsing '%s': unexpected end of file.", filename);
        include = true;
    }
    Log("\"%s\"\n", g_token);
    if (g_iNumWadPaths >= MAX_WADPATHS)
        Error("parsing '%s': too many wad files.", filename);
    PushWadPath(g_token, !include);
}

// The loaded file, freed also when a parse error ends the run.
struct FileText {
    char* buffer = nullptr;
    ~FileText()
    {
        if (buffer)
            Free(buffer);
    }
};

void LoadWadconfig(const char* filename, const char* configname)
{
    Log("Loading wad configuration '%s' from '%s' :\n", configname, filename);
    FileText text;
    int len = LoadFile(filename, &text.buffer);
    ParseFromMemory(text.buffer, len);

    int found = 0;
    while (GetToken(true)) {
        bool use = !strcasecmp(g_token, configname);
        if (!GetToken(true) || strcmp(g_token, "{"))
            Error("parsing '%s': missing '{'.", filename);
        if (use)
            found++;
        while (true) {
            if (!GetToken(true))
                Error("parsing '%s': unexpected end of file.", filename);
            if (!strcmp(g_token, "}"))
                break;
            if (use)
                ParseWadEntry(filename);
        }
    }
    if (found == 0)
        Error("Couldn't find wad configuration '%s' in file '%s'.\n", configname, filename);
    if (found > 1)
        Error("Found more than one wad configuration for '%s' in file '%s'.\n", configname, filename);
}

void LoadWadcfgfile(const char* filename)
{
    Log("Loading wad configuration file '%s' :\n", filename);
    FileText text;
    int len = LoadFile(filename, &text.buffer);
    ParseFromMemory(text.buffer, len);
    while (GetToken(true))
        ParseWadEntry(filename);
}

void GetUsedWads()
{
    const char* value = g_numentities > 0 ? ValueForKey(&g_entities[0], "wad") : "";
    const char* p = value;
    while (*p) {
        const char* end = strchr(p, ';');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            char piece[_MAX_PATH];
            size_t keep = len < sizeof(piece) - 1 ? len : sizeof(piece) - 1;
            memcpy(piece, p, keep);
            piece[keep] = '\0';
            if (g_iNumWadPaths >= MAX_WADPATHS)
                Error("Too many wad files");
            PushWadPath(piece, true);
        }
        if (!end)
            break;
        p = end + 1;
    }
}

void LoadWadPaths(const char* programpath)
{
    if (g_wadcfgname && g_wadcfgname[0]) {
        if (g_wadcfgfile && g_wadcfgfile[0]) {
            LoadWadconfig(g_wadcfgfile, g_wadcfgname);
        } else {
            const std::string path = ExtractFilePath(programpath ? programpath : "") + "wad.cfg";
            LoadWadconfig(path.c_str(), g_wadcfgname);
        }
    } else if (g_wadcfgfile && g_wadcfgfile[0]) {
        if (!q_exists(g_wadcfgfile))
            Error("Couldn't find wad configuration file '%s'\n", g_wadcfgfile);
        LoadWadcfgfile(g_wadcfgfile);
    } else {
        Log("Using mapfile wad configuration\n");
        GetUsedWads();
    }
}
