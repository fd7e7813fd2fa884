#include "settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filelib.h"
#include "messages.h"

// Case-insensitive compare of n characters.
static bool SameText(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Matching of one list word (wl characters) against one pattern word.
static bool MatchWord(const char* word, size_t wl, const char* pattern, size_t pl)
{
    bool lead = pl >= 1 && pattern[0] == '*';
    bool trail = pl >= 2 && pattern[pl - 1] == '*';
    if (pl == 1 && lead)
        return true;  // "*"
    if (lead && trail) {
        // "**" has an empty middle and matches anything.
        size_t ml = pl - 2;
        if (ml > wl)
            return false;
        for (size_t at = 0; at + ml <= wl; ++at)
            if (SameText(word + at, pattern + 1, ml))
                return true;
        return false;
    }
    if (lead) {
        size_t rl = pl - 1;
        return rl <= wl && SameText(word + wl - rl, pattern + 1, rl);
    }
    if (trail) {
        size_t rl = pl - 1;
        return rl <= wl && SameText(word, pattern, rl);
    }
    return wl == pl && SameText(word, pattern, wl);
}

bool pmatch(const char* word, const char* pattern)
{
    return MatchWord(word, strlen(word), pattern, strlen(pattern));
}

// Length of the word at p (up to its line feed or the end).
static size_t WordLength(const char* p)
{
    const char* end = strchr(p, '\n');
    return end ? static_cast<size_t>(end - p) : strlen(p);
}

// Start of the word after the one at p.
static const char* NextListWord(const char* p)
{
    const char* end = strchr(p, '\n');
    return end ? end + 1 : p + strlen(p);
}

// Position of the first run of list words, at or after from, that matches
// the pattern words one for one; null when none. No pattern words match
// at from.
static const char* FindFrom(const char* from, const char* patterns)
{
    if (!*patterns)
        return from;
    for (const char* p = from; *p; p = NextListWord(p)) {
        const char* q = p;
        const char* pat = patterns;
        while (*pat && *q) {
            if (!MatchWord(q, WordLength(q), pat, WordLength(pat)))
                break;
            q = NextListWord(q);
            pat = NextListWord(pat);
        }
        if (!*pat)
            return p;
    }
    return nullptr;
}

const char* findparams(const char* list, const char* patterns)
{
    return FindFrom(list, patterns);
}

bool addparams(char* list, const char* words, size_t size)
{
    size_t ll = strlen(list), wl = strlen(words);
    if (ll + wl + 1 > size)
        return false;
    memcpy(list + ll, words, wl + 1);
    return true;
}

void delparams(char* list, const char* patterns)
{
    if (!*patterns)
        return;
    size_t count = 0;
    for (const char* pat = patterns; *pat; pat = NextListWord(pat))
        ++count;
    char* from = list;
    for (;;) {
        char* at = const_cast<char*>(FindFrom(from, patterns));
        if (!at)
            return;
        const char* q = at;
        for (size_t k = 0; k < count; ++k)
            q = NextListWord(q);
        memmove(at, q, strlen(q) + 1);
        from = at;
    }
}

bool parsecommand(execute_t& state, char* list, const char* command, size_t size)
{
    const char* nl = strchr(command, '\n');
    std::string name = nl ? std::string(command, nl) : std::string(command);
    const char* operands = nl ? nl + 1 : command + strlen(command);
    auto is = [&](const char* directive) {
        return name.size() == strlen(directive) && SameText(name.c_str(), directive, name.size());
    };
    if (is("#ifdef")) {
        state.stack++;
        if (!state.skip && !findparams(list, operands)) {
            state.skip = true;
            state.skipstack = state.stack;
        }
    } else if (is("#ifndef")) {
        state.stack++;
        if (!state.skip && findparams(list, operands)) {
            state.skip = true;
            state.skipstack = state.stack;
        }
    } else if (is("#else")) {
        if (state.skip) {
            if (state.skipstack == state.stack)
                state.skip = false;
        } else {
            state.skip = true;
            state.skipstack = state.stack;
        }
    } else if (is("#endif")) {
        if (state.skip && state.skipstack == state.stack)
            state.skip = false;
        state.stack--;
    } else if (is("#define")) {
        if (!state.skip)
            return addparams(list, operands, size);
    } else if (is("#undef")) {
        if (!state.skip)
            delparams(list, operands);
    }
    return true;
}

const char* nextword(const char* text, char* word, size_t size, bool& overflow)
{
    size_t length = 0;
    auto put = [&](char c) {
        if (length + 1 < size)
            word[length++] = c;
        else
            overflow = true;
    };
    const char* p = text;
    // Skip white space and comments up to the start of a word.
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (p[0] == '/' && p[1] == '/') {
            while (*p && *p != '\n')
                ++p;
            continue;
        }
        break;
    }
    if (!*p) {
        if (size)
            word[0] = '\0';
        return nullptr;
    }
    bool quoted = false;
    for (; *p; ++p) {
        char c = *p;
        if (c == '\n') {
            ++p;
            break;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && isspace(static_cast<unsigned char>(c)))
            break;
        put(c);
    }
    if (size)
        word[length] = '\0';
    return p;
}

