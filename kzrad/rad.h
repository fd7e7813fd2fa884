// kzrad: the lighting tool. It reads the level file that kzcsg, kzbsp and
// kzvis wrote and fills the light lump and every face's styles and light
// offsets.
//
// This header is the tool's table of contents: one block per source file,
// in the order the stages run. Each stage lives in its own file; the run
// order itself is RadWorld in radworld.cpp.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "filelib.h"
#include "mathlib.h"

// ---------------------------------------------------------------------------
// kzrad.cpp: the driver, its options, the settings table and the settings
// derived after the entities are read.

// Visibility method between patches (-vismatrix, key rad_vismatrix).
enum eVisMethods {
    eMethodVismatrix = 0,        // "normal": one bit per patch pair
    eMethodSparseVismatrix = 1,  // "sparse"
    eMethodNoVismatrix = 2       // "off": every pair traced when needed
};

#define MAX_RAD_BOUNCE 1000   // -bounce accepts 0..1000
#define MAX_RAD_BLUR 64.0f    // -blur and rad_blur: larger values would size
                              // per-face sample grids of gigabytes
#define MAX_STYLES_CORED 256  // entries of the coring table (one per style)

// Every setting of the tool, with its default. The options set them, the
// compile-parameters keys override them while the entities are parsed, and
// main derives the last few before RadWorld; from then on they are only
// read. Tests reset them with one assignment: g_rad = radsettings_t{}.
struct radsettings_t {
    bool fastmode = false;                  // -fast: after the entities, 0 bounces and soft sky off
    bool extra = false;                     // -extra: 3 x 3 oversampling of lightmap samples
    eVisMethods method = eMethodSparseVismatrix;
    int numbounce = 8;                      // [0..MAX_RAD_BOUNCE] radiosity bounces
    float ambient[3] = {0, 0, 0};           // [0..128] per channel: 128 x the option's 0..1
    float limitthreshold = 188;             // light clipping threshold; negative: no limit
    bool circus = false;
    bool allow_spread = true;               // sunlight spread angles (-nospread clears)
    bool allow_opaques = true;              // opaque entities (-nopaque clears)
    float smoothing_value = 50;             // [degrees] smoothing angle for blending
    float smoothing_value_2 = -1;           // [degrees] between textures; negative: as above
    float smoothing_threshold = 0;          // cosine of smoothing_value (derived)
    float smoothing_threshold_2 = 0;        // cosine of smoothing_value_2 (derived)
    float chop = 64;                        // [>= 1, units] patch size of normal textures
    float texchop = 32;                     // [>= 1, units] patch size of texture-light faces
    bool texscale = true;                   // patches scale with the texture scale
    bool subdivide = true;                  // patches are cut to the chop size
    float coring = 0.01f;                   // light below this becomes black
    float corings[MAX_STYLES_CORED] = {};   // per style: 0 for style 0, else coring (derived)
    float dlight_threshold = 10;            // direct lighting threshold
    float direct_scale = 1;                 // direct light scale (0 with -drawlerp, derived)
    int lerp_enabled = 1;                   // 0: nearest patch light instead of interpolation
    float fade = 1;                         // [> 0] global fade of point and spot lights
    float texlightgap = 0;                  // [units] global gap distance for texlights
    float colour_lightscale[3] = {2, 2, 2}; // [> 0] final light scale per channel
    float colour_qgamma[3] = {0.55f, 0.55f, 0.55f};  // [> 0] final gamma per channel
    float indirect_sun = 1;                 // ambient sunlight contribution in the shade
    std::string user_lights;                // -lights / rad_lights texlight file; empty: none
    bool sky_lighting_fix = true;           // light_environment is global (-noskyfix clears)
    bool incremental = false;               // transfers file "%s.inc"
    bool dumppatches = false;               // -dump: "bounce%u.txt" files
    float colour_jitter_hack[3] = {0, 0, 0};
    float jitter_hack[3] = {0, 0, 0};
    bool customshadow_with_bouncelight = false;
    bool rgb_transfers = false;
    uint8_t minlight = 0;                   // [0..255] minimum final light
    int transfer_compress_type = 1;         // float_type_e, "16bit"
    int rgbtransfer_compress_type = 2;      // vector_type_e, "32bit"
    bool softsky = true;
    float translucentdepth = 2;             // [units] thickness of translucent objects
    int blockopaque = 1;
    bool notextures = false;                // every texture is the grey default one
    float texreflectgamma = 1.76f;          // [> 0] exponent from texture colour to reflectivity
    float texreflectscale = 0.7f;           // reflectivity of a 255-white texture
    float blur = 1.5f;                      // [1..MAX_RAD_BLUR] lightmap sample size, in samples
    bool noemitterrange = false;
    bool bleedfix = true;
    bool drawpatch = false;                 // "%s_patch.pts"
    bool drawedge = false;                  // "%s_edge.pts"
    bool drawsample = false;                // "%s_sample.pts" around drawsample_origin
    float drawsample_origin[3] = {0, 0, 0};
    float drawsample_radius = 0;
    bool drawlerp = false;
    bool drawnudge = false;
    bool drawoverload = false;
    std::vector<std::string> waddirs;       // wad search folders, in the order added
};
extern radsettings_t g_rad;

// The level file path, "%s.bsp" of the map name.
extern char g_source[_MAX_PATH];

