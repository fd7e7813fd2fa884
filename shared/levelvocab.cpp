// Contents text forms and the file names of a compile.
#include "levelvocab.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "messages.h"

const char* ContentsToString(contents_t contents)
{
    switch (contents) {
    case CONTENTS_EMPTY: return "EMPTY";
    case CONTENTS_SOLID: return "SOLID";
    case CONTENTS_WATER: return "WATER";
    case CONTENTS_SLIME: return "SLIME";
    case CONTENTS_LAVA: return "LAVA";
    case CONTENTS_SKY: return "SKY";
    case CONTENTS_ORIGIN: return "ORIGIN";
    case CONTENTS_CURRENT_0: return "CURRENT_0";
    case CONTENTS_CURRENT_90: return "CURRENT_90";
    case CONTENTS_CURRENT_180: return "CURRENT_180";
    case CONTENTS_CURRENT_270: return "CURRENT_270";
    case CONTENTS_CURRENT_UP: return "CURRENT_UP";
    case CONTENTS_CURRENT_DOWN: return "CURRENT_DOWN";
    case CONTENTS_TRANSLUCENT: return "TRANSLUCENT";
    case CONTENTS_HINT: return "HINT";
    case CONTENTS_NULL: return "NULL";
    case CONTENTS_BOUNDINGBOX: return "BOUNDINGBOX";
    // Shares its text with CONTENTS_EMPTY, so the text cannot be turned back into a single value.
    case CONTENTS_TOEMPTY: return "EMPTY";
    // An unlisted value still yields a text, never null, so the result can go straight into a
    // "%s".
    default: return "UNKNOWN";
    }
}

// g_Mapname and the formatted suffix into dest; false (dest empty) when
// they do not fit, or the end of the run with endrun.
static bool FormatMapFileName(char* dest, size_t size, bool endrun, const char* suffixformat, va_list args)
{
    // Formatted aside first, so the full length is known before dest is touched; a suffix may have
    // at most 63 characters.
    char suffix[64];
    const int suffixlength = vsnprintf(suffix, sizeof suffix, suffixformat, args);
    const size_t maplength = strlen(g_Mapname);
    // The sum must stay below size to leave a byte for the terminator: in 16 bytes, a map name of
    // 10 characters takes a suffix of 5, but not of 6.
    if (suffixlength < 0 || (size_t)suffixlength >= sizeof suffix || maplength + (size_t)suffixlength >= size) {
        if (size)
            dest[0] = '\0';
        if (endrun)
            Error("File name too long: %s%s", g_Mapname, suffix);
        return false;
    }
    memcpy(dest, g_Mapname, maplength);
    // The added 1 copies the suffix's terminator, which ends the joined name.
    memcpy(dest + maplength, suffix, (size_t)suffixlength + 1);
    return true;
}

void MapFileName(char* dest, size_t size, const char* suffixformat, ...)
{
    va_list args;
    va_start(args, suffixformat);
    // The result can be ignored, because with endrun set a misfit goes to Error.
    FormatMapFileName(dest, size, true, suffixformat, args);
    va_end(args);
}

bool TryMapFileName(char* dest, size_t size, const char* suffixformat, ...)
{
    va_list args;
    va_start(args, suffixformat);
    const bool fits = FormatMapFileName(dest, size, false, suffixformat, args);
    va_end(args);
    return fits;
}
