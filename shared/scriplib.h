// Script tokenizer: white-space separated tokens and quoted strings, line
// comments (';', '#', "//"), "$include" of other files and line tracking.
#pragma once

#define MAXTOKEN 4096     // token bytes, NUL included
#define MAX_INCLUDES 8    // frames of the include stack (frame 0 unused)

extern char g_token[MAXTOKEN];
// Character after a "TX" marker found at the start of a comment.
extern char g_TXcommand;

// Starts a token stream on a file (read whole).
void LoadScriptFile(const char* filename);
// Starts a token stream on size bytes of buffer (owned by the caller).
void ParseFromMemory(char* buffer, int size);
// Reads the next token into g_token; false at the end of the outermost
// text. With crossline false the token must lie on the current line.
bool GetToken(bool crossline);
// Line number that messages report.
int ScriptLine();
