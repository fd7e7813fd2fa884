// The entity table, its key accessors and the parser of the level file's
// entity text.
#include "entities.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "scriplib.h"

// Keeps a level's entities as singly linked lists of heap-allocated text pairs, one list per slot
// of g_entities, and moves them between that table and the entity lump. ParseEntities hands the
// lump to the tokenizer and calls ParseEntity until the text ends; ParseEntity collects pairs
// through ParseEpair and then rewrites some light classes into the form the tools work with.
// UnparseEntities turns those classes back with ConvertLightsForWriting before WriteEntityText
// refills the lump, so the two directions must be changed together. The accessors search a list
// from its head, and a missing key reads as an empty string.
inline namespace KZ_PRECISION {

entity_t g_entities[MAX_MAP_ENTITIES];
int g_numentities = 0;

static char* CopyString(const char* text)
{
    char* copy = strdup(text);
    kzassume(copy != nullptr, assume_NoMemory);
    return copy;
}

// The texts come from strdup and the pair from new, hence free for the former and delete for the
// latter. The list link is the caller's business: FreePairs saves next beforehand, DeleteKey
// unlinks the pair beforehand.
static void FreePair(keyvalue_t* ep)
{
    free(ep->key);
    free(ep->value);
    delete ep;
}

static void FreePairs(entity_t* ent)
{
    keyvalue_t* next;
    for (keyvalue_t* ep = ent->epairs; ep; ep = next) {
        next = ep->next;
        FreePair(ep);
    }
    ent->epairs = nullptr;
}

void FreeEntities()
{
    // Covers the whole table rather than g_numentities slots, since a slot past the count may
    // still own pairs.
    for (int i = 0; i < MAX_MAP_ENTITIES; i++) {
        FreePairs(&g_entities[i]);
        memset(&g_entities[i], 0, sizeof(g_entities[i]));
    }
    g_numentities = 0;
}

// ---------------------------------------------------------------------------
// Key accessors

const char* ValueForKey(const entity_t* ent, const char* key)
{
    // Newer pairs stand nearer the head, so when the text repeats a key the last one written is
    // found.
    for (const keyvalue_t* ep = ent->epairs; ep; ep = ep->next)
        if (!strcmp(ep->key, key))
            return ep->value;
    return "";
}

int IntForKey(const entity_t* ent, const char* key)
{
    // Leading base-10 number; out-of-range values saturate.
    long value = strtol(ValueForKey(ent, key), nullptr, 10);
    // long may be wider than int, so the value is brought into range before the cast: 3000000000
    // becomes INT_MAX. A missing key or a text without a leading number gives 0.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

// One number in the tool's precision; end receives the position after it.
static vec_t ReadNumber(const char* text, char** end)
{
#ifdef KZ_DOUBLEVEC
    return strtod(text, end);
#else
    return strtof(text, end);
#endif
}

vec_t FloatForKey(const entity_t* ent, const char* key)
{
    return ReadNumber(ValueForKey(ent, key), nullptr);
}

void GetVectorForKey(const entity_t* ent, const char* key, vec3_t vec)
{
    VectorClear(vec);
    const char* p = ValueForKey(ent, key);
    for (int i = 0; i < 3; i++) {
        char* end;
        vec_t v = ReadNumber(p, &end);
        // When no number is found, end stays at the start of the text; this catches both the end
        // of the value and a stray word. "16 x 8" sets the first component and leaves the other
        // two at 0.
        if (end == p)
            break;
        vec[i] = v;
        p = end;
    }
}

void DeleteKey(entity_t* ent, const char* key)
{
    // link is the address of the pointer that leads to the current pair, either ent->epairs or a
    // pair's next, so removing the head needs no special case. One match is removed; an older pair
    // with the same key would then be the one ValueForKey finds.
    for (keyvalue_t** link = &ent->epairs; *link; link = &(*link)->next) {
        if (!strcmp((*link)->key, key)) {
            keyvalue_t* ep = *link;
            *link = ep->next;
            FreePair(ep);
            return;
        }
    }
}

void SetKeyValue(entity_t* ent, const char* key, const char* value)
{
    if (!*value) {
        DeleteKey(ent, key);
        return;
    }
    for (keyvalue_t* ep = ent->epairs; ep; ep = ep->next) {
        if (!strcmp(ep->key, key)) {
            // Copy first: value may be the pair's own text.
            char* copy = CopyString(value);
            // A pointer obtained earlier from ValueForKey for this key is dangling after this
            // free.
            free(ep->value);
            ep->value = copy;
            return;
        }
    }
    keyvalue_t* ep = new keyvalue_t;
    ep->key = CopyString(key);
    ep->value = CopyString(value);
    ep->next = ent->epairs;
    ent->epairs = ep;
}

entity_t* FindTargetEntity(const char* name)
{
    // An entity without a targetname reads as an empty string, so an empty name matches the first
    // such entity.
    for (int i = 0; i < g_numentities; i++)
        if (!strcmp(ValueForKey(&g_entities[i], "targetname"), name))
            return &g_entities[i];
    return nullptr;
}

entity_t* EntityForModel(int modnum)
{
    char name[16];
    snprintf(name, sizeof(name), "*%i", modnum);
    for (int i = 0; i < g_numentities; i++)
        if (!strcmp(ValueForKey(&g_entities[i], "model"), name))
            return &g_entities[i];
    // Slot 0 is returned even for an unknown model number, so the result is never null.
    return &g_entities[0];
}

bool MapHasParamFromEnt(const entity_t* ent, const char* key)
{
    // The test compares text, not numbers: "0.00" counts as set.
    const char* value = ValueForKey(ent, key);
    return *value && strcmp(value, "0") && strcmp(value, "0.0");
}

bool anglesforvector(vec3_t angles, const vec3_t direction)
{
    float x = (float)direction[0], y = (float)direction[1], z = (float)direction[2];
    float h = sqrtf(x * x + y * y);
    float r = sqrtf(h * h + z * z);
    if (r < 1e-5f)
        return false;
    // h and s become the horizontal and vertical parts of the direction at length 1, and pitch is
    // positive upwards. (1, 0, 1) gives h = s = 0.7071, a pitch of 45 and a yaw of 0.
    h = h / r;
    float s = z / r;
    float pitch, yaw;
    if (h < 1e-5f) {
        pitch = s < 0 ? -90.0f : 90.0f;
        yaw = 0;
    } else {
        pitch = (float)(atan(s / h) * 180 / Q_PI);
        float len = sqrtf(x * x + y * y);
        float cx = x / len, cy = y / len;
        // The formula below divides by cx + 1, which reaches 0 for a direction along negative x.
        if (cx < -0.99999f) {
            yaw = -180;
        } else {
            // For a unit vector tan(yaw / 2) = cy / (cx + 1), which needs no quadrant test. (0,
            // -1) gives 2 * atan(-1) = -90 degrees, and adding 360 makes it 270.
            yaw = (float)(2 * atan(cy / (cx + 1)) * 180 / Q_PI);
            if (cy < 0)
                yaw += 360;
        }
    }
    angles[0] = pitch;
    angles[1] = yaw;
    angles[2] = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Parser

keyvalue_t* ParseEpair()
{
    int keylength = (int)strlen(g_token);
    if (keylength > MAX_KEY)
        Error("ParseEpair: Key token too long (%i > MAX_KEY)", keylength);
    char key[MAX_KEY + 1];
    // The key is saved here because reading the value replaces g_token. The extra byte is the
    // terminating NUL.
    memcpy(key, g_token, (size_t)keylength + 1);
    // The value must stand on the key's line.
    GetToken(false);
    int valuelength = (int)strlen(g_token);
    if (valuelength > MAX_VALUE)
        Error("ParseEpar: Value token too long (%i > MAX_VALUE)", valuelength);
    keyvalue_t* ep = new keyvalue_t;
    ep->next = nullptr;
    ep->key = CopyString(key);
    ep->value = CopyString(g_token);
    return ep;
}

static compile_params_hook_t s_compile_params_hook = nullptr;

void SetCompileParamsHook(compile_params_hook_t hook)
{
    s_compile_params_hook = hook;
}

bool ParseEntity()
{
    if (!GetToken(true))
        return false;
    if (strcmp(g_token, "{"))
        Error("ParseEntity: { not found");
    if (g_numentities == MAX_MAP_ENTITIES)
        Error("g_numentities == MAX_MAP_ENTITIES");
    entity_t* mapent = &g_entities[g_numentities];
    // The entity is counted before its pairs are read. It stays the last one until this function
    // returns, so the discard further down can give the slot back by decrementing.
    g_numentities++;

    for (;;) {
        if (!GetToken(true))
            Error("ParseEntity: EOF without closing brace");
        if (!strcmp(g_token, "}"))
            break;
        keyvalue_t* e = ParseEpair();
        e->next = mapent->epairs;
        mapent->epairs = e;
    }

    // The tool's compile-parameters keys apply from here on.
    if (!strcmp(ValueForKey(mapent, "classname"), "info_compile_parameters")) {
        Log("Map entity info_compile_parameters detected, using compile settings\n");
        if (s_compile_params_hook)
            s_compile_params_hook(mapent);
    }
    // Textured lights are read as light_surface, remembering their class.
    if (!strncmp(ValueForKey(mapent, "classname"), "light", 5) && *ValueForKey(mapent, "_tex")) {
        // The old class must be saved before classname is overwritten: a light_spot with a _tex
        // becomes a light_surface whose convertto is light_spot.
        SetKeyValue(mapent, "convertto", ValueForKey(mapent, "classname"));
        SetKeyValue(mapent, "classname", "light_surface");
    }
    // Lights stored under another class get their own class back.
    const char* convertfrom = ValueForKey(mapent, "convertfrom");
    if (!strcmp(convertfrom, "light_shadow") || !strcmp(convertfrom, "light_bounce")) {
        // Runs after the texture step, so a textured light with convertfrom light_shadow ends as a
        // light_shadow whose convertto is light_surface.
        SetKeyValue(mapent, "convertto", ValueForKey(mapent, "classname"));
        SetKeyValue(mapent, "classname", ValueForKey(mapent, "convertfrom"));
        DeleteKey(mapent, "convertfrom");
    }
    if (!strcmp(ValueForKey(mapent, "classname"), "light_environment")) {
        // A light_environment with convertfrom info_sunlight is dropped whole, though the function
        // still returns true so that parsing goes on. One with a nonzero _fake is the stored form
        // of an info_sunlight and gets that class back.
        if (!strcmp(ValueForKey(mapent, "convertfrom"), "info_sunlight")) {
            FreePairs(mapent);
            memset(mapent, 0, sizeof(*mapent));
            g_numentities--;
        } else if (IntForKey(mapent, "_fake")) {
            SetKeyValue(mapent, "classname", "info_sunlight");
        }
    }
    return true;
}

void ParseEntities()
{
    g_numentities = 0;
    int size = g_entdatasize;
    if (size < 0)
        size = 0;
    if (size > MAX_MAP_ENTSTRING)
        size = MAX_MAP_ENTSTRING;
    ParseFromMemory(g_dentdata, size);
    while (ParseEntity()) {
    }
}

// ---------------------------------------------------------------------------
// Writer

// Appends text to the entity lump, or ends the run when it does not fit
// (the terminating NUL included).
static void AppendText(char*& end, const char* text)
{
    size_t length = strlen(text);
    // Each call leaves at least one byte free, so WriteEntityText can store its closing NUL
    // without a test. With 5 bytes left, 4 characters fit and 5 end the run.
    size_t room = (size_t)(g_dentdata + MAX_MAP_ENTSTRING - end);
    if (length + 1 > room)
        Error("Entity text too long");
    memcpy(end, text, length);
    end += length;
}

void ConvertLightsForWriting()
{
    // Sun entities: the float value of the pitch becomes the angles; an
    // info_sunlight is stored as a fake light_environment appended at the end.
    int count = g_numentities;
    // The count is fixed before the loop because suns are appended during it. Visiting an appended
    // one would find no pitch and overwrite its angles with "0 0 0".
    for (int i = 0; i < count; i++) {
        entity_t* ent = &g_entities[i];
        const char* classname = ValueForKey(ent, "classname");
        bool sunlight = !strcmp(classname, "info_sunlight");
        if (!sunlight && strcmp(classname, "light_environment"))
            continue;
        const float pitch = (float)FloatForKey(ent, "pitch");
        char angles[128];
        snprintf(angles, sizeof(angles), "%g %g %g", (double)pitch, 0.0, 0.0);
        SetKeyValue(ent, "angles", angles);
        DeleteKey(ent, "pitch");
        if (sunlight) {
            if (g_numentities == MAX_MAP_ENTITIES)
                Error("g_numentities == MAX_MAP_ENTITIES");
            entity_t* moved = &g_entities[g_numentities++];
            memset(moved, 0, sizeof(*moved));
            // The whole list changes owner instead of being copied. The old slot stays in place,
            // empty, so other entities keep their numbers, and WriteEntityText skips it.
            moved->epairs = ent->epairs;
            ent->epairs = nullptr;
            SetKeyValue(moved, "classname", "light_environment");
            SetKeyValue(moved, "_fake", "1");
        }
    }
    for (int i = 0; i < g_numentities; i++) {
        entity_t* ent = &g_entities[i];
        const char* classname = ValueForKey(ent, "classname");
        if (!strcmp(classname, "light_shadow") || !strcmp(classname, "light_bounce")) {
            // Must come before the light_surface loop: a light_shadow whose convertto is
            // light_surface becomes a light_surface here and is finished there.
            SetKeyValue(ent, "convertfrom", classname);
            const char* convertto = ValueForKey(ent, "convertto");
            SetKeyValue(ent, "classname", *convertto ? convertto : "light");
            DeleteKey(ent, "convertto");
        }
    }
    for (int i = 0; i < g_numentities; i++) {
        entity_t* ent = &g_entities[i];
        if (strcmp(ValueForKey(ent, "classname"), "light_surface"))
            continue;
        // The blanks make _tex non-empty, which is what ParseEntity tests to turn the light into a
        // light_surface again.
        if (!*ValueForKey(ent, "_tex"))
            SetKeyValue(ent, "_tex", "                ");
        const char* convertto = ValueForKey(ent, "convertto");
        // ParseEntity converts textured entities whose class begins with "light", so another class
        // could not be read back as a light_surface.
        if (*convertto && strncmp(convertto, "light", 5))
            Error("New classname for 'light_surface' should begin with 'light' not '%s'.\n", convertto);
        SetKeyValue(ent, "classname", *convertto ? convertto : "light");
        DeleteKey(ent, "convertto");
    }
}

void WriteEntityText()
{
    char* end = g_dentdata;
    for (int i = 0; i < g_numentities; i++) {
        const entity_t* ent = &g_entities[i];
        if (!ent->epairs)
            continue;
        AppendText(end, "{\n");
        for (const keyvalue_t* ep = ent->epairs; ep; ep = ep->next) {
            AppendText(end, "\"");
            AppendText(end, ep->key);
            AppendText(end, "\" \"");
            AppendText(end, ep->value);
            AppendText(end, "\"\n");
        }
        AppendText(end, "}\n");
    }
    *end = '\0';
    // The stored size includes the NUL, so an empty table gives a size of 1.
    g_entdatasize = (int)(end - g_dentdata) + 1;
}

void UnparseEntities()
{
    ConvertLightsForWriting();
    WriteEntityText();
}

}  // namespace KZ_PRECISION
