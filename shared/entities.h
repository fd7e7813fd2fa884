// Entities: lists of key/value text pairs in one global table, the parser
// of the level file's entity text and the key accessors every tool uses.
#pragma once
#include "mathlib.h"

#define MAX_MAP_ENTITIES 8192
#define MAX_KEY 254     // longest key, in characters
#define MAX_VALUE 4094  // longest value, in characters

inline namespace KZ_PRECISION {

struct keyvalue_t {
    keyvalue_t* next;
    char* key;    // heap copy
    char* value;  // heap copy
};

struct entity_t {
    vec3_t origin;        // filled by the tools that need it
    int firstbrush;       // kzcsg's range of map brushes
    int numbrushes;
    keyvalue_t* epairs;   // newest pair first
};

extern entity_t g_entities[MAX_MAP_ENTITIES];
extern int g_numentities;

// Parses the entity lump (g_dentdata, g_entdatasize bytes) into g_entities.
void ParseEntities();
// Parses one entity from the current token stream; false at the end.
bool ParseEntity();
// Builds a pair from the current token (the key) and the next token on the
// same line (the value).
keyvalue_t* ParseEpair();
// Writes g_entities back into the entity lump: ConvertLightsForWriting,
// then WriteEntityText. kzcsg runs its own pass over named lights between
// the two.
void UnparseEntities();
// Stores converted light entities in the form the parser reads back: sun
// entities get their pitch as "angles" (an info_sunlight becomes a fake
// light_environment appended at the end), light_shadow and light_bounce
// keep their class in "convertfrom", light_surface takes its "convertto".
void ConvertLightsForWriting();
// The entity text of g_entities into the entity lump, one block per entity
// that has keys ("Entity text too long" when it does not fit).
void WriteEntityText();
// Frees every pair and clears the whole table (tests and fuzz targets).
void FreeEntities();

// The value of the first pair with that key, or "" (owned by the entity).
const char* ValueForKey(const entity_t* ent, const char* key);
int IntForKey(const entity_t* ent, const char* key);
vec_t FloatForKey(const entity_t* ent, const char* key);
// Up to three numbers separated by white space; missing components are 0.
void GetVectorForKey(const entity_t* ent, const char* key, vec3_t vec);
// An empty value deletes the key; else replaces or adds (at the front).
void SetKeyValue(entity_t* ent, const char* key, const char* value);
void DeleteKey(entity_t* ent, const char* key);

// First entity whose "targetname" equals name, or nullptr.
entity_t* FindTargetEntity(const char* name);
// First entity whose "model" is "*n"; the world entity when none.
entity_t* EntityForModel(int modnum);
// True when the value is not empty, "0" or "0.0".
bool MapHasParamFromEnt(const entity_t* ent, const char* key);
// Direction to pitch/yaw/roll in degrees; false (angles unchanged) when the
// direction is shorter than 1e-5. Computed in float whatever vec_t is.
bool anglesforvector(vec3_t angles, const vec3_t direction);

// The running tool's handler of the info_compile_parameters entity, which
// applies the shared keys and then the tool's own (each tool's
// GetParamsFromEnt). The parser calls it when it meets that entity, after
// logging that it did; a tool that parses entity text registers its handler
// before parsing. Without one (tests, fuzz targets, lumpex) the entity is
// only parsed.
typedef void (*compile_params_hook_t)(entity_t* ent);
void SetCompileParamsHook(compile_params_hook_t hook);

}  // namespace KZ_PRECISION
