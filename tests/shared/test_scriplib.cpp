#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "scriplib.h"
#include "testutil.h"

namespace {

// The tokens of a text read with line crossing allowed.
std::vector<std::string> Tokens(std::string text)
{
    ParseFromMemory(text.data(), (int)text.size());
    std::vector<std::string> tokens;
    while (GetToken(true))
        tokens.push_back(g_token);
    return tokens;
}

// The same through GetTokenView, which must leave g_token alone (unless
// an include is entered or left).
std::vector<std::string> TokenViews(std::string text, bool includes = false)
{
    ParseFromMemory(text.data(), (int)text.size());
    std::vector<std::string> tokens;
    strcpy(g_token, "untouched");
    const char* token;
    int length;
    while (GetTokenView(true, &token, &length)) {
        tokens.emplace_back(token, (size_t)length);
        if (!includes) {
            EXPECT_STREQ(g_token, "untouched");
        }
    }
    return tokens;
}

// Runs body, which must end the run; returns everything printed.
template <typename F>
std::string ErrorOutput(F body)
{
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    bool ended = false;
    try {
        body();
    } catch (const KzExitError& e) {
        ended = e.code == 1;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended) << "the run did not end with code 1; output: " << out;
    return out;
}

}  // namespace

TEST(ScriptTokens, SplitsTextIntoTokens)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::string long_token(MAXTOKEN - 1, 'x');
    const Case cases[] = {
        {"entity", "{ \"classname\" \"light\" }", {"{", "classname", "light", "}"}},
        {"semicolon comment", "a;b\nc", {"a", "c"}},
        {"hash comment", "# x y\nz", {"z"}},
        {"slash comment", "// x y\nz", {"z"}},
        {"slashes inside token", "abc//def", {"abc//def"}},
        {"hash and quote inside token", "a#b c\"d", {"a#b", "c\"d"}},
        {"control bytes are white space", "a\tb\rc\x01" "d\x1f" "e", {"a", "b", "c", "d", "e"}},
        {"quoted string keeps white space and markers", "\"a b;c#d//e\nf\" g", {"a b;c#d//e\nf", "g"}},
        {"empty quoted string", "\"\" x", {"", "x"}},
        {"quote ends a quoted token only", "\"ab\"cd", {"ab", "cd"}},
        {"unterminated quote runs to the end", "x \"abc }", {"x", "abc }"}},
        {"trailing NUL bytes end the text", std::string("a b\0\0", 5), {"a", "b"}},
        {"empty text", std::string("\0", 1), {}},
        {"longest token", long_token, {long_token}},
        {"comment at the end without line break", "a ;b", {"a"}},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        std::vector<std::string> tokens = Tokens(c.text);
        std::vector<std::string> views = TokenViews(c.text);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(tokens, c.tokens) << c.name;
        EXPECT_EQ(views, c.tokens) << c.name << " (read without copying)";
    }
}

TEST(ScriptTokens, CommentMarkersSetTXCommand)
{
    const struct {
        const char* text;
        char command;
    } cases[] = {{";TX1\nx", '1'}, {"#TX2 more\nx", '2'}, {"//TX3\nx", '3'}, {"x\n  //TX4", '4'}};
    for (const auto& c : cases) {
        g_TXcommand = 0;
        Tokens(c.text);
        EXPECT_EQ(g_TXcommand, c.command) << c.text;
    }
    // A token holding TX is no comment.
    g_TXcommand = 0;
    Tokens("a//TX5");
    EXPECT_EQ(g_TXcommand, 0);
}

TEST(ScriptTokens, TokenMustStandOnTheCurrentLine)
{
    std::string text = "key value\nkey2 value2";
    ParseFromMemory(text.data(), (int)text.size());
    ASSERT_TRUE(GetToken(true));
    ASSERT_TRUE(GetToken(false));
    EXPECT_EQ(std::string(g_token), "value");
    ASSERT_TRUE(GetToken(true));
    EXPECT_EQ(std::string(g_token), "key2");
    ASSERT_TRUE(GetToken(false));
    EXPECT_EQ(std::string(g_token), "value2");
    EXPECT_FALSE(GetToken(true));
    // Once the outermost text is used up, every further call reports the end.
    EXPECT_FALSE(GetToken(true));
    EXPECT_FALSE(GetToken(true));
}

