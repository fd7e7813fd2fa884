// The rules every light source shares: how a light value text ("_light" of
// a light entity or a light_surface, a texlight line, an info_texlights key)
// gives a colour, how bright a light may be, and the style of an entity.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "entities.h"
#include "rad.h"

lightvalue_e ParseLightValue(const char* text, vec3_t out)
{
    double v[4] = {0, 0, 0, 0};
    const int n = sscanf(text, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]);
    double c[3];
    if (n == 1) {
        c[0] = c[1] = c[2] = v[0];
    } else if (n == 3) {
        c[0] = v[0];
        c[1] = v[1];
        c[2] = v[2];
    } else if (n == 4) {
        for (int k = 0; k < 3; k++)
            c[k] = v[k] * (v[3] / 255.0);
    } else {
        VectorClear(out);
        return n <= 0 ? LIGHTVALUE_NONE : LIGHTVALUE_BAD;
    }
    // Checked in double: a value beyond the float range must not become an
    // infinity on the way.
    for (int k = 0; k < 3; k++)
        if (!(std::fabs(c[k]) <= MAX_LIGHT_VALUE)) {
            VectorClear(out);
            return LIGHTVALUE_BAD;
        }
    for (int k = 0; k < 3; k++)
        out[k] = (vec_t)c[k];
    return LIGHTVALUE_OK;
}

bool LightInRange(const vec_t* v, double scale)
{
    for (int k = 0; k < 3; k++)
        if (!(std::fabs((double)v[k] * scale) <= MAX_LIGHT_VALUE))
            return false;
    return true;
}

int LightStyleForKey(const entity_t* ent, const char* key)
{
    // Widened first: the magnitude of the smallest int is no int.
    const int64_t v = IntForKey(ent, key);
    return (int)((v < 0 ? -v : v) % 256);
}