bool parsearg(int argc, char** argv, char* list, size_t size)
{
    bool ok = true;
    list[0] = '\0';
    std::string first = std::string("<") + g_Program + ">";
    const char* items0 = first.c_str();
    for (int i = 0; i < argc; ++i) {
        const char* item = i == 0 ? items0 : argv[i];
        size_t ll = strlen(list), al = strlen(item);
        if (ll + al + 2 > size) {
            ok = false;
            continue;
        }
        memcpy(list + ll, item, al);
        list[ll + al] = '\n';
        list[ll + al + 1] = '\0';
    }
    return ok;
}

bool unparsearg(int& argc, char**& argv, const char* list)
{
    size_t count = 0;
    for (const char* p = list; *p; p = NextListWord(p))
        ++count;
    char** out = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    if (!out)
        return false;
    size_t i = 0;
    for (const char* p = list; *p; p = NextListWord(p), ++i) {
        size_t len = WordLength(p);
        out[i] = static_cast<char*>(malloc(len + 1));
        if (!out[i]) {
            for (size_t j = 0; j < i; ++j)
                free(out[j]);
            free(out);
            return false;
        }
        memcpy(out[i], p, len);
        out[i][len] = '\0';
    }
    argc = static_cast<int>(count);
    argv = out;
    return true;
}

void ParseParamFile(int argc, char** argv, int& argcnew, char**& argvnew)
{
    argcnew = argc;
    argvnew = argv;
    if (argc < 1)
        return;
    const std::string path = ExtractFilePath(argv[0]) + "settings.txt";
    FILE* f = OpenReadFile(path.c_str(), "r");
    if (!f)
        return;
    std::string text;
    text.resize(MAX_PARAM_FILE);
    size_t got = fread(text.data(), 1, MAX_PARAM_FILE, f);
    fclose(f);
    text.resize(got);
    ParseParamText(text.data(), text.size(), path.c_str(), argc, argv, argcnew, argvnew);
}

void ParseParamText(const char* data, size_t size, const char* /*path*/, int argc, char** argv, int& argcnew,
                    char**& argvnew)
{
    argcnew = argc;
    argvnew = argv;
    if (argc < 1)
        return;
    // A NUL inside the file ends its text.
    std::string text(data, strnlen(data, size < MAX_PARAM_FILE ? size : MAX_PARAM_FILE));

    bool overflow = false;
    static char list[MAX_PARAM_LIST];
    if (!parsearg(argc, argv, list, sizeof list))
        overflow = true;

    execute_t state = {0, false, 0};
    static char word[MAX_PARAM_WORD];
    std::string command;
    bool have_command = false;
    bool command_full = false;
    // Directives run as the file gives them: an #else or #endif without
    // its #ifdef and a block left open at the end follow the directive
    // rules like any other, with no message. The text is bounded above.
    auto run = [&]() {
        if (!have_command)
            return;
        have_command = false;
        if (!parsecommand(state, list, command.c_str(), sizeof list))
            overflow = true;
    };
    const char* p = text.c_str();
    while (p) {
        bool word_overflow = false;
        p = nextword(p, word, sizeof word, word_overflow);
        if (!p)
            break;
        if (word_overflow)
            overflow = true;
        if (word[0] == '#') {
            run();
            command.clear();
            have_command = true;
            command_full = false;
        } else if (!have_command) {
            continue;  // not an operand of a directive
        }
        size_t wl = strlen(word);
        if (command_full || command.size() + wl + 1 + 1 > MAX_PARAM_LIST) {
            // The command is executed as far as it was gathered.
            overflow = true;
            command_full = true;
            continue;
        }
        command.append(word, wl);
        command += '\n';
    }
    run();
    if (overflow)
        return;
    // The list normally still starts with the tool-name word, which becomes
    // argument 0 again. A directive may have removed it: then argv[0] goes
    // in front, so no real argument is lost in its place.
    std::string toolword = std::string("<") + g_Program + ">\n";
    bool has_toolword = strncmp(list, toolword.c_str(), toolword.size()) == 0;
    if (!has_toolword) {
        if (strlen(list) + toolword.size() + 1 > sizeof list)
            return;
        memmove(list + toolword.size(), list, strlen(list) + 1);
        memcpy(list, toolword.c_str(), toolword.size());
    }
    int n = 0;
    char** v = nullptr;
    if (!unparsearg(n, v, list))
        return;
    free(v[0]);
    v[0] = argv[0];
    argcnew = n;
    argvnew = v;
}
