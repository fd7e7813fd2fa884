// Texture lights: every face with a listed texture glows. The list comes
// from texlight files (lights.rad, "%s.rad", the -lights file) and from the
// map's info_texlights entities; among the files the last definition of a
// name wins, and an entity never overrides a file.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "entities.h"
#include "filelib.h"
#include "messages.h"
#include "rad.h"

// Builds one list of glowing texture names and answers lookups from it. LoadRadFiles reads the
// global file, the map's file and the user's file in that order, then the entities. ReadLightFile
// removes an earlier entry of the same name before appending its own, while ReadInfoTexlights only
// appends. LookupTexLight takes the first match, so entries from files, which stand earlier in the
// list, win over those from entities.
std::vector<texlight_t> s_texlights;

namespace {

std::string FilePath(const std::string& path)
{
    // The extracted part is no longer than the path itself, so the path's length plus a terminator
    // is enough.
    std::vector<char> buffer(path.size() + 1);
    ExtractFilePath(path.c_str(), buffer.data());
    return buffer.data();
}

std::string FilePart(const std::string& path)
{
    std::vector<char> buffer(path.size() + 1);
    ExtractFile(path.c_str(), buffer.data());
    return buffer.data();
}

bool HasExtension(const std::string& path)
{
    // A dot counts only after the last separator: "maps.v2/custom" has no extension,
    // "maps/custom.rad" has one.
    size_t dot = path.find_last_of('.');
    size_t sep = path.find_last_of("/\\");
    return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

std::string WithRadExtension(const std::string& path)
{
    return HasExtension(path) ? path : path + ".rad";
}

// The first of the paths that exists, or "".
std::string FirstExisting(std::initializer_list<std::string> paths)
{
    for (const std::string& p : paths)
        if (!p.empty() && q_exists(p.c_str()))
            return p;
    return std::string();
}

// Reads "name v", "name r g b" or "name r g b i" into name and value; false
// for any other form and for a light out of range, which would poison every
// sum it enters.
bool ParseTexlight(const char* text, char* name, float value[3])
{
    int used = 0;
    if (sscanf(text, "%4095s%n", name, &used) != 1)
        return false;
    return ParseLightValue(text + used, value) == LIGHTVALUE_OK;
}

}  // namespace

void ReadLightFile(const char* filename)
{
    FILE* f = OpenReadFile(filename, "r");
    if (!f) {
        Warning("Could not open texlight file %s", filename);
        return;
    }
    Log("Reading texlights from '%s'\n", filename);
    // A line longer than the buffer is read on as the next line.
    std::vector<char> line(MAX_TEXLIGHT_LINE);
    // As large as the line buffer, so a name filling the whole line still fits.
    std::vector<char> name(MAX_TEXLIGHT_LINE);
    while (fgets(line.data(), (int)line.size(), f)) {
        char* comment = strstr(line.data(), "//");
        if (comment)
            *comment = '\0';
        float value[3];
        if (!ParseTexlight(line.data(), name.data(), value)) {
            size_t length = strlen(line.data());
            // Blank lines, and lines left empty once the comment is cut, are skipped silently. The
            // length still includes the line ending.
            if (length > 4) {
                while (length && (line[length - 1] == '\n' || line[length - 1] == '\r'))
                    line[--length] = '\0';
                Warning("ignoring bad texlight '%s' in %s", line.data(), filename);
            }
            continue;
        }
        // Earlier files and earlier lines of this file are searched alike. The warnings come
        // before the erase because they read the old entry, and the loop must stop after it
        // because the erase invalidates the iterator.
        for (auto it = s_texlights.begin(); it != s_texlights.end(); ++it) {
            if (it->name != name.data())
                continue;
            if (it->filename != filename) {
                if (it->value[0] == value[0] && it->value[1] == value[1] && it->value[2] == value[2])
                    Warning("Redundant '%s' def in '%s' AND '%s'!", name.data(), it->filename.c_str(), filename);
                else
                    Warning("Overriding '%s' from '%s' with '%s'!", name.data(), it->filename.c_str(), filename);
            } else {
                Warning("Duplication of texlight '%s' in file '%s'!", name.data(), filename);
            }
            s_texlights.erase(it);
            break;
        }
        s_texlights.push_back({name.data(), {value[0], value[1], value[2]}, filename});
    }
    fclose(f);
}

void ReadInfoTexlights()
{
    for (int e = 0; e < g_numentities; e++) {
        const entity_t* ent = &g_entities[e];
        if (strcmp(ValueForKey(ent, "classname"), "info_texlights"))
            continue;
        Log("Reading texlights from info_texlights map entity\n");
        for (const keyvalue_t* kv = ent->epairs; kv; kv = kv->next) {
            if (!strcmp(kv->key, "classname") || !strcmp(kv->key, "origin"))
                continue;
            float value[3];
            if (ParseLightValue(kv->value, value) != LIGHTVALUE_OK) {
                Warning("ignoring bad texlight '%s' in info_texlights entity", kv->key);
                continue;
            }
            s_texlights.push_back({kv->key, {value[0], value[1], value[2]}, "info_texlights"});
        }
    }
}

void LoadRadFiles(const char* mapname, const char* user_rad, const char* argv0)
{
    const std::string exedir = FilePath(argv0 ? argv0 : "");
    const std::string mapdir = FilePath(mapname);
    const std::string mapfile = FilePart(mapname);

    // Only one global file is read: the map's folder comes first, then the program's, then the
    // working folder.
    std::string global = FirstExisting({mapdir + "lights.rad", exedir + "lights.rad", "lights.rad"});
    if (!global.empty())
        ReadLightFile(global.c_str());

    std::string own = mapdir + mapfile + ".rad";
    if (q_exists(own.c_str()))
        ReadLightFile(own.c_str());

    if (user_rad && *user_rad) {
        const std::string given = user_rad;
        const std::string u = WithRadExtension(FilePart(given));
        // The path is tried as typed before its file part is tried in the other folders. For
        // "sub/custom" the order is "sub/custom", "sub/custom.rad", then "custom.rad" beside the
        // map, beside the program and in the working folder. An empty candidate is passed over by
        // FirstExisting.
        std::string found = FirstExisting({given, HasExtension(given) ? std::string() : given + ".rad",
                                           mapdir + u, exedir + u, u});
        if (!found.empty())
            ReadLightFile(found.c_str());
    }

    ReadInfoTexlights();
}

// Returns null for an unlisted name. The pointer leads into the list, so it holds only until the
// list next changes.
const float* LookupTexLight(const char* name)
{
    for (const texlight_t& t : s_texlights)
        if (!strcasecmp(t.name.c_str(), name))
            return t.value;
    return nullptr;
}
