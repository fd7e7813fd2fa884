// Per-texture settings entities: info_chopscale, info_smoothvalue,
// info_translucent and info_angularfade. Each is a point entity whose keys
// are texture names; the tables hold one entry per texture of the level's
// texture lump, indexed by texture number.
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "entities.h"
#include "messages.h"
#include "rad.h"

// Fills four tables of per-texture settings from point entities. Each reader first gives its table
// a default for every texture, then passes ForEachTextureKey a function that parses one value and
// stores it under the texture's number. A refused value leaves the entry as it was, and a later
// accepted value replaces an earlier one. The readers do not depend on each other, but the texture
// lump and the entities must be loaded before they run.
std::vector<float> chopscales;
std::vector<float> g_smoothvalues;
std::vector<std::array<float, 3>> g_translucenttextures;
std::vector<std::array<float, 2>> g_lightingconeinfo;

namespace {

// Name of texture j of the texture lump, "" when it is missing.
std::string TextureName(int j)
{
    miptex_t record;
    if (!GetTextureRecord(j, record))
        return std::string();
    // A name may fill its whole array with no terminator, so the length is bounded by the array.
    return std::string(record.name, strnlen(record.name, sizeof record.name));
}

// Visits, in entity order, every entity of class `classname` (exact case)
// and within it, for every texture with a name, every key that names the
// texture (case ignored) other than "origin": apply(texture, name, value).
void ForEachTextureKey(const char* classname, const char* detected,
                       const std::function<void(int, const char*, const char*)>& apply)
{
    const int count = GetTextureCount();
    std::vector<std::string> names;
    names.reserve((size_t)count);
    // Names are fetched once up front, as the loops below compare them again for every matching
    // entity. An unreadable record still takes a slot with an empty name, which keeps positions
    // equal to texture numbers.
    for (int j = 0; j < count; j++)
        names.push_back(TextureName(j));
    for (int e = 0; e < g_numentities; e++) {
        const entity_t* ent = &g_entities[e];
        if (strcmp(ValueForKey(ent, "classname"), classname))
            continue;
        Developer(DEVELOPER_LEVEL_MESSAGE, "%s", detected);
        // Textures are the outer loop, so a key naming a texture that occurs twice in the lump is
        // applied to both numbers. For one texture, keys are visited in list order and the last
        // accepted value stays.
        for (int j = 0; j < count; j++) {
            if (names[(size_t)j].empty())
                continue;
            for (const keyvalue_t* kv = ent->epairs; kv; kv = kv->next) {
                if (!strcasecmp(kv->key, "origin") || strcasecmp(kv->key, names[(size_t)j].c_str()))
                    continue;
                apply(j, names[(size_t)j].c_str(), kv->value);
            }
        }
    }
}

}  // namespace

void ReadCustomChopValue()
{
    chopscales.assign((size_t)GetTextureCount(), 1.0f);
    ForEachTextureKey("info_chopscale", "info_chopscale entity detected.\n",
                      [](int j, const char* name, const char* value) {
                          double v = strtod(value, nullptr);
                          // Text that is not a number reads as 0 and is refused with zero and
                          // negative values. Writing the test as !(v > 0) also catches NaN, for
                          // which every comparison is false.
                          if (!(v > 0) || !std::isfinite(v))
                              return;
                          chopscales[(size_t)j] = (float)v;
                          Developer(DEVELOPER_LEVEL_MESSAGE, "info_chopscale: %s = %f\n", name, v);
                      });
}

void ReadCustomSmoothValue()
{
    // The table holds cosines, so the default must already be a cosine and not an angle in
    // degrees.
    g_smoothvalues.assign((size_t)GetTextureCount(), g_rad.smoothing_threshold);
    ForEachTextureKey("info_smoothvalue", "info_smoothvalue entity detected.\n",
                      [](int j, const char* name, const char* value) {
                          double angle = strtod(value, nullptr);
                          if (!std::isfinite(angle))
                              return;
                          // The entity gives degrees: 60 is stored as 0.5 and 0 as 1.0, so a wider
                          // angle means a smaller stored value.
                          g_smoothvalues[(size_t)j] = (float)cos(angle * (Q_PI / 180.0));
                          Developer(DEVELOPER_LEVEL_MESSAGE, "info_smoothvalue: %s = %f\n", name, angle);
                      });
}

void ReadTranslucentTextures()
{
    g_translucenttextures.assign((size_t)GetTextureCount(), {0, 0, 0});
    ForEachTextureKey("info_translucent", "info_translucent entity detected.\n",
                      [](int j, const char* name, const char* value) {
                          double v[3] = {0, 0, 0};
                          int n = sscanf(value, "%lf %lf %lf", &v[0], &v[1], &v[2]);
                          // One number serves all three channels, so "0.5" means 0.5 0.5 0.5. Two
                          // numbers are refused, as the third channel would be a guess.
                          if (n == 1) {
                              v[1] = v[2] = v[0];
                          } else if (n != 3) {
                              Warning("ignore bad translucent value '%s'", value);
                              return;
                          }
                          for (double c : v) {
                              // The negated range test refuses NaN as well. All three channels are
                              // checked before the table is touched, so a bad one cannot leave a
                              // half-written entry.
                              if (!(c >= 0.0 && c <= 1.0)) {
                                  Warning("translucent value should be 0.0-1.0");
                                  return;
                              }
                          }
                          g_translucenttextures[(size_t)j] = {(float)v[0], (float)v[1], (float)v[2]};
                          Developer(DEVELOPER_LEVEL_MESSAGE, "info_translucent: %s = %f %f %f\n", name, v[0], v[1],
                                    v[2]);
                      });
}

void ReadLightingCone()
{
    // Power 1 with scale 1 is the neutral pair; the formula below maps it to itself.
    g_lightingconeinfo.assign((size_t)GetTextureCount(), {1, 1});
    ForEachTextureKey("info_angularfade", "info_angularfade entity detected.\n",
                      [](int j, const char* name, const char* value) {
                          double power = 1, scale = 1;
                          int n = sscanf(value, "%lf %lf", &power, &scale);
                          if (n != 1 && n != 2) {
                              Warning("ignore bad angular fade value '%s'", value);
                              return;
                          }
                          if (n == 1)
                              scale = 1;
                          // Non-finite numbers are refused like negative ones.
                          if (!(power >= 0) || !(scale >= 0) || !std::isfinite(power) || !std::isfinite(scale)) {
                              Warning("ignore disallowed angular fade value '%s'", value);
                              return;
                          }
                          // The stored scale depends on the power: "3" gives 1 * (1 + 3) / 2 = 2,
                          // "3 0.5" gives 1, and "0" gives 0.5. The message below prints this
                          // adjusted scale, not the one typed in the entity.
                          scale *= (1 + power) / 2.0;
                          g_lightingconeinfo[(size_t)j] = {(float)power, (float)scale};
                          Developer(DEVELOPER_LEVEL_MESSAGE, "info_angularfade: %s = %f %f\n", name, power, scale);
                      });
}
