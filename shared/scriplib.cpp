// Script tokenizer over a stack of open texts: the outermost text (a file
// or a memory buffer) and the files pulled in with "$include".
#include "scriplib.h"

#include <cstdint>
#include <cstring>

#include "filelib.h"
#include "messages.h"

// Plain decimals (an optional sign, digits with at most one '.') whose
// digits form an integer m of at most 2^53 and that have at most 22 digits
// after the point are m / 10^k with both operands exact doubles, so the one
// rounded division gives the nearest double: what strtod gives. Everything
// else (exponents, more digits, hexadecimal, names, trailing text) is left
// to strtod.
bool ParsePlainDecimal(const char* text, int length, double* value)
{
    static const double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const uint64_t kExactLimit = UINT64_C(1) << 53;
    const char* p = text;
    const char* end = text + length;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        p++;
    }
    uint64_t m = 0;
    int digits = 0;
    int fraction = -1;  // digits after the point; -1 before the point
    for (; p < end; p++) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            m = m * 10 + (uint64_t)(c - '0');  // m <= 2^53 before, so no overflow
            if (m > kExactLimit)
                return false;
            digits++;
            if (fraction >= 0 && ++fraction > 22)
                return false;
        } else if (c == '.' && fraction < 0) {
            fraction = 0;
        } else {
            return false;
        }
    }
    if (digits == 0)
        return false;
    double v = (double)m;
    if (fraction > 0)
        v /= kPow10[fraction];
    *value = negative ? -v : v;
    return true;
}

char g_token[MAXTOKEN];
char g_TXcommand = 0;

namespace {

struct scriptframe_t {
    char filename[_MAX_PATH];
    char* buffer;
    char* script_p;   // current position
    char* end_p;      // end of the text
    char* content_p;  // end of the text without its trailing NUL bytes
    int line;
    bool memory;      // a caller's buffer: never freed, ends the stream
};

}  // namespace

static scriptframe_t s_scriptstack[MAX_INCLUDES];
static scriptframe_t* s_script = nullptr;  // current frame; frame 0 is unused
static int s_scriptline = 0;
static bool s_endofscript = false;

#define INCOMPLETE_LINE "Line %i is incomplete (did you place a \" inside an entity string?) \n"

int ScriptLine()
{
    return s_scriptline;
}

// Frees the file buffers of every open frame (a new stream abandons them).
static void AbandonStream()
{
    if (s_script) {
        for (scriptframe_t* f = &s_scriptstack[1]; f <= s_script; f++) {
            if (!f->memory && f->buffer)
                Free(f->buffer);
            f->buffer = f->script_p = f->end_p = f->content_p = nullptr;
        }
    }
    s_script = &s_scriptstack[0];
    s_scriptline = 0;
}

static void StartFrame(scriptframe_t* f, char* buffer, int size)
{
    f->buffer = buffer;
    f->script_p = buffer;
    f->end_p = buffer + (size > 0 ? size : 0);
    // Trailing NUL bytes end a text (the entity lump counts its terminator);
    // a NUL before other text is refused where it is met.
    f->content_p = f->end_p;
    while (f->content_p > f->buffer && f->content_p[-1] == '\0')
        f->content_p--;
    f->line = 1;
}

static void AddScriptToStack(const char* filename)
{
    if (s_script + 1 >= &s_scriptstack[MAX_INCLUDES])
        Error("s_script file exceeded MAX_INCLUDES");
    // Read the file before the frame is taken, so a failed read leaves the
    // stack as it was.
    char* buffer = nullptr;
    int size = LoadFile(filename, &buffer);
    s_script++;
    safe_strncpy(s_script->filename, filename, sizeof(s_script->filename));
    s_script->memory = false;
    Log("Entering %s\n", s_script->filename);
    StartFrame(s_script, buffer, size);
}

void LoadScriptFile(const char* filename)
{
    AbandonStream();
    AddScriptToStack(filename);
    s_endofscript = false;
}

void ParseFromMemory(char* buffer, int size)
{
    AbandonStream();
    s_script++;
    safe_strncpy(s_script->filename, "memory buffer", sizeof(s_script->filename));
    s_script->memory = true;
    StartFrame(s_script, buffer, size);
    s_endofscript = false;
}

