/*
 * Formats the tools' messages, translates them through a table of key and text pairs, and writes
 * them to standard output and the open log. Plain messages end in WriteLog, while errors pass
 * through ReportError, which also appends them to the error file. Exits go through KzExit, which
 * throws on a thread whose end is deferred and otherwise lets the hook act before the process
 * ends. The error file outlives its run: CheckForErrorLog stops a later tool that finds it, until
 * ResetErrorLog removes it. File names are built from g_Mapname, so that must be set before
 * OpenLog is called.
 */
#include "messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "filelib.h"
#include "levelvocab.h"

#ifndef KZ_VERSION_TEXT
#define KZ_VERSION_TEXT "1.0"
#endif

// Until a tool stores its name here, this text itself appears in the banner, the BEGIN and END
// lines and the error file.
char g_Program[4096] = "Uninitialized variable ::g_Program";
char g_Mapname[4096] = "Uninitialized variable ::g_Mapname";
bool g_log = true;
bool g_verbose = false;
developer_level_e g_developer = DEVELOPER_LEVEL_ALWAYS;
FILE* CompileLog = nullptr;
bool fatal = false;
int g_printonce_count = 0;
// Filled from the front; slots at g_lang_count and beyond are unused. Lookups run from index 0 and
// stop at the first match, so a key loaded a second time has no effect.
langpair_t g_lang[MAX_LANG_PAIRS];
int g_lang_count = 0;
kz_exit_hook_t g_ExitHook = nullptr;

// Whether a pair's translation takes the same printf arguments as its key,
// so the message functions may format with it. Kept beside g_lang.
static bool s_lang_format_ok[MAX_LANG_PAIRS];

static void ThrowExit(int code)
{
    throw KzExitError{code};
}

void KzThrowOnExit()
{
    g_ExitHook = ThrowExit;
}

// One flag per thread, starting false: a new thread has to call KzDeferExitOnThisThread itself, as
// a setting made by its creator does not reach it.
static thread_local bool t_deferexit = false;

void KzDeferExitOnThisThread(bool defer)
{
    t_deferexit = defer;
}

bool KzExitDeferredOnThisThread()
{
    return t_deferexit;
}

void KzExit(int code)
{
    // Tested before the hook and before exit, because exit would run the atexit handlers while
    // other threads may still be working. The throw unwinds this thread alone.
    if (t_deferexit)
        throw KzExitError{code};
    // A hook that returns falls through to exit, so KzExit does not return to its caller in either
    // case.
    if (g_ExitHook)
        g_ExitHook(code);
    exit(code);
}

// ---------------------------------------------------------------------------
// Localisation

const char* Localize(const char* s)
{
    for (int i = 0; i < g_lang_count; ++i)
        if (strcmp(g_lang[i].key, s) == 0)
            return g_lang[i].text;
    // Without a match the caller gets its own pointer back, so the result must not be freed and
    // lives only as long as the argument does.
    return s;
}

// The translation of a format, used only when it consumes the same
// arguments as the untranslated format; otherwise the format itself.
static const char* LocalizeFormat(const char* format)
{
    for (int i = 0; i < g_lang_count; ++i)
        if (strcmp(g_lang[i].key, format) == 0)
            return s_lang_format_ok[i] ? g_lang[i].text : format;
    return format;
}

// Reads the digits of a field width or precision at p. False when the
// number is larger than a whole message: such a field cannot be shown, and
// the formatter would pad it out (or allocate for it) in full.
static bool ReadFieldSize(const char*& p)
{
    long value = 0;
    // No digits at all count as 0 and succeed. Testing after each digit keeps value at 20489 or
    // less, so it cannot overflow: "2048" passes, "2049" is refused.
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > MAX_ERROR_TEXT)
            return false;
    }
    return true;
}

