// Texture lights: texlight files (lights.rad, "%s.rad", -lights) and the
// info_texlights entities.
#include "messages.h"
#include "rad.h"

std::vector<texlight_t> s_texlights;

void LoadRadFiles(const char*, const char*, const char*)
{
}
