#include "scriplib.h"

char g_token[MAXTOKEN];
char g_TXcommand = 0;

void LoadScriptFile(const char*) {}
void ParseFromMemory(char*, int) {}
bool GetToken(bool) { return false; }
int ScriptLine() { return 0; }
