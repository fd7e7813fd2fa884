// Custom-shadow colours and dynamic-shadow styles between patches: the
// pairs whose segment crosses a tinting or styled opaque entity, kept in
// growing arrays while the visibility is built, sorted once, then read by
// forward-moving cursors.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "assume.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"

// Collects patch pairs under the thread lock, sorts them, then answers lookups through cursors
// that the callers own. Each tint colour is stored once and pairs refer to it by index; tinted
// pairs go from a raw list into a separate sorted one, while styled pairs are sorted in place.
// Adding must be over before the sort, and the sort before the first lookup, because lookups take
// no lock and rely on the order.
static float (*s_trans_list)[3] = nullptr;
static unsigned s_trans_count = 0, s_max_trans_count = 0;
static trans_pair_t* s_raw_list = nullptr;
static unsigned s_raw_count = 0, s_max_raw_count = 0;
static trans_pair_t* s_sorted_list = nullptr;
static unsigned s_sorted_count = 0;
static style_pair_t* s_style_list = nullptr;
static unsigned s_style_count = 0, s_max_style_count = 0;

unsigned ShadowColourCount() { return s_trans_count; }
unsigned ShadowColourRoom() { return s_max_trans_count; }
unsigned ShadowPairRoom() { return s_max_raw_count; }
unsigned ShadowSortedCount() { return s_sorted_count; }
unsigned ShadowStyleCount() { return s_style_count; }
unsigned ShadowStyleRoom() { return s_max_style_count; }

// Room grows by 1.41 from a floor of 64, fractions dropped: 0 gives 64, then 90, then 126. The
// product is a double, so it cannot wrap before it is compared with the limit.
unsigned GrowShadowRoom(unsigned room, const char* overflow)
{
    double grown = (double)room * 1.41;
    if (grown < 64)
        grown = 64;
    if (grown > 2147483646.0)
        Error("%s", overflow);
    return (unsigned)grown;
}

// Grows an array to the next room, the new part zero-filled.
template <typename T>
static void Grow(T*& list, unsigned& room, const char* overflow)
{
    unsigned newroom = GrowShadowRoom(room, overflow);
    // A null list makes realloc act as malloc, so the first growth needs no case of its own. The
    // block may move, which is why pairs keep colour indices and not pointers.
    T* grown = static_cast<T*>(realloc(list, (size_t)newroom * sizeof(T)));
    kzassume(grown != nullptr, assume_NoMemory);
    memset(grown + room, 0, (size_t)(newroom - room) * sizeof(T));
    list = grown;
    room = newroom;
}

// The held lock is released on every way out, a failure included.
namespace {
struct LockHeld {
    LockHeld() { ThreadLock(); }
    ~LockHeld() { ThreadUnlock(); }
};
}  // namespace

void AddTransparencyToRawArray(uint32_t p1, uint32_t p2, const float colour[3])
{
    // Taken before the null test, or two threads could both create the colour list.
    LockHeld lock;
    if (!s_trans_list) {
        Grow(s_trans_list, s_max_trans_count, "AddTransparencyToDataList: array size exceeded INT_MAX");
        // Entry 0 is white, the same colour GetTransparency gives for an unlisted pair.
        s_trans_list[0][0] = s_trans_list[0][1] = s_trans_list[0][2] = 1.0f;
        s_trans_count = 1;
    }
    unsigned index = 0;
    for (; index < s_trans_count; index++) {
        const float* c = s_trans_list[index];
        // The first entry within 0.004 in every channel is reused: with 0.500 stored, 0.503 shares
        // its index, while 0.506 in one channel starts a new entry.
        if (fabsf(c[0] - colour[0]) <= 0.004f && fabsf(c[1] - colour[1]) <= 0.004f &&
            fabsf(c[2] - colour[2]) <= 0.004f)
            break;
    }
    if (index == s_trans_count) {
        if (s_trans_count == s_max_trans_count)
            Grow(s_trans_list, s_max_trans_count, "AddTransparencyToDataList: array size exceeded INT_MAX");
        memcpy(s_trans_list[index], colour, sizeof(float) * 3);
        s_trans_count++;
    }
    if (s_raw_count == s_max_raw_count)
        Grow(s_raw_list, s_max_raw_count, "AddTransparencyToRawArray: array size exceeded INT_MAX");
    s_raw_list[s_raw_count++] = trans_pair_t{p1, p2, index};
}

void MergeTransparencyBatch(const transparencybatch_t& batch)
{
    for (const transparencypair_t& pair : batch)
        AddTransparencyToRawArray(pair.p1, pair.p2, pair.colour);
}

static void LogArraySize(const char* name, double bytes)
{
    if (bytes > 1048576)
        Log("%-20s: %5.1f megs \n", name, bytes / 1048576);
    else if (bytes > 1024)
        Log("%-20s: %5.1f kilos\n", name, bytes / 1024);
    else
        Log("%-20s: %5.1f bytes\n", name, bytes);
}