static bool EndOfScript(bool crossline)
{
    if (!crossline)
        Error(INCOMPLETE_LINE, s_scriptline);
    if (s_script->memory) {
        s_endofscript = true;
        return false;
    }
    if (s_script->buffer) {
        Free(s_script->buffer);
        s_script->buffer = s_script->script_p = s_script->end_p = s_script->content_p = nullptr;
    }
    if (s_script == &s_scriptstack[1]) {
        s_endofscript = true;
        return false;
    }
    s_script--;
    s_scriptline = s_script->line;
    Log("returning to %s\n", s_script->filename);
    return GetToken(crossline);
}

static void CheckNul(const char* p)
{
    if (p < s_script->content_p)
        Error("Line %i holds a NUL byte inside the text\n", s_script->line);
}

// Passes a line break at the current position.
static void NewLine()
{
    s_scriptline = s_script->line;
    s_script->line++;
}

// Finds the next token and leaves it in the text: *token and *length give
// its bytes (quotes removed). "$include" is followed here, so the token is
// never that word.
static bool ScanToken(bool crossline, const char** token, int* length)
{
    if (!s_script || s_script == &s_scriptstack[0])
        return false;

    char*& p = s_script->script_p;
    char* end = s_script->end_p;

    for (;;) {
        // White space: every byte up to ' '.
        while (p < end && (unsigned char)*p <= ' ') {
            if (*p == '\n') {
                NewLine();
                if (!crossline)
                    Error(INCOMPLETE_LINE, s_scriptline);
            } else if (*p == '\0') {
                CheckNul(p);
            }
            p++;
        }
        if (p >= end) {
            if (!EndOfScript(crossline))
                return false;
            // reading went on in the including text: its token is in g_token
            *token = g_token;
            *length = (int)strlen(g_token);
            return true;
        }

        // Line comments: ';', '#' or "//" where a token would begin.
        int marker = 0;
        if (*p == ';' || *p == '#')
            marker = 1;
        else if (*p == '/' && p + 1 < end && p[1] == '/')
            marker = 2;
        if (!marker)
            break;
        if (!crossline)
            Error(INCOMPLETE_LINE, s_scriptline);
        if (end - p > marker + 2 && p[marker] == 'T' && p[marker + 1] == 'X')
            g_TXcommand = p[marker + 2];
        while (p < end && *p != '\n') {
            if (*p == '\0')
                CheckNul(p);
            p++;
        }
        if (p < end) {
            NewLine();
            p++;
        }
    }

    const char* begin;
    if (*p == '"') {
        // Quoted string: everything up to the next quote, no escapes; line
        // breaks inside do not count as lines.
        p++;
        begin = p;
        while (p < end && *p != '"') {
            if (*p == '\0') {
                // a token already too long is reported first
                if (p - begin > MAXTOKEN - 1)
                    Error("Token too large on line %i\n", s_scriptline);
                CheckNul(p);
            }
            p++;
        }
        if (p - begin > MAXTOKEN - 1)
            Error("Token too large on line %i\n", s_scriptline);
        *length = (int)(p - begin);
        if (p < end)
            p++;
    } else {
        begin = p;
        while (p < end && (unsigned char)*p > ' ' && *p != ';')
            p++;
        if (p - begin > MAXTOKEN - 1)
            Error("Token too large on line %i\n", s_scriptline);
        *length = (int)(p - begin);
    }
    *token = begin;

    static const char kInclude[] = "$include";
    const int includelength = (int)sizeof(kInclude) - 1;
    // compared as a C string, so NUL bytes after the word still match
    if (*length >= includelength && !memcmp(begin, kInclude, (size_t)includelength) &&
        (*length == includelength || begin[includelength] == '\0')) {
        GetToken(false);
        AddScriptToStack(g_token);
        if (!GetToken(crossline))
            return false;
        *token = g_token;
        *length = (int)strlen(g_token);
    }
    return true;
}

bool GetTokenView(bool crossline, const char** token, int* length)
{
    return ScanToken(crossline, token, length);
}

bool GetToken(bool crossline)
{
    const char* token;
    int length;
    if (!ScanToken(crossline, &token, &length))
        return false;
    if (token != g_token) {
        memcpy(g_token, token, (size_t)length);
        g_token[length] = '\0';
    }
    return true;
}
