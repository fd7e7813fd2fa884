// Strict parser of the entity lump that rewrites it in a normalised layout:
// indented with carriage returns for editing, compact for the compile tools.
// Unlike the shared entity parser it keeps every pair in its order and knows
// no comments, includes or escapes.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "bspfile.h"
#include "lumpex.h"
#include "messages.h"

namespace {

// A parse failure: the token that was expected and the line it was missed on.
struct ParseFailure {
    const char* token;
    int line;
};

}  // namespace

bool ScanForToken(char character, int& position, int& line, bool any, bool skip, int& start)
{
    while (true) {
        if (position < 0 || position >= g_entdatasize || g_dentdata[position] == '\0') {
            position = g_entdatasize;
            return false;
        }
        const char c = g_dentdata[position];
        if (c == '\n')
            line++;
        if (!any && isspace(static_cast<unsigned char>(c))) {
            position++;
            continue;
        }
        if (c == character) {
            start = position;
            position++;
            return true;
        }
        if (!skip)
            return false;
        position++;
    }
}

void ParseEntityData(const char* indent, int indentLength, const char* ending, int endingLength,
                     const char* terminator, int terminatorLength)
{
    Log("\nParsing entity data.\n");

    // Each entity: its strings in text order (key, value, key, value, ...).
    std::vector<std::vector<std::string>> entities;
    bool failed = false;
    bool unknown = false;
    ParseFailure failure = {nullptr, 0};
    long long newLength = 0;
    try {
        int position = 0;
        int line = 0;
        int start = 0;
        // One quoted string: the opening quote after white space only, then
        // anything up to the closing quote.
        auto readString = [&]() {
            int open = 0;
            if (!ScanForToken('"', position, line, false, false, open))
                throw ParseFailure{"\"", line};
            int close = 0;
            if (!ScanForToken('"', position, line, true, true, close))
                throw ParseFailure{"\"", line};
            return std::string(g_dentdata + open + 1, g_dentdata + close);
        };
        while (ScanForToken('{', position, line, false, false, start)) {
            entities.emplace_back();
            std::vector<std::string>& strings = entities.back();
            while (true) {
                strings.push_back(readString());
                strings.push_back(readString());
                if (ScanForToken('}', position, line, false, false, start))
                    break;
                if (position >= g_entdatasize || g_dentdata[position] != '"')
                    throw ParseFailure{"}", line};
            }
        }
        if (position != g_entdatasize)
            throw ParseFailure{"{", line};

        Log("%d entities parsed.\n", static_cast<int>(entities.size()));

        newLength = terminatorLength;
        for (const std::vector<std::string>& strings : entities) {
            newLength += 2 + 2 * static_cast<long long>(endingLength);
            for (size_t i = 0; i + 1 < strings.size(); i += 2)
                newLength += indentLength + static_cast<long long>(strings[i].size()) +
                             static_cast<long long>(strings[i + 1].size()) + 5 + endingLength;
        }
    } catch (const ParseFailure& f) {
        failed = true;
        failure = f;
    } catch (...) {
        // An allocation failure: there is no message to report.
        failed = true;
        unknown = true;
    }
    if (failed) {
        entities.clear();
        entities.shrink_to_fit();
        if (unknown)
            Error("unknowen exception.");
        Error("expected token %s on line %d.", failure.token, failure.line);
    }

    if (newLength == 0) {
        entities.clear();
        Error("\nAssume '%s' failed\n at %s:%d\n %s\n\n", "iNewLength != 0", "lumpex/lumpex", 266,
              "No entity data.");
    }
    if (newLength >= static_cast<long long>(sizeof(g_dentdata))) {
        entities.clear();
        Error("\nAssume '%s' failed\n at %s:%d\n %s\n\n", "iNewLength < sizeof(g_dentdata)", "lumpex/lumpex", 267,
              "Entity data size exceedes dentdata limit.");
    }

    Log("Formating entity data.\n\n");
    // The new text is built aside: it may be longer than the old one, whose
    // strings it is made of.
    std::string text;
    try {
        text.reserve(static_cast<size_t>(newLength));
        for (const std::vector<std::string>& strings : entities) {
            text += '{';
            text.append(ending, static_cast<size_t>(endingLength));
            for (size_t i = 0; i + 1 < strings.size(); i += 2) {
                text.append(indent, static_cast<size_t>(indentLength));
                text += '"';
                text += strings[i];
                text += "\" \"";
                text += strings[i + 1];
                text += '"';
                text.append(ending, static_cast<size_t>(endingLength));
            }
            text += '}';
            text.append(ending, static_cast<size_t>(endingLength));
        }
        text.append(terminator, static_cast<size_t>(terminatorLength));
    } catch (...) {
        failed = true;
    }
    entities.clear();
    if (failed)
        Error("unknowen exception.");
    memcpy(g_dentdata, text.data(), text.size());
    g_entdatasize = static_cast<int>(text.size());
}
