// Messages, the log file "%s.log", the error file "%s.err" and localisation.
// Every message goes to standard output and, while it is open, to the log.
#pragma once
#include <cstdarg>
#include <cstdio>

#include "assume.h"

#define MAX_ERROR_TEXT 2048   // bytes of one formatted message, NUL included
#define MAX_LANG_PAIRS 1024   // pairs of the localisation table
#define MAX_LANG_LINE 4096    // bytes of one localisation-file line, NUL included

// Any int is a valid level (-dev takes any integer), hence the fixed type.
enum developer_level_e : int {
    DEVELOPER_LEVEL_ALWAYS = 0,
    DEVELOPER_LEVEL_ERROR = 1,
    DEVELOPER_LEVEL_WARNING = 2,
    DEVELOPER_LEVEL_MESSAGE = 3,
    DEVELOPER_LEVEL_FLUFF = 4,
    DEVELOPER_LEVEL_SPAM = 5,
    DEVELOPER_LEVEL_MEGASPAM = 6
};

extern char g_Program[4096];
extern char g_Mapname[4096];
extern bool g_log;
extern bool g_verbose;
extern developer_level_e g_developer;
extern FILE* CompileLog;      // the open log, or null
extern bool fatal;            // set by Error and Fatal; CheckFatal exits on it
extern int g_printonce_count; // PrintOnce calls of the run that printed

// Localisation table: pairs of heap texts (key, translation), never removed.
struct langpair_t {
    char* key;
    char* text;
};
extern langpair_t g_lang[MAX_LANG_PAIRS];
extern int g_lang_count;

// Every exit of a tool goes through KzExit. Tests and fuzz targets install
// a hook that throws KzExitError instead of ending the process, so the
// error paths of the readers can be run in-process.
struct KzExitError {
    int code;
};
typedef void (*kz_exit_hook_t)(int code);
extern kz_exit_hook_t g_ExitHook;
[[noreturn]] void KzExit(int code);
// Installs a hook that throws KzExitError{code}.
void KzThrowOnExit();

// A thread other than the main one must not end the process while the
// others still run. On a thread whose end is deferred (the pool's workers,
// the large-stack thread) Error and kzassume throw KzThreadError with their
// finished text, and KzExit throws KzExitError, instead; the thread that
// joins it reports the failure (ReportThreadFailure, failure.h).
struct KzThreadError {
    char text[MAX_ERROR_TEXT];  // the message without the "Error: " prefix
};
void KzDeferExitOnThisThread(bool defer);
bool KzExitDeferredOnThisThread();

void WriteLog(const char* text);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Developer(developer_level_e level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Error of a finished (already localised and formatted) text.
[[noreturn]] void ErrorText(const char* text);
// As Error but returns; only the first call of the run prints.
void PrintOnce(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As Error for its own message, then the assume block of id through
// PrintOnce; sets fatal and returns. The run ends at the next CheckFatal.
void Fatal(assume_msgs id, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Ends the run with the assume block of id when condition is false.
void kzassume(bool condition, assume_msgs id);
// Builds the assume block "%s\n%s%s\n%s%s\n" of id (localised) into buffer.
void FormatAssumeBlock(assume_msgs id, char* buffer, size_t size);
// Exits with code 1 when fatal is set.
void CheckFatal();

// Appends "%s: %s\n" (g_Program, text) to "%s.err" when logging and the log is open.
void LogError(const char* text);
int InitConsole(int argc, char** argv);
// Standard output only, no localisation (progress output of the thread pool).
void PrintConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));

void OpenLog(int clientid);
void CloseLog();
void LogEnd();
void LogStart(int argc, char** argv);
void Banner();
void LogTimeElapsed(float elapsed_time);
void CheckForErrorLog();
void ResetTmpFiles();
void ResetLog();
void ResetErrorLog();

void LoadLangFile(const char* name, const char* programpath);
// Appends the pairs of an open localisation file (no closing, no log line).
void LoadLangStream(FILE* f);
const char* Localize(const char* s);
// Reads one line with escapes into buffer; true when the line ended at the
// end of the file.
bool loadlangfileline(char* buffer, int buffersize, FILE* f);

// Test support: forget every localisation pair, the fatal flag and the
// PrintOnce counter, and close the log without writing the END line.
void ResetMessagesForTest();
