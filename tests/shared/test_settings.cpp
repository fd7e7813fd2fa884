/*
 * Checks the pattern matching, list editing and word splitting behind settings.txt, and then the
 * merge of its directives into a tool's arguments. The list functions work on one text with a line
 * feed after each entry, in which a word such as <kzrad> stands for the running tool. Merge sets
 * g_Program, runs ParseParamText on a text in memory and frees the result after copying it; Join
 * makes two lists comparable as strings. The last test goes through ParseParamFile and a real file
 * instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filelib.h"
#include "messages.h"
#include "settings.h"
#include "testutil.h"

using kztest::TempDir;
using kztest::WriteText;

namespace {

typedef std::vector<std::string> Args;

// Merges the settings text into the arguments of the named tool and
// returns the resulting argument list (argument 0 included).
Args Merge(const char* tool, const std::string& text, const Args& args)
{
    safe_strncpy(g_Program, tool, sizeof g_Program);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    int n = 0;
    char** v = nullptr;
    ParseParamText(text.data(), text.size(), "settings.txt", static_cast<int>(argv.size()), argv.data(), n, v);
    Args result(v, v + n);
    // A changed list is a new array: the array and its entries from 1 on belong to the caller and
    // are freed here, while entry 0 is still the caller's own pointer. An unchanged list is argv
    // itself, and nothing may be freed.
    if (v != argv.data()) {
        EXPECT_EQ(v[0], argv[0]) << "argument 0 must be the one passed in";
        for (int i = 1; i < n; ++i)
            free(v[i]);
        free(v);
    }
    return result;
}

// The brackets keep word borders visible: one word "a b" gives [a b], two words give [a][b], and
// an empty word gives [].
std::string Join(const Args& a)
{
    std::string s;
    for (const std::string& w : a)
        s += "[" + w + "]";
    return s;
}

}  // namespace

TEST(SettingsMatch, Patterns)
{
    struct Case {
        const char* word;
        const char* pattern;
        bool match;
    };
    // A star stands for any run of characters, also an empty one, so data fits *data, but -te does
    // not fit -tex* because the x is missing. Without a star the whole word must match, apart from
    // case.
    const Case cases[] = {
        {"-chart", "-chart", true},   {"-chart", "-CHART", true},  {"-chart", "-char", false},
        {"-chart", "-chartx", false}, {"anything", "*", true},     {"", "*", true},
        {"anything", "**", true},     {"-texdata", "*data", true}, {"-texdata", "*DATA", true},
        {"data", "*data", true},      {"-texdat", "*data", false}, {"-texdata", "-tex*", true},
        {"-te", "-tex*", false},      {"-texdata", "*xda*", true}, {"-texdata", "*xdb*", false},
        {"a*b", "a*b", true},         {"axb", "a*b", false},       {"<kzrad>", "<KZRAD>", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pmatch(c.word, c.pattern), c.match) << c.word << " ~ " << c.pattern;
}

TEST(SettingsMatch, FindAddDelete)
{
    const char* list = "<kzrad>\n-threads\n4\nmap\n";
    // The first entry, <kzrad> with its line feed, takes 8 bytes, so the match starts at list + 8.
    // All entries of the pattern must follow each other in the list, which is why 5 instead of 4
    // finds nothing.
    EXPECT_EQ(findparams(list, "-THREADS\n4\n"), list + 8);
    EXPECT_EQ(findparams(list, "-threads\n5\n"), nullptr);
    EXPECT_EQ(findparams(list, "map\nmore\n"), nullptr) << "pattern runs past the list end";
    EXPECT_EQ(findparams(list, ""), list);

    char buf[32] = "a\nb\na\nb\nb\n";
    // Both pairs of a and b go, whatever the case; the last b has no a before it and stays.
    delparams(buf, "A\nb\n");
    EXPECT_STREQ(buf, "b\n");
    char rep[32] = "x\nx\nx\ny\n";
    delparams(rep, "x\n");
    EXPECT_STREQ(rep, "y\n") << "search goes on from the removal point";
    // An empty pattern removes nothing, although findparams finds it at the start of the list.
    delparams(rep, "");
    EXPECT_STREQ(rep, "y\n");

    char small[8] = "a\n";
    EXPECT_TRUE(addparams(small, "bcd\n", sizeof small));  // 2 + 4 + 1 = 7 fits
    EXPECT_STREQ(small, "a\nbcd\n");
    // This would need 6 + 2 + 1 = 9 bytes; a refused addition must leave the list as it was.
    EXPECT_FALSE(addparams(small, "e\n", sizeof small));
    EXPECT_STREQ(small, "a\nbcd\n");
}

TEST(SettingsWords, Tokenizer)
{
    struct Case {
        const char* name;
        const char* text;
        Args words;
    };
    // Quotes switch the splitting at white space off and on and drop out themselves, so x"y z"w is
    // the single word xy zw. Slashes start a comment only at the start of a word and outside
    // quotes.
    const Case cases[] = {
        {"white space", "  a\tb \r\n c  ", {"a", "b", "c"}},
        {"quotes", "\"a b\" x\"y z\"w", {"a b", "xy zw"}},
        {"empty quotes", "\"\" x", {"", "x"}},
        {"line feed ends quoting", "\"a b\nc d\"", {"a b", "c", "d"}},
        {"comment", "a // b c\nd", {"a", "d"}},
        {"comment at start", "// only\n", {}},
        {"slashes inside a word", "a//b", {"a//b"}},
        {"quoted slashes", "\"// not\" x", {"// not", "x"}},
    };
    for (const Case& c : cases) {
        Args got;
        char word[64];
        bool overflow = false;
        // The loop goes by the returned position, which is null at the end, and not by the word,
        // since "" yields a valid empty word.
        for (const char* p = nextword(c.text, word, sizeof word, overflow); p;
             p = nextword(p, word, sizeof word, overflow))
            got.push_back(word);
        EXPECT_EQ(Join(got), Join(c.words)) << c.name;
        EXPECT_FALSE(overflow) << c.name;
    }
    // Room for three characters and the NUL, so abcdef is cut to abc and the overflow is reported.
    char word[4];
    bool overflow = false;
    nextword("abcdef", word, sizeof word, overflow);
    EXPECT_TRUE(overflow);
    EXPECT_STREQ(word, "abc");
}

// #define appends its operands, #undef removes every match, and #ifdef looks for its operands as a
// sequence. Operands run on over line ends up to the next directive. Argument 0 is outside the
// list that directives edit, so even #undef * leaves it, and the tool word never shows up in the
// result.
TEST(SettingsMerge, Directives)
{
    struct Case {
        const char* name;
        const char* tool;
        const char* text;
        Args args;
        Args result;
    };
    // Blocks inside a skipped block are only counted: with kzvis, the #endif of the inner <kzvis>
    // block does not end the skipping, so -a is left out and only -b, after the outer #endif, is
    // added.
    const Case cases[] = {
        {"tool block for kzrad", "kzrad", "#ifdef <kzrad>\n#define -extra\n#endif\n", {"rad", "map"},
         {"rad", "map", "-extra"}},
        {"tool block skipped elsewhere", "kzvis", "#ifdef <kzrad>\n#define -extra\n#endif\n", {"vis", "map"},
         {"vis", "map"}},
        {"ifndef adds when missing", "kzbsp", "#ifndef -chart\n#define -chart\n#endif\n", {"bsp", "map"},
         {"bsp", "map", "-chart"}},
        {"ifndef keeps when present", "kzbsp", "#ifndef -chart\n#define -chart\n#endif\n", {"bsp", "-chart", "m"},
         {"bsp", "-chart", "m"}},
        {"undef with wildcard value", "kzrad", "#undef -threads *\n", {"r", "-threads", "4", "m", "-threads", "2"},
         {"r", "m"}},
        {"case-insensitive test", "kzrad", "#ifdef -NOINFO\n#define -chart\n#endif", {"r", "-noinfo"},
         {"r", "-noinfo", "-chart"}},
        {"quoted operand with space", "kzcsg", "#define \"-wadinclude\" \"my wad.wad\"\n", {"c"},
         {"c", "-wadinclude", "my wad.wad"}},
        {"nested block inside skipped block", "kzvis",
         "#ifdef <kzrad>\n#ifdef <kzvis>\n#endif\n#define -a\n#endif\n#define -b\n", {"v"}, {"v", "-b"}},
        {"else", "kzvis", "#ifdef <kzrad>\n#define -a\n#else\n#define -b\n#endif\n", {"v"}, {"v", "-b"}},
        {"else of a taken block", "kzrad", "#ifdef <kzrad>\n#define -a\n#else\n#define -b\n#endif\n", {"r"},
         {"r", "-a"}},
        {"else inside skipped block", "kzvis",
         "#ifdef -x\n#ifdef -y\n#else\n#define -a\n#endif\n#define -b\n#endif\n#define -c\n", {"v"}, {"v", "-c"}},
        {"operands span lines", "kzrad", "#define -a\n 1\n-b\n#define -c", {"r"}, {"r", "-a", "1", "-b", "-c"}},
        {"words outside directives ignored", "kzrad", "hello world\n#define -a\n", {"r"}, {"r", "-a"}},
        {"unknown directive is a comment", "kzrad", "# note -x\n#pragma -y\n#define -a // comment -z\n", {"r"},
         {"r", "-a"}},
        {"directive names without case", "kzrad", "#IFDEF <kzrad>\n#DeFiNe -a\n#ENDIF\n", {"r"}, {"r", "-a"}},
        {"ifdef without operands counts as found", "kzrad", "#ifdef\n#define -a\n#endif\n", {"r"}, {"r", "-a"}},
        {"ifndef without operands skips", "kzrad", "#ifndef\n#define -a\n#endif\n", {"r"}, {"r"}},
        {"sequence test", "kzrad", "#ifdef -threads 4\n#define -a\n#endif\n#ifdef -threads 5\n#define -b\n#endif\n",
         {"r", "-threads", "4"}, {"r", "-threads", "4", "-a"}},
        {"commands see earlier changes", "kzrad", "#define -x\n#ifdef -x\n#define -y\n#endif\n#undef -x\n", {"r"},
         {"r", "-y"}},
        {"tool word can be removed", "kzrad", "#undef <kzrad>\n", {"r", "m"}, {"r", "m"}},
        {"everything removed", "kzrad", "#undef *\n", {"r", "m", "-x"}, {"r"}},
        {"empty quoted word", "kzrad", "#define \"\"\n", {"r"}, {"r", ""}},
        {"empty file", "kzrad", "", {"r", "m"}, {"r", "m"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Join(Merge(c.tool, c.text, c.args)), Join(c.result)) << c.name;
}

TEST(SettingsMerge, OverflowsKeepTheArgumentsAsTyped)
{
    std::string long_word(5000, 'w');
    std::string many;
    // Each word is short, but together they take 5490 characters, so the total length overflows
    // and not a single word.
    for (int i = 0; i < 700; ++i)
        many += " -opt" + std::to_string(i);
    std::string long_command = "#ifdef <kzrad>\n#define" + many + "\n#endif\n";
    // One overflow drops the whole merge: in the last case -a was already defined before the long
    // word, yet the result is the arguments as typed.
    const std::pair<const char*, std::string> cases[] = {
        {"merged list too long", "#define" + many + "\n"},
        {"command too long", long_command},
        {"word too long", "#define " + long_word + "\n"},
        {"overflow after earlier changes", "#define -a\n#define " + long_word + "\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Join(Merge("kzrad", c.second, {"r", "m"})), Join({"r", "m"})) << c.first;

    // Arguments that do not fit the list at all.
    Args huge = {"r", std::string(4090, 'a'), "b"};
    EXPECT_EQ(Join(Merge("kzrad", "#define -x\n", huge)), Join(huge));
}

TEST(SettingsMerge, UnbalancedDirectivesFollowTheRulesSilently)
{
    struct Case {
        const char* name;
        std::string text;
        Args result;
    };
    std::string many;
    // Each pair adds -a and removes it again, so 40000 directives leave the list no longer than
    // before and only -z remains.
    for (int i = 0; i < 20000; ++i)
        many += "#define -a\n#undef -a\n";
    many += "#define -z\n";
    // An #else without a block skips up to the next #endif, so -a is lost and -b is kept. A block
    // still open at the end of the text needs no #endif: what was taken stays, and what was
    // skipped stays out.
    const Case cases[] = {
        {"endif alone", "#endif\n#define -a\n", {"r", "-a"}},
        {"one endif too many", "#ifdef a\n#endif\n#endif\n#define -a\n", {"r", "-a"}},
        {"else alone starts skipping", "#else\n#define -a\n#endif\n#define -b\n", {"r", "-b"}},
        {"block below depth 0", "#endif\n#ifdef nothere\n#define -a\n#endif\n#define -b\n", {"r", "-b"}},
        {"taken block left open", "#ifdef <kzrad>\n#define -a\n", {"r", "-a"}},
        {"skipped block left open", "#ifndef x\n#ifdef y\n#define -b\n", {"r"}},
        {"tens of thousands of directives", many, {"r", "-z"}},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Args got = Merge("kzrad", c.text, {"r"});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(Join(got), Join(c.result)) << c.name;
    }
}

TEST(SettingsFile, ReadFromTheFolderOfTheProgramPath)
{
    TempDir dir;
    // No such program file is created; only the folder part of the path matters for finding
    // settings.txt.
    std::string program = dir.file("kzrad");
    char a0[4096], a1[] = "map";
    safe_strncpy(a0, program.c_str(), sizeof a0);
    char* argv[] = {a0, a1};
    safe_strncpy(g_Program, "kzrad", sizeof g_Program);
    int n = 0;
    char** v = nullptr;
    ParseParamFile(2, argv, n, v);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(v, argv) << "no settings file: the arguments as passed";

    WriteText(dir.file("settings.txt"), "#ifdef <kzrad>\n#define -extra\n#endif\n");
    ParseParamFile(2, argv, n, v);
    ASSERT_EQ(n, 3);
    // Compares pointers, not text: argument 0 is handed through without a copy, so only the later
    // entries and the array are freed below.
    EXPECT_EQ(v[0], a0);
    EXPECT_STREQ(v[1], "map");
    EXPECT_STREQ(v[2], "-extra");
    free(v[1]);
    free(v[2]);
    free(v);

    // A NUL in the file ends its text.
    WriteText(dir.file("settings.txt"), std::string("#define -a\n\0#define -b\n", 24));
    ParseParamFile(2, argv, n, v);
    // The file holds 11 bytes, a NUL and then the second #define. Since -b lies behind the NUL,
    // the count is 3: argument 0, map and -a.
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(v[2], "-a");
    free(v[1]);
    free(v[2]);
    free(v);
}
