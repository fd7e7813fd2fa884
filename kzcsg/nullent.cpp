// The null entity list: classnames and targetnames whose entities are
// turned invisible (their visible sides retextured NULL) by the map parser.
#include "csg.h"

#include <cstdio>
#include <cstring>
#include <string>

std::set<std::string> g_invisible_items;

void properties_initialize(const char* filename)
{
    if (filename == nullptr || filename[0] == '\0')
        return;

    FILE* f = OpenReadFile(filename, "rb");
    if (f == nullptr)
        Error("Could not find null entity list file '%s'\n", filename);

    Log("Loading null entity list from '%s'\n", filename);

    // Lines of any length: read in chunks and cut every line at its first
    // carriage return or line feed.
    std::string line;
    bool cut = false;  // a CR was met: the rest of the line is ignored
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0) {
        for (size_t i = 0; i < got; i++) {
            char c = buffer[i];
            if (c == '\n') {
                if (!line.empty())
                    g_invisible_items.insert(line);
                line.clear();
                cut = false;
            } else if (c == '\r') {
                cut = true;
            } else if (!cut) {
                line.push_back(c);
            }
        }
    }
    if (!line.empty())
        g_invisible_items.insert(line);
    fclose(f);
}

bool IsInvisibleItem(const char* name)
{
    return name != nullptr && name[0] != '\0' && g_invisible_items.count(name) != 0;
}