// The argument kinds a printf format consumes, one letter per argument;
// false for directives this check does not understand (positional
// arguments, %n and the like) and for fields wider than a message.
static bool FormatSignature(const char* format, std::string& sig)
{
    // The result lists kinds in order, length modifiers included: "%-5d of %.2f" gives "i,f," and
    // "%*ld" gives "ili,", the first i being the int that the star reads.
    sig.clear();
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        // The test of *p must come first: strchr also finds the terminating NUL, and the loop
        // would then run past the end of the format.
        while (*p && strchr("-+ #0'", *p))
            ++p;
        if (*p == '*') {
            sig += 'i';
            ++p;
        } else {
            // A '$' after the number marks a positional argument, whose order this left-to-right
            // scan cannot follow.
            if (!ReadFieldSize(p) || *p == '$')
                return false;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                sig += 'i';
                ++p;
            } else if (!ReadFieldSize(p)) {
                return false;
            }
        }
        std::string length;
        while (*p && strchr("hlLqjzt", *p))
            length += *p++;
        char kind;
        switch (*p) {
        // These share one kind because, with equal length modifiers, they read an argument of the
        // same size; a translation may thus turn %d into %u.
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c':
            kind = 'i';
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            kind = 'f';
            break;
        case 's':
            kind = 's';
            break;
        case 'p':
            kind = 'p';
            break;
        // A format ending in a lone '%' also lands here, with p on the NUL. Returning now keeps
        // the loop's ++p from stepping beyond the string.
        default:
            return false;
        }
        sig += length;
        sig += kind;
        sig += ',';
    }
    return true;
}

static bool SameArguments(const char* key, const char* text)
{
    std::string a, b;
    // Order counts: a translation that swaps "%s" and "%d" is refused. So is a pair whose key
    // cannot be analysed, even when both texts are identical.
    return FormatSignature(key, a) && FormatSignature(text, b) && a == b;
}

bool loadlangfileline(char* buffer, int buffersize, FILE* f)
{
    int maxlength = buffersize > 0 ? buffersize - 1 : 0;
    int length = 0;
    bool at_end = false;
    for (;;) {
        int c = fgetc(f);
        if (c == EOF) {
            at_end = true;
            break;
        }
        if (c == '\n')
            break;
        // Dropping carriage returns lets files with CR LF line ends yield the same keys as files
        // with LF alone.
        if (c == '\r')
            continue;
        // The escaped character is taken before the line-end test sees it, so a backslash right
        // before a newline stores the newline and the line goes on. Characters without a case
        // stand for themselves, which is how a double backslash gives one.
        if (c == '\\') {
            c = fgetc(f);
            if (c == EOF) {
                at_end = true;
                break;
            }
            switch (c) {
            case 'a': c = '\a'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'v': c = '\v'; break;
            default: break;
            }
        }
        if (length >= maxlength) {
            Warning("line too long in localization file");
            break;
        }
        buffer[length++] = static_cast<char>(c);
    }
    // length stops at buffersize - 1, so the terminator has room; a size of 0 writes nothing.
    if (buffersize > 0)
        buffer[length] = '\0';
    return at_end;
}

static char* CopyText(const char* text)
{
    char* copy = strdup(text);
    // kzassume with false does not return, so callers can use the copy without a null test.
    if (!copy)
        kzassume(false, assume_NoMemory);
    return copy;
}

void LoadLangStream(FILE* f)
{
    // Static to keep 8 KiB off the stack, which also means that two threads must not load at the
    // same time.
    static char key[MAX_LANG_LINE];
    static char text[MAX_LANG_LINE];
    for (;;) {
        // A key that ends at the end of the file has no translation line and is dropped. This is
        // also the normal stop after a final newline, where the key read is empty.
        if (loadlangfileline(key, sizeof key, f))
            break;
        bool at_end = loadlangfileline(text, sizeof text, f);
        if (g_lang_count >= MAX_LANG_PAIRS) {
            Warning("too many lines in localization file");
            break;
        }
        g_lang[g_lang_count].key = CopyText(key);
        g_lang[g_lang_count].text = CopyText(text);
        // Compared once at load time, so a message only has to look up the flag. It uses the same
        // index as the pair and must be set before the count grows.
        s_lang_format_ok[g_lang_count] = SameArguments(key, text);
        ++g_lang_count;
        // A last translation without a newline still counts: the pair is stored first and the loop
        // ends afterwards.
        if (at_end)
            break;
    }
}