TEST(ScriptTokens, ErrorsNameTheLine)
{
    struct Case {
        const char* name;
        std::string text;
        int tokens_before;  // tokens read first; then one on the same line,
                            // or (for 0) every token
        const char* message;
    };
    const Case cases[] = {
        {"line break before the token", "\n\nkey\nvalue", 1,
         "Line 3 is incomplete (did you place a \" inside an entity string?) \n"},
        {"comment on the line", "key ;value", 1, "Line 0 is incomplete"},
        {"end of the text", "a\nkey", 2, "Line 1 is incomplete"},
        // The break inside the quotes is not counted: the break after it
        // ends line 1.
        {"quoted line break is not counted", "\"a\nb\"\nkey", 2, "Line 1 is incomplete"},
        {"token too large", "\n" + std::string(MAXTOKEN, 'x'), 0, "Token too large on line 1\n"},
        {"quoted token too large", "\"" + std::string(MAXTOKEN, 'x') + "\"", 0, "Token too large on line 0\n"},
        {"NUL inside the text", std::string("a\nb\0c", 5), 0, "Line 2 holds a NUL byte inside the text"},
        {"NUL inside a quoted string", std::string("\"b\0c\"", 5), 0, "Line 1 holds a NUL byte"},
        {"NUL inside a comment", std::string(";b\0c\n", 5), 0, "Line 1 holds a NUL byte"},
        {"missing include", "$include /nonexistent/kz_missing.txt", 0, "Error opening /nonexistent/kz_missing.txt: "},
        {"include without a name", "$include\nx", 0, "Line 1 is incomplete"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        std::string out = ErrorOutput([&] {
            ParseFromMemory(text.data(), (int)text.size());
            for (int i = 0; i < c.tokens_before; i++)
                ASSERT_TRUE(GetToken(true));
            if (c.tokens_before > 0)
                GetToken(false);
            else
                while (GetToken(true)) {
                }
        });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    }
}

TEST(ScriptIncludes, NestedFilesAreReadInPlaceUpToTheLimit)
{
    kztest::TempDir dir;
    // inc1 includes inc2 ... inc6; each file holds its own token after it.
    for (int i = 1; i <= 7; i++) {
        std::string text;
        if (i < 7)
            text = "$include " + dir.file("inc" + std::to_string(i + 1)) + "\n";
        text += 't';
        text += std::to_string(i);
        text += '\n';
        kztest::WriteText(dir.file("inc" + std::to_string(i)), text);
    }
    // A memory buffer and six files: the most that may be open at once.
    std::string text = "first\n$include " + dir.file("inc2") + "\nlast";
    testing::internal::CaptureStdout();
    // inc2 .. inc7: six nested files below the memory buffer.
    std::vector<std::string> tokens = Tokens(text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tokens, (std::vector<std::string>{"first", "t7", "t6", "t5", "t4", "t3", "t2", "last"}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(TokenViews(text, true), tokens);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Entering " + dir.file("inc7") + "\n"), std::string::npos);
    EXPECT_NE(out.find("returning to " + dir.file("inc2") + "\n"), std::string::npos);
    EXPECT_NE(out.find("returning to memory buffer\n"), std::string::npos);

    // A file as the outermost text and six includes below it also works.
    testing::internal::CaptureStdout();
    LoadScriptFile(dir.file("inc1").c_str());
    std::vector<std::string> from_file;
    while (GetToken(true))
        from_file.push_back(g_token);
    EXPECT_FALSE(GetToken(true));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(from_file, (std::vector<std::string>{"t7", "t6", "t5", "t4", "t3", "t2", "t1"}));

    // One more level is refused.
    std::string deeper = "$include " + dir.file("inc1");
    std::string err = ErrorOutput([&] { Tokens(deeper); });
    EXPECT_NE(err.find("s_script file exceeded MAX_INCLUDES"), std::string::npos) << err;
}

TEST(ScriptIncludes, SelfIncludeStopsAtTheLimit)
{
    kztest::TempDir dir;
    std::string self = dir.file("self.txt");
    kztest::WriteText(self, "$include " + self + "\n");
    std::string err = ErrorOutput([&] {
        LoadScriptFile(self.c_str());
        while (GetToken(true)) {
        }
    });
    EXPECT_NE(err.find("s_script file exceeded MAX_INCLUDES"), std::string::npos) << err;
}

TEST(ScriptIncludes, LineNumberReturnsToTheIncludingText)
{
    kztest::TempDir dir;
    std::string inc = dir.file("inc.txt");
    kztest::WriteText(inc, "c\n\n\n\n");
    // After the include ends, messages name the including text's line (1),
    // not the last line of the included file (4).
    std::string text = "$include " + inc + " k";
    std::string err = ErrorOutput([&] {
        ParseFromMemory(text.data(), (int)text.size());
        ASSERT_TRUE(GetToken(true));
        EXPECT_EQ(std::string(g_token), "c");
        ASSERT_TRUE(GetToken(true));
        EXPECT_EQ(std::string(g_token), "k");
        GetToken(false);
    });
    EXPECT_NE(err.find("Line 1 is incomplete"), std::string::npos) << err;
}
