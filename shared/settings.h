// The settings file "settings.txt" beside the executable: directives that
// add words to or remove words from the command line, depending on the
// running tool (the list starts with "<tool>") and on the words present.
#pragma once
#include <cstddef>

#define MAX_PARAM_LIST 4096          // bytes of the word list and of one command
#define MAX_PARAM_WORD 4096          // bytes of one word of the file
#define MAX_PARAM_FILE 1048576       // characters of the file that are read

// Directive state: nesting depth, skipping flag, depth where skipping began.
struct execute_t {
    int stack;
    bool skip;
    int skipstack;
};

// Gives the merged argument list. Without a readable settings file, or
// when any limit is exceeded, the out values are argc and argv unchanged.
// The merged vector (heap copies) lives for the run; argument 0 is argv[0].
// Nothing is ever printed: directives out of balance follow the directive
// rules, and only the first MAX_PARAM_FILE characters are read.
void ParseParamFile(int argc, char** argv, int& argcnew, char**& argvnew);
// The same merge for settings text already in memory (size bytes; path
// names the file).
void ParseParamText(const char* text, size_t size, const char* path, int argc, char** argv, int& argcnew,
                    char**& argvnew);

// Word-list helpers. A list is "word\nword\n...\0" in a buffer of size bytes.
// Each returns false (or sets nothing) when it runs out of room.
bool pmatch(const char* word, const char* pattern);
// Position in list of the first run of words matching the pattern words
// one for one, or null. A pattern without words matches at the start.
const char* findparams(const char* list, const char* patterns);
bool addparams(char* list, const char* words, size_t size);
void delparams(char* list, const char* patterns);
// Runs one command (directive word, then operand words, each with '\n').
// False when it ran out of room.
bool parsecommand(execute_t& state, char* list, const char* command, size_t size);
// Reads the next word of text into word; returns the position after it, or
// null at the end of the text. overflow is set for a word longer than size-1.
const char* nextword(const char* text, char* word, size_t size, bool& overflow);
// Builds "<g_Program>\n" and the arguments 1..argc-1 into list.
bool parsearg(int argc, char** argv, char* list, size_t size);
// Turns every list word into one heap-copied argument.
bool unparsearg(int& argc, char**& argv, const char* list);