// Pairs by (p1, p2), then by the remaining field, so equal pairs (which the
// builders never make) still sort the same way on every run.
static bool TransLess(const trans_pair_t& a, const trans_pair_t& b)
{
    if (a.p1 != b.p1)
        return a.p1 < b.p1;
    if (a.p2 != b.p2)
        return a.p2 < b.p2;
    return a.transparency_index < b.transparency_index;
}

static bool StyleLess(const style_pair_t& a, const style_pair_t& b)
{
    if (a.p1 != b.p1)
        return a.p1 < b.p1;
    if (a.p2 != b.p2)
        return a.p2 < b.p2;
    return a.style < b.style;
}

void CreateFinalTransparencyArrays(const char* name)
{
    // With nothing gathered only the raw block is dropped; a sorted list from an earlier call
    // stays in use.
    if (s_raw_count == 0) {
        free(s_raw_list);
        s_raw_list = nullptr;
        s_max_raw_count = 0;
        return;
    }
    // Each pair is stored both ways round, so (3, 7) can also be looked up as (7, 3).
    // GrowShadowRoom keeps the raw count below 2^31, so the doubled count still fits an unsigned.
    size_t count = (size_t)s_raw_count * 2;
    free(s_sorted_list);
    s_sorted_list = static_cast<trans_pair_t*>(malloc(count * sizeof(trans_pair_t)));
    kzassume(s_sorted_list != nullptr, assume_NoMemory);
    for (unsigned i = 0; i < s_raw_count; i++) {
        const trans_pair_t& r = s_raw_list[i];
        s_sorted_list[i] = trans_pair_t{r.p2, r.p1, r.transparency_index};
        s_sorted_list[s_raw_count + i] = r;
    }
    free(s_raw_list);
    s_raw_list = nullptr;
    s_raw_count = s_max_raw_count = 0;
    s_sorted_count = (unsigned)count;
    std::sort(s_sorted_list, s_sorted_list + count, TransLess);
    LogArraySize(name, ((double)s_sorted_count + s_max_trans_count) * 12);
    Developer(DEVELOPER_LEVEL_MESSAGE, "\ts_trans_count=%d\ts_sorted_count=%d\n", (int)s_trans_count,
              (int)s_sorted_count);
}

// The cursor only moves forward, so one walk over the list serves a whole run of queries, provided
// they come in rising (p1, p2) order. On a miss it rests on the first larger pair, which may be
// the next one wanted. A pair the cursor has already passed comes back white.
void GetTransparency(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor)
{
    colour[0] = colour[1] = colour[2] = 1.0f;
    for (; cursor < s_sorted_count; cursor++) {
        const trans_pair_t& e = s_sorted_list[cursor];
        if (e.p1 < p1 || (e.p1 == p1 && e.p2 < p2))
            continue;
        if (e.p1 == p1 && e.p2 == p2) {
            memcpy(colour, s_trans_list[e.transparency_index], sizeof(float) * 3);
            cursor++;
        }
        return;
    }
}

void FreeTransparencyArrays()
{
    free(s_trans_list);
    free(s_raw_list);
    free(s_sorted_list);
    s_trans_list = nullptr;
    s_raw_list = nullptr;
    s_sorted_list = nullptr;
    s_trans_count = s_max_trans_count = 0;
    s_raw_count = s_max_raw_count = 0;
    s_sorted_count = 0;
}

void AddStyleToStyleArray(uint32_t p1, uint32_t p2, int style)
{
    // GetStyle returns -1 for a pair it does not find, so storing one would only take room.
    if (style == -1)
        return;
    LockHeld lock;
    if (s_style_count == s_max_style_count)
        Grow(s_style_list, s_max_style_count, "AddStyleToStyleArray: array size exceeded INT_MAX");
    s_style_list[s_style_count++] = style_pair_t{p1, p2, style};
}

void CreateFinalStyleArrays(const char* name)
{
    if (s_style_count == 0)
        return;
    // No mirrored copies are made here, unlike the colours, so GetStyle finds a pair only with p1
    // and p2 in the order they were added.
    std::sort(s_style_list, s_style_list + s_style_count, StyleLess);
    LogArraySize(name, (double)s_max_style_count * 12);
}

// Follows the same cursor rule as GetTransparency: queries in rising (p1, p2) order, with -1 for a
// pair that is absent or already passed.
void GetStyle(uint32_t p1, uint32_t p2, int& style, uint32_t& cursor)
{
    style = -1;
    for (; cursor < s_style_count; cursor++) {
        const style_pair_t& e = s_style_list[cursor];
        if (e.p1 < p1 || (e.p1 == p1 && e.p2 < p2))
            continue;
        if (e.p1 == p1 && e.p2 == p2) {
            style = e.style;
            cursor++;
        }
        return;
    }
}

void FreeStyleArrays()
{
    free(s_style_list);
    s_style_list = nullptr;
    s_style_count = s_max_style_count = 0;
}
