/*
 * Feeds short texts to the script tokenizer and the decimal reader and compares what comes back.
 * The tokenizer keeps its place in global state, so a test first starts a text with
 * ParseFromMemory or LoadScriptFile and then pulls tokens until the text ends or an error stops
 * the run. Token lists are read both through GetToken, which fills g_token, and through
 * GetTokenView, which gives a pointer and a length, and the two must agree. Errors end the
 * program, so those cases run inside ErrorOutput, which catches the exit as an exception and
 * returns the printed text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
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
    // Must come before body: from here on an exit of the program throws KzExitError, caught below,
    // instead of ending the test process.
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
    // The longest token that is accepted; one character more is refused in ErrorsNameTheLine.
    const std::string long_token(MAXTOKEN - 1, 'x');
    // Inside a token only the semicolon starts a comment: a;b gives a, but abc//def and a#b stay
    // whole. The control byte text is split into pieces because a hex escape would take the
    // following d or e as another digit. Texts with NUL bytes carry their length, or the string
    // would end at the first NUL.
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
        // Cleared for each case, so a value left by the one before cannot pass as the result.
        g_TXcommand = 0;
        Tokens(c.text);
        EXPECT_EQ(g_TXcommand, c.command) << c.text;
    }
    // A token holding TX is no comment.
    g_TXcommand = 0;
    Tokens("a//TX5");
    EXPECT_EQ(g_TXcommand, 0);
}

// GetToken(false) takes a token only from the current line, so it can fetch value after key, while
// key2 lies behind a line break and needs GetToken(true).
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
            // A failed ASSERT_TRUE leaves only the lambda; ErrorOutput then finds that the run did
            // not end and reports that too.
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
        // inc1 holds the include of inc2 and then t1, and so on up to inc7, which holds only t7.
        // Since the include stands first, the deepest token comes out first: t7, t6, down to t1.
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
    // Reads the same text again with the g_token check off, because includes are entered and left.
    // The messages checked below are those of the first read.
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
    // The memory buffer and inc1 to inc7 would be eight open texts, one more than the seven that
    // worked above.
    std::string err = ErrorOutput([&] { Tokens(deeper); });
    EXPECT_NE(err.find("s_script file exceeded MAX_INCLUDES"), std::string::npos) << err;
}

TEST(ScriptIncludes, SelfIncludeStopsAtTheLimit)
{
    kztest::TempDir dir;
    std::string self = dir.file("self.txt");
    // The file holds nothing but the include of itself, so no token is ever returned and only the
    // nesting limit can end the read.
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
        // Nothing follows k, so this read ends the run. The text has no line break, yet the number
        // is 1 once an include has been left; without an include, ErrorsNameTheLine expects 0 for
        // such a text.
        GetToken(false);
    });
    EXPECT_NE(err.find("Line 1 is incomplete"), std::string::npos) << err;
}

// Numbers read by hand must be exactly strtod's doubles: compared bit
// for bit on decimals near rounding boundaries and on a sweep of generated
// ones; anything the reader does not take is left to strtod.
TEST(PlainDecimal, GivesExactlyTheDoubleOfStrtod)
{
    auto same = [](const std::string& text) {
        // An odd start value, so a reader that returns true without storing a result shows up as a
        // difference.
        double v = 12345.0;
        bool taken = ParsePlainDecimal(text.data(), (int)text.size(), &v);
        if (!taken)
            return;
        double expected = strtod(text.c_str(), nullptr);
        uint64_t a, b;
        // Comparing the bits tells -0 from 0, which == would call equal.
        memcpy(&a, &v, sizeof(a));
        memcpy(&b, &expected, sizeof(b));
        EXPECT_EQ(a, b) << text << " read as " << v << ", strtod gives " << expected;
    };
    // 9007199254740993 is 2^53 + 1 and lies halfway between two doubles, so it must round to the
    // even one, 9007199254740992.
    const char* tricky[] = {"0", "-0", "+0", "0.0", "-0.000", "1", "-1", "5.", ".5", "-.5", "+7.25", "0.1", "0.2",
                            "0.3", "0.30000000000000004", "0.1000000000000000055511151231257827", "2.2250738585072014",
                            "1.7976931348623157", "9007199254740992", "9007199254740993", "9007199254740991.5",
                            "900719925474099.3", "123456789012345678", "4503599627370496.5", "4503599627370497.5",
                            "0.0000000000000000000001", "0.00000000000000000000001", "1.0000000000000002",
                            "1.00000000000000011102230246251565404236316680908203125", "3.14159265358979323846",
                            "131072.04", "-131072.04", "99999.99999999", "0.16", "0.04", "8.5", "-0.0625",
                            "1234.5678", "00012.500", "2.675", "1.005", "1.015", "0.5e0"};
    for (const char* t : tricky)
        same(t);
    // Generated decimals of 1 to 17 digits with the point anywhere.
    uint64_t state = 88172645463325252ull;
    // The first three steps advance a xorshift generator. Its fixed start value gives the same
    // texts in every run and must not be zero, since zero would stay zero.
    for (int i = 0; i < 200000; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        int digits = 1 + (int)(state % 17);
        std::string text = (state >> 8) & 1 ? "-" : "";
        uint64_t r = state;
        std::string d;
        for (int k = 0; k < digits; k++) {
            // The product wraps modulo 2^64. The digit is taken from the high bits because the low
            // bits of such a generator repeat after a few steps.
            r = r * 6364136223846793005ull + 1442695040888963407ull;
            d += (char)('0' + (r >> 33) % 10);
        }
        // Runs from 0 to digits, both included, so the point can also stand before the first digit
        // or after the last.
        int point = (int)((state >> 20) % (uint64_t)(digits + 1));
        text += d.substr(0, (size_t)point) + "." + d.substr((size_t)point);
        same(text);
    }

    // Forms left to strtod.
    const char* others[] = {"",     "-",   "+",   ".",    "-.",   "1e5", "1E5",       "0x10", "inf", "nan",
                            "12abc", "1.2.3", "--1", "+-1", " 1",  "1 ", "1,5",       "\"1\"", "1f",
                            "12345678901234567890", "0.12345678901234567890123"};
    // The whole text must be a plain decimal: 12abc is refused although strtod would read the 12
    // at its start.
    for (const char* t : others) {
        double v = 0;
        EXPECT_FALSE(ParsePlainDecimal(t, (int)strlen(t), &v)) << t;
    }
}