void LoadLangFile(const char* name, const char* programpath)
{
    std::string path = name;
    // The name is tried as given first, then in the folder of the program. The closing log line
    // shows which of the two was opened.
    FILE* f = OpenReadFile(path.c_str(), "rb");
    if (!f) {
        path = ExtractFilePath(programpath) + name;
        f = OpenReadFile(path.c_str(), "rb");
    }
    if (!f) {
        Warning("can not open file: '%s'", name);
        return;
    }
    LoadLangStream(f);
    fclose(f);
    Log("Localization file: '%s'\n", path.c_str());
}

// ---------------------------------------------------------------------------
// Output

void WriteLog(const char* text)
{
    // Each write is flushed so that the last message is out of the stdio buffer if the process
    // dies right after it.
    if (CompileLog) {
        fputs(text, CompileLog);
        fflush(CompileLog);
    }
    fputs(text, stdout);
    fflush(stdout);
}

// buffer must hold MAX_ERROR_TEXT bytes, as no size is passed; longer output is cut at 2047
// characters.
static void FormatMessage(char* buffer, const char* format, va_list ap)
{
    vsnprintf(buffer, MAX_ERROR_TEXT, LocalizeFormat(format), ap);
}

// A macro because va_start has to run in the variadic function itself. The array is declared
// outside the inner block so that the caller can use it afterwards.
#define FORMAT_INTO(buf, fmt)          \
    char buf[MAX_ERROR_TEXT];          \
    {                                  \
        va_list ap;                    \
        va_start(ap, fmt);             \
        FormatMessage(buf, fmt, ap);   \
        va_end(ap);                    \
    }

void Log(const char* format, ...)
{
    FORMAT_INTO(text, format);
    WriteLog(text);
}

void Verbose(const char* format, ...)
{
    if (!g_verbose)
        return;
    FORMAT_INTO(text, format);
    WriteLog(text);
}

void Developer(developer_level_e level, const char* format, ...)
{
    // With g_developer at 3, levels 0 to 3 print and 4 to 6 do not.
    if (g_developer < level)
        return;
    FORMAT_INTO(text, format);
    WriteLog(text);
}

void Warning(const char* format, ...)
{
    FORMAT_INTO(text, format);
    char line[MAX_ERROR_TEXT];
    // The prefix is a key of its own, trailing space included; the message behind it has already
    // been translated by FormatMessage.
    safe_snprintf(line, sizeof line, "%s%s\n", Localize("Warning: "), text);
    WriteLog(line);
}

void LogError(const char* text)
{
    if (!g_log || !CompileLog)
        return;
    char path[_MAX_PATH];
    TryMapFileName(path, sizeof path, ".err");  // empty when too long: not opened
    FILE* f = fopen(path, "a");
    // Reported straight to stderr: calling Error here would lead back through ReportError into
    // this function.
    if (!f) {
        fprintf(stderr, Localize("ERROR: Could not open error logfile %s"), path);
        fflush(stderr);
        return;
    }
    // The line from ReportError already ends in a newline, so this one leaves a blank line between
    // entries.
    fprintf(f, "%s: %s\n", g_Program, text);
    fflush(f);
    fclose(f);
}

// Prints "Error: " and the finished text, and adds it to the error file.
static void ReportError(const char* text)
{
    char line[MAX_ERROR_TEXT];
    safe_snprintf(line, sizeof line, "%s%s\n", Localize("Error: "), text);
    WriteLog(line);
    LogError(line);
}

void ErrorText(const char* text)
{
    // Thrown before anything is printed or fatal is set, leaving the report to the thread that
    // joins this one.
    if (t_deferexit) {
        KzThreadError failure;
        safe_strncpy(failure.text, text, sizeof failure.text);
        throw failure;
    }
    ReportError(text);
    fatal = true;
    KzExit(1);
}

void Error(const char* format, ...)
{
    FORMAT_INTO(text, format);
    ErrorText(text);
}

// PrintOnce of a finished text.
static void PrintOnceText(const char* text)
{
    if (g_printonce_count)
        return;
    ++g_printonce_count;
    ReportError(text);
}

