// kzcsg's entity writer: numbers the switchable light styles, stores the
// converted light entities in the form the later stages read back, drops
// redundant light names and writes the entity text into the entity lump.
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "bspfile.h"
#include "csg.h"

// Names of switchable lights; the style of name k is 32 + k.
static std::vector<std::string> s_lighttargets;

void ResetLightStyles()
{
    s_lighttargets.clear();
}

void SetLightStyles()
{
    s_lighttargets.assign(MAX_SWITCHED_LIGHTS, std::string());
    int k = 0;
    char value[32];
    for (int i = 1; i < g_numentities; i++) {
        entity_t* e = &g_entities[i];
        if (strncasecmp(ValueForKey(e, "classname"), "light", 5)) {
            int style = IntForKey(e, "style");
            if (style == -2) {
                safe_snprintf(value, sizeof(value), "%i", -(32 + k));
                SetKeyValue(e, "style", value);
                k++;
                continue;
            }
            if (style == -1) {
                safe_snprintf(value, sizeof(value), "%i", 32 + k);
                SetKeyValue(e, "style", value);
                k++;
                continue;
            }
            if (style == 0)
                continue;
            if (style == -3)
                SetKeyValue(e, "style", "0");
        }

        std::string name = ValueForKey(e, "targetname");
        const char* usestyle = ValueForKey(e, "vorq_usestyle");
        if (*usestyle) {
            if (!strcasecmp(usestyle, "null"))
                continue;
            name = usestyle;
        }
        if (name.empty())
            continue;
        if (name.size() > 255)
            name.resize(255);

        int j;
        for (j = 0; j < k && j < MAX_SWITCHED_LIGHTS; j++)
            if (s_lighttargets[j] == name)
                break;
        if (j >= k || j >= MAX_SWITCHED_LIGHTS) {
            kzassume(k < MAX_SWITCHED_LIGHTS, assume_MAX_SWITCHED_LIGHTS);
            j = k++;
            s_lighttargets[j] = name;
        }
        safe_snprintf(value, sizeof(value), "%i", 32 + j);
        SetKeyValue(e, "style", value);
    }
}

void UnparseEntities_CSG()
{
    // Sun entities: the pitch goes into "angles"; an info_sunlight becomes a
    // light_environment appended at the end.
    int count = g_numentities;
    for (int i = 0; i < count; i++) {
        entity_t* e = &g_entities[i];
        const char* classname = ValueForKey(e, "classname");
        bool sunlight = !strcmp(classname, "info_sunlight");
        if (!sunlight && strcmp(classname, "light_environment"))
            continue;
        float pitch = (float)FloatForKey(e, "pitch");
        char angles[128];
        safe_snprintf(angles, sizeof(angles), "%g %g %g", (double)pitch, 0.0, 0.0);
        SetKeyValue(e, "angles", angles);
        DeleteKey(e, "pitch");
        if (sunlight) {
            if (g_numentities == MAX_MAP_ENTITIES)
                Error("g_numentities == MAX_MAP_ENTITIES");
            entity_t* moved = &g_entities[g_numentities++];
            memset(moved, 0, sizeof(*moved));
            moved->epairs = e->epairs;
            e->epairs = nullptr;
            SetKeyValue(moved, "classname", "light_environment");
            SetKeyValue(moved, "_fake", "1");
        }
    }

    for (int i = 0; i < g_numentities; i++) {
        entity_t* e = &g_entities[i];
        std::string classname = ValueForKey(e, "classname");
        if (classname == "light_shadow" || classname == "light_bounce") {
            SetKeyValue(e, "convertfrom", classname.c_str());
            std::string to = ValueForKey(e, "convertto");
            SetKeyValue(e, "classname", to.empty() ? "light" : to.c_str());
            DeleteKey(e, "convertto");
        }
    }

    for (int i = 0; i < g_numentities; i++) {
        entity_t* e = &g_entities[i];
        if (strcmp(ValueForKey(e, "classname"), "light_surface"))
            continue;
        if (!*ValueForKey(e, "_tex"))
            SetKeyValue(e, "_tex", "                ");
        std::string to = ValueForKey(e, "convertto");
        if (!to.empty() && strncmp(to.c_str(), "light", 5))
            Error("New classname for 'light_surface' should begin with 'light' not '%s'.\n", to.c_str());
        SetKeyValue(e, "classname", to.empty() ? "light" : to.c_str());
        DeleteKey(e, "convertto");
    }

    if (!g_nolightopt) {
        // Of each group of named lights with the same name and style only the
        // last keeps its name.
        std::set<std::pair<std::string, int>> kept;
        int optimized = 0;
        for (int i = g_numentities - 1; i >= 1; i--) {
            entity_t* e = &g_entities[i];
            const char* classname = ValueForKey(e, "classname");
            if (strcmp(classname, "light") && strcmp(classname, "light_spot") && strcmp(classname, "light_environment"))
                continue;
            const char* targetname = ValueForKey(e, "targetname");
            if (!*targetname)
                continue;
            std::pair<std::string, int> key(targetname, IntForKey(e, "style"));
            if (kept.count(key)) {
                DeleteKey(e, "targetname");
                optimized++;
            } else {
                kept.insert(key);
            }
        }
        if (optimized > 0)
            Log("%d redundant named lights optimized.\n", optimized);
    }

    std::string text;
    for (int i = 0; i < g_numentities; i++) {
        const entity_t* e = &g_entities[i];
        if (!e->epairs)
            continue;
        text += "{\n";
        for (const keyvalue_t* kv = e->epairs; kv; kv = kv->next) {
            text += "\"";
            text += kv->key;
            text += "\" \"";
            text += kv->value;
            text += "\"\n";
        }
        text += "}\n";
        if (text.size() + 1 > (size_t)MAX_MAP_ENTSTRING)
            Error("Entity text too long");
    }
    memcpy(g_dentdata, text.c_str(), text.size() + 1);
    g_entdatasize = (int)text.size() + 1;
}