// The program: exit code 0 on success; failures end the run with code 1.
int KzradMain(int argc, char** argv);
// Prints the option list and ends the run with exit code 1.
[[noreturn]] void Usage();
// Reads the options of the merged argument list into g_rad and the shared
// settings; returns the map path. Refused options end the run through Usage
// or Error.
const char* ParseRadOptions(int argc, char** argv);
// The settings derived once the entities are read (fast mode, smoothing
// cosines, coring table, warnings, -drawlerp, blur floor).
void DeriveSettings();
// The settings table (after the shared one) when g_info is on.
void RadSettings();
// Name of a visibility method ("Normal", "Sparse", "None").
const char* VisMethodName(eVisMethods method);

// ---------------------------------------------------------------------------
// radkeys.cpp: the tool's keys of the info_compile_parameters entity

// The shared keys, then kzrad's own; the driver registers it as the entity
// parser's compile-parameters hook.
void GetParamsFromEnt(entity_t* ent);

// ---------------------------------------------------------------------------
// transfers_enc.cpp: the stored forms of transfer values.

enum float_type_e { eFloat32 = 0, eFloat16 = 1, eFloat8 = 2, float_type_count = 3 };
enum vector_type_e { eVector96 = 0, eVector48 = 1, eVector32 = 2, eVector24 = 3, vector_type_count = 4 };

extern const char* const float_type_string[float_type_count];    // "32bit", "16bit", "8bit"
extern const size_t float_size[float_type_count];                // 4, 2, 1 bytes
extern const char* const vector_type_string[vector_type_count];  // "96bit", "48bit", "32bit", "24bit"
extern const size_t vector_size[vector_type_count];              // 12, 6, 4, 3 bytes
// Spare bytes at the end of every block of encoded values.
constexpr size_t unused_size = 3;

// Encoders write exactly the element's bytes at `out` (any alignment);
// decoders read them back. Out-of-range values saturate, tiny ones become
// the lowest code, negative and non-finite ones 0.
void float_compress(float_type_e type, void* out, float value);
float float_decompress(float_type_e type, const void* in);
void vector_compress(vector_type_e type, void* out, float r, float g, float b);
void vector_decompress(vector_type_e type, const void* in, float& r, float& g, float& b);
// The start-up self-test of the encodings; a failure ends the run.
void compress_compatability_test();

// ---------------------------------------------------------------------------
// validate.cpp: the level file checked before any stage follows its indexes.

// Every index the lighting stages follow: face planes, texture projections,
// edge and vertex ranges, texture numbers, node children and leaf numbers
// (and no cycle in a model's tree), model face ranges, leaf face lists,
// visibility offsets and the world's visible-leaf count. A bad level ends
// the run through Error naming the table and record; nothing is written.
void ValidateLevel();

// ---------------------------------------------------------------------------
// textures.cpp: textures for reflectivity.

#define DEFAULT_TEXTURE_SIZE 16
#define MAX_WADDIR_PATH 4095   // characters of one wad search folder

struct radtexture_t {
    char name[16];           // always terminated
    int width;               // [16..] multiple of 16
    int height;
    uint8_t* canvas;         // palette indices of mip level 0, width x height, owned
    uint8_t palette[256][3]; // RGB
    float reflectivity[3];   // [0..] average reflected share per channel
};
extern int g_numtextures;
extern radtexture_t* g_textures;  // numbered like the texture lump

// Appends a wad search folder (-waddir, rad_waddir).
void AddWadFolder(const char* path);
// Fills g_textures from the texture lump, "%s.wa_" or the "wad" archives.
void LoadTextures();
// Frees g_textures (tests; the tool keeps them for the run).
void FreeTextures();
// The grey 16 x 16 fallback texture.
void DefaultTexture(radtexture_t* tex, const char* name);
// Checks a texture record of `length` bytes and copies its first mip level
// and palette into tex (Error on a malformed record).
void LoadTexture(radtexture_t* tex, const uint8_t* record, int64_t length);

// ---------------------------------------------------------------------------
// texlights.cpp: texture lights from texlight files and info_texlights.

#define MAX_TEXLIGHT_LINE 4096   // bytes of one texlight-file line, NUL included

struct texlight_t {
    std::string name;      // texture name
    float value[3];        // light colour and brightness
    std::string filename;  // where the entry came from, or "info_texlights"
};
extern std::vector<texlight_t> s_texlights;

// Finds and reads lights.rad, "%s.rad", the user file, then info_texlights.
void LoadRadFiles(const char* mapname, const char* user_rad, const char* argv0);
void ReadLightFile(const char* filename);
void ReadInfoTexlights();
// The light of a texture name (case ignored), or null when it has none.
const float* LookupTexLight(const char* name);

// ---------------------------------------------------------------------------
// texsettings.cpp: per-texture settings entities, indexed by texture number.

extern std::vector<float> chopscales;                    // patch-size scale, default 1
extern std::vector<float> g_smoothvalues;                // smoothing cosine
extern std::vector<std::array<float, 3>> g_translucenttextures;  // light passing through
extern std::vector<std::array<float, 2>> g_lightingconeinfo;     // angular fade power, scale

void ReadCustomChopValue();
void ReadCustomSmoothValue();
void ReadTranslucentTextures();
void ReadLightingCone();

// ---------------------------------------------------------------------------
// radworld.cpp: the lighting stages in their order.

// Bytes of the largest lightmap of one style: 65 x 65 samples, 3 bytes each.
#define MAX_SINGLEMAP_BYTES (65 * 65 * 3)

// Runs every lighting stage; leaves the light lump and the faces' styles and
// light offsets filled.
void RadWorld();
// The final sizing of the light lump: at least one byte, and room for a full
// lightmap of every style after each face's light offset.
void SizeLightLump();
