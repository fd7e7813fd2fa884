// Messages, the log file "%s.log", the error file "%s.err" and localisation.
// Every message goes to standard output and, while it is open, to the log.
#pragma once
#include <cstdarg>

#define MAX_ERROR_TEXT 2048   // bytes of one formatted message, NUL included

enum developer_level_e {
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

void WriteLog(const char* text);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Developer(developer_level_e level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintOnce(const char* format, ...) __attribute__((format(printf, 1, 2)));
