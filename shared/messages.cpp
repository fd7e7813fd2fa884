#include "messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char g_Program[4096] = "Uninitialized variable ::g_Program";
char g_Mapname[4096] = "Uninitialized variable ::g_Mapname";
bool g_log = true;
bool g_verbose = false;
developer_level_e g_developer = DEVELOPER_LEVEL_ALWAYS;
kz_exit_hook_t g_ExitHook = nullptr;

static void ThrowExit(int code)
{
    throw KzExitError{code};
}

void KzThrowOnExit()
{
    g_ExitHook = ThrowExit;
}

void KzExit(int code)
{
    if (g_ExitHook)
        g_ExitHook(code);
    exit(code);
}

void WriteLog(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

#define FORMAT_INTO(buf, fmt)                 \
    char buf[MAX_ERROR_TEXT];                 \
    {                                         \
        va_list ap;                           \
        va_start(ap, fmt);                    \
        vsnprintf(buf, sizeof buf, fmt, ap);  \
        va_end(ap);                           \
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
    if (g_developer < level)
        return;
    FORMAT_INTO(text, format);
    WriteLog(text);
}

void Warning(const char* format, ...)
{
    FORMAT_INTO(text, format);
    char line[MAX_ERROR_TEXT];
    snprintf(line, sizeof line, "%s%s\n", "Warning: ", text);
    WriteLog(line);
}

void Error(const char* format, ...)
{
    FORMAT_INTO(text, format);
    char line[MAX_ERROR_TEXT];
    snprintf(line, sizeof line, "%s%s\n", "Error: ", text);
    WriteLog(line);
    KzExit(1);
}

void PrintOnce(const char* format, ...)
{
    static int printed = 0;
    if (printed++)
        return;
    FORMAT_INTO(text, format);
    char line[MAX_ERROR_TEXT];
    snprintf(line, sizeof line, "%s%s\n", "Error: ", text);
    WriteLog(line);
}
