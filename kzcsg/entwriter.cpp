// kzcsg's entity writer: numbers the switchable light styles and, around
// the shared light conversions and entity text writer, drops redundant
// light names.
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

// Numbers switchable lights from 32 up in the style key. Unnamed users share the counter k with
// names: styles -1 and -2 on entities whose classname does not begin with "light" use up a number
// and leave their slot in s_lighttargets empty, while a name takes the next number when first met.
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
            // The entity goes on to the name lookup, so a usable name still replaces this 0.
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
        // Cut before the comparison, so two names that agree in their first 255 characters share a
        // style.
        if (name.size() > 255)
            name.resize(255);

        int j;
        // Unnamed styles can push k past the table size, hence both limits. With names in slots 0
        // and 1, a repeat of the second gets style 33 and a new name gets 34.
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
    ConvertLightsForWriting();
    if (!g_nolightopt) {
        // Of each group of named lights with the same name and style only the
        // last keeps its name.
        std::set<std::pair<std::string, int>> kept;
        int optimized = 0;
        // Going backwards meets the last light of a group first, so the ones met after it lose
        // their names.
        for (int i = g_numentities - 1; i >= 1; i--) {
            entity_t* e = &g_entities[i];
            const char* classname = ValueForKey(e, "classname");
            if (strcmp(classname, "light") && strcmp(classname, "light_spot") && strcmp(classname, "light_environment"))
                continue;
            const char* targetname = ValueForKey(e, "targetname");
            if (!*targetname)
                continue;
            // Lights of equal name but different style are different keys and both keep their
            // name.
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

    WriteEntityText();
}