void PrintOnce(const char* format, ...)
{
    // PrintOnceText tests this too, because Fatal calls it directly; the test here only spares the
    // formatting.
    if (g_printonce_count)
        return;
    FORMAT_INTO(text, format);
    PrintOnceText(text);
}

void FormatAssumeBlock(assume_msgs id, char* buffer, size_t size)
{
    const assumetext_t* msg = GetAssume(id);
    safe_snprintf(buffer, size, "%s\n%s%s\n%s%s\n", Localize(msg->title), Localize("Description: "),
                  Localize(msg->text), Localize("Howto Fix: "), Localize(msg->howto));
}

// The assume block is handed on as a finished text: it is localised as a
// whole like a format would be, but never formatted, so a translated piece
// holding a '%' cannot make the formatter read arguments that are not there.
static const char* AssumeBlockText(assume_msgs id, char* buffer)
{
    FormatAssumeBlock(id, buffer, MAX_ERROR_TEXT);
    // The finished block is itself looked up as a key. Without a match this is buffer, so the
    // result is valid only while the caller's buffer is.
    const char* text = Localize(buffer);
    return text;
}

void Fatal(assume_msgs id, const char* format, ...)
{
    FORMAT_INTO(text, format);
    ReportError(text);
    char block[MAX_ERROR_TEXT];
    // Several Fatal calls each print their own message, but the explanatory block follows only if
    // nothing has gone through PrintOnce before.
    PrintOnceText(AssumeBlockText(id, block));
    fatal = true;
}

void kzassume(bool condition, assume_msgs id)
{
    if (condition)
        return;
    char block[MAX_ERROR_TEXT];
    ErrorText(AssumeBlockText(id, block));
}

void CheckFatal()
{
    if (fatal)
        KzExit(1);
}

int InitConsole(int /*argc*/, char** /*argv*/)
{
    return 0;
}

