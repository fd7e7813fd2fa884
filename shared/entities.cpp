#include "entities.h"
#include <cstdlib>
#include <cstring>

entity_t g_entities[MAX_MAP_ENTITIES];
int g_numentities = 0;

void ParseEntities() { g_numentities = 0; }
bool ParseEntity() { return false; }
keyvalue_t* ParseEpair() { return nullptr; }
void UnparseEntities() {}

const char* ValueForKey(const entity_t* ent, const char* key)
{
    for (const keyvalue_t* ep = ent->epairs; ep; ep = ep->next)
        if (!strcmp(ep->key, key))
            return ep->value;
    return "";
}
int IntForKey(const entity_t* ent, const char* key) { return atoi(ValueForKey(ent, key)); }
vec_t FloatForKey(const entity_t* ent, const char* key) { return (vec_t)atof(ValueForKey(ent, key)); }
void GetVectorForKey(const entity_t*, const char*, vec3_t vec) { VectorClear(vec); }
void SetKeyValue(entity_t*, const char*, const char*) {}
void DeleteKey(entity_t*, const char*) {}
entity_t* FindTargetEntity(const char*) { return nullptr; }
entity_t* EntityForModel(int) { return &g_entities[0]; }
bool MapHasParamFromEnt(const entity_t*, const char*) { return false; }
bool anglesforvector(vec3_t, const vec3_t) { return false; }
