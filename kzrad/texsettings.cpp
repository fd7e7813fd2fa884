// Per-texture settings entities: info_chopscale, info_smoothvalue,
// info_translucent and info_angularfade.
#include "messages.h"
#include "rad.h"

std::vector<float> chopscales;
std::vector<float> g_smoothvalues;
std::vector<std::array<float, 3>> g_translucenttextures;
std::vector<std::array<float, 2>> g_lightingconeinfo;

void ReadCustomChopValue() {}
void ReadCustomSmoothValue() {}
void ReadTranslucentTextures() {}
void ReadLightingCone() {}