void PrintConsole(const char* format, ...)
{
    char text[MAX_ERROR_TEXT];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fputs(text, stdout);
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Log file and run lines

void OpenLog(int /*clientid*/)
{
    if (!g_log)
        return;
    if (CompileLog)
        fclose(CompileLog);  // opened twice: keep one stream only
    char path[_MAX_PATH];
    TryMapFileName(path, sizeof path, ".log");  // empty when too long: not opened
    // Append mode keeps what earlier tools wrote; ResetLog is what clears it. If the open fails
    // the run goes on with standard output alone, and LogError then writes nothing either.
    CompileLog = fopen(path, "a");
    if (!CompileLog) {
        fprintf(stderr, Localize("ERROR: Could not open logfile %s"), path);
        fflush(stderr);
    }
}

void LogEnd()
{
    Log("\n-----   END   %s -----\n\n\n\n", g_Program);
}

void CloseLog()
{
    // LogEnd writes through the stream, so it comes before fclose. Clearing the pointer makes a
    // second call harmless, such as the atexit one after a direct call.
    if (g_log && CompileLog) {
        LogEnd();
        fflush(CompileLog);
        fclose(CompileLog);
        CompileLog = nullptr;
    }
}

void Banner()
{
    // The build date as "Sep 29 2021"; the compiler pads one-digit days
    // with a second space, which is dropped.
    char date[16];
    safe_strncpy(date, __DATE__, sizeof date);
    // Both places are spaces only for a one-digit day. The tail from index 5, its NUL included,
    // moves down by one; the ranges overlap, hence memmove.
    if (date[3] == ' ' && date[4] == ' ')
        memmove(date + 4, date + 5, strlen(date + 5) + 1);
    Log("%s v%s %s%s%s (%s)\n", g_Program, KZ_VERSION_TEXT, "linux", "", "", date);
    Log("kazrel compile tools: map compilers for the kazrel engine.\n"
        "Written by the kazrel tools team, with thanks to everyone who sent maps,\n"
        "bug reports and translations.\n"
        "\n");
}

void LogStart(int argc, char** argv)
{
    Banner();
    Log("-----  BEGIN  %s -----\n", g_Program);
    Log("Command line: ");
    for (int i = 0; i < argc; ++i) {
        // Quotes keep an argument with spaces recognisable as one. It is passed through "%s" so
        // that a '%' in it is not read as a directive.
        if (strchr(argv[i], ' '))
            Log("\"%s\" ", argv[i]);
        else
            Log("%s ", argv[i]);
    }
    Log("\n");
    if (g_developer != DEVELOPER_LEVEL_ALWAYS) {
        std::string line = "[";
        // The names add up: level 3 gives "[Message Warning Error]", and a negative level gives
        // "[]".
        if (g_developer > 5) line += "MegaSpam ";
        if (g_developer > 4) line += "Spam ";
        if (g_developer > 3) line += "Fluff ";
        if (g_developer > 2) line += "Message ";
        if (g_developer > 1) line += "Warning ";
        if (g_developer > 0) line += "Error";
        line += "]\n";
        Log("Developer messages enabled : %s", line.c_str());
    }
}

void LogTimeElapsed(float elapsed_time)
{
    // Whole seconds; a negative or absurd time is clamped so the
    // conversion stays defined.
    double whole = elapsed_time;
    // Written as a negated test so that a NaN, which fails every comparison, becomes 0 too.
    if (!(whole >= 0.0))
        whole = 0.0;
    if (whole > 4294967295.0)
        whole = 4294967295.0;
    unsigned elapsed = static_cast<unsigned>(whole);
    // 93784 seconds give 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes and 4 seconds, printed as
    // [1d 2h 3m 4s].
    unsigned days = elapsed / 86400;
    unsigned hours = elapsed / 3600 % 24;
    unsigned minutes = elapsed / 60 % 60;
    unsigned seconds = elapsed % 60;
    if (days)
        Log("%.2f seconds elapsed [%ud %uh %um %us]\n", elapsed_time, days, hours, minutes, seconds);
    else if (hours)
        Log("%.2f seconds elapsed [%uh %um %us]\n", elapsed_time, hours, minutes, seconds);
    else if (minutes)
        Log("%.2f seconds elapsed [%um %us]\n", elapsed_time, minutes, seconds);
    else
        Log("%.2f seconds elapsed\n", elapsed_time);
}

void CheckForErrorLog()
{
    if (!g_log)
        return;
    char path[_MAX_PATH];
    TryMapFileName(path, sizeof path, ".err");  // empty when too long: not opened
    // The mere presence of the file stops the run; its content is not read.
    if (!q_exists(path))
        return;
    Log(">> There was a problem compiling the map.\n>> Check the file %s.log for the cause.\n", g_Mapname);
    KzExit(1);
}

static void DeleteMapFile(const char* extension)
{
    char path[_MAX_PATH];
    TryMapFileName(path, sizeof path, "%s", extension);  // empty when too long: nothing removed
    // The result is ignored, since a file that does not exist is already in the wanted state.
    unlink(path);
}

void ResetTmpFiles()
{
    if (!g_log)
        return;
    // The log and error files are left out on purpose of this list; ResetLog and ResetErrorLog
    // remove them separately.
    static const char* const extensions[] = {".bsp", ".inc", ".p0", ".p1", ".p2", ".p3", ".prt", ".pts", ".lin",
                                             ".hsz", ".pln", ".b0", ".b1", ".b2", ".b3", ".wa_", ".ext"};
    for (const char* extension : extensions)
        DeleteMapFile(extension);
}

void ResetLog()
{
    if (g_log)
        DeleteMapFile(".log");
}

void ResetErrorLog()
{
    if (g_log)
        DeleteMapFile(".err");
}

void ResetMessagesForTest()
{
    for (int i = 0; i < g_lang_count; ++i) {
        free(g_lang[i].key);
        free(g_lang[i].text);
        g_lang[i].key = g_lang[i].text = nullptr;
    }
    // The flags in s_lang_format_ok can stay, because LoadLangStream rewrites a slot's flag before
    // the count covers it. The exit hook and the deferral flag are not reset here.
    g_lang_count = 0;
    fatal = false;
    g_printonce_count = 0;
    if (CompileLog) {
        fclose(CompileLog);
        CompileLog = nullptr;
    }
}
