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
// GetToken without the copy: *token and *length give the token's bytes in
// the text (not NUL-terminated), valid until the next token is read;
// g_token is left as it was, unless an include was entered or left.
bool GetTokenView(bool crossline, const char** token, int* length);
// Line number that messages report.
int ScriptLine();
// The value strtod gives for length bytes of text when they are a plain
// decimal (sign, digits, one point) it can read exactly, without strtod's
// cost; false otherwise, and the caller reads the text with strtod.
bool ParsePlainDecimal(const char* text, int length, double* value);
