/*
 * Checks the message layer: what each call prints, what reaches the log and the error file, when a
 * run ends, and how texts are translated. The fixture turns a process exit into a KzExitError and
 * points g_Mapname into a temporary folder, so files can be read back and an ended run can be
 * examined. Small helpers capture one stream around a lambda and hand back its text. The log
 * switch, the open log, the fatal flag and the translation table are global state, which is why
 * the fixture resets them before and after a test. The last part loads small translation files and
 * compares the stored pairs and the formatted output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "filelib.h"
#include "messages.h"
#include "testutil.h"

using kztest::FileExists;
using kztest::ReadText;
using kztest::TempDir;
using kztest::WriteText;

namespace {

// Every test starts with an empty localisation table, no open log, logging
// on and the map name inside a fresh folder.
class Messages : public testing::Test {
protected:
    void SetUp() override
    {
        // From here on an exit throws KzExitError; without this, the first Error in a test would
        // end the whole test program.
        KzThrowOnExit();
        ResetMessagesForTest();
        g_log = true;
        g_verbose = false;
        g_developer = DEVELOPER_LEVEL_ALWAYS;
        safe_strncpy(g_Program, "kztest", sizeof g_Program);
        // MapFile builds its paths from the same folder and the same base name "map", so it names
        // the files that the code under test derives from g_Mapname.
        safe_strncpy(g_Mapname, dir.file("map").c_str(), sizeof g_Mapname);
    }
    void TearDown() override
    {
        ResetMessagesForTest();
        g_log = true;
        g_developer = DEVELOPER_LEVEL_ALWAYS;
    }
    std::string MapFile(const char* ext) const { return dir.file(std::string("map") + ext); }
    // Loads a localisation file written from text.
    void Lang(const std::string& text)
    {
        WriteText(dir.file("lang.txt"), text);
        // The loader reports the file it read on standard output; that line is captured and
        // dropped so it does not mix with what a test compares.
        testing::internal::CaptureStdout();
        LoadLangFile(dir.file("lang.txt").c_str(), "");
        testing::internal::GetCapturedStdout();
    }
    TempDir dir;
};

// The callable must return normally. An exception would skip the call that ends the capture, so
// calls that end the run go through StdoutOfExit.
template <typename F>
std::string Stdout(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

template <typename F>
std::string Stderr(F f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Runs f, which must end the run; returns its standard output.
template <typename F>
std::string StdoutOfExit(F f)
{
    testing::internal::CaptureStdout();
    // Stays -1 when f returns without exiting, so the comparison with 1 below fails in that case
    // too.
    int code = -1;
    try {
        f();
    } catch (const KzExitError& e) {
        code = e.code;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 1) << out;
    return out;
}

const char* kAssume37 =
    "Error: Exceeded MAX_MAP_MIPTEX\n"
    "Description: Texture memory usage on the map has exceeded the limit\n"
    "Howto Fix: Merge similar textures, remove unused textures from the map\n\n";

}  // namespace

TEST_F(Messages, ErrorGoesToStdoutLogAndErrorFileThenEndLineOnClose)
{
    OpenLog(0);
    ASSERT_NE(CompileLog, nullptr);
    std::string out = StdoutOfExit([] { Error("bad %d", 7); });
    EXPECT_EQ(out, "Error: bad 7\n");
    EXPECT_TRUE(fatal);
    // An entry in the error file is the program name, the message line and one blank line.
    EXPECT_EQ(ReadText(MapFile(".err")), "kztest: Error: bad 7\n\n");
    // The exit handler closes the log with the END line after the error.
    Stdout([] { CloseLog(); });
    EXPECT_EQ(CompileLog, nullptr);
    // The blank line before END is the line feed that starts the END text, not part of the error.
    EXPECT_EQ(ReadText(MapFile(".log")), "Error: bad 7\n\n-----   END   kztest -----\n\n\n\n");
}

TEST_F(Messages, LogIsAppendedNeverTruncatedAndErrorFileEntriesAddUp)
{
    // The text already in the file must still stand first after OpenLog, which shows that opening
    // appends.
    WriteText(MapFile(".log"), "earlier run\n");
    OpenLog(0);
    Stdout([] { Log("now %s\n", "this"); });
    Stdout([] { Warning("careful"); });
    StdoutOfExit([] { Error("first"); });
    StdoutOfExit([] { Error("second"); });
    // The log must be closed before it is read, so that buffered text has reached the file.
    ResetMessagesForTest();  // closes without END line
    EXPECT_EQ(ReadText(MapFile(".log")), "earlier run\nnow this\nWarning: careful\nError: first\nError: second\n");
    EXPECT_EQ(ReadText(MapFile(".err")), "kztest: Error: first\n\nkztest: Error: second\n\n");
}

TEST_F(Messages, WithoutOpenLogNoErrorFileIsWritten)
{
    // Same call as with an open log, but CompileLog is null here, and the error file depends on
    // it.
    StdoutOfExit([] { Error("no log yet"); });
    EXPECT_FALSE(FileExists(MapFile(".err")));
}

TEST_F(Messages, NologCreatesNoFilesAndSkipsTheErrorFileCheck)
{
    g_log = false;
    OpenLog(0);
    EXPECT_EQ(CompileLog, nullptr);
    StdoutOfExit([] { Error("x"); });
    EXPECT_FALSE(FileExists(MapFile(".log")));
    EXPECT_FALSE(FileExists(MapFile(".err")));
    // A leftover error file would normally stop the run at the check; with g_log off it is not
    // even reported.
    WriteText(MapFile(".err"), "old\n");
    EXPECT_EQ(Stdout([] { CheckForErrorLog(); }), "");
    Stdout([] { CloseLog(); });
    EXPECT_FALSE(FileExists(MapFile(".log")));
}

TEST_F(Messages, NologAfterOpeningStopsErrorEntriesAndEndLineButKeepsLogging)
{
    OpenLog(0);
    // Switching g_log off does not close the log that is already open. Log and Error still write
    // to it, while the error file entry and the END line depend on the switch at the time of the
    // call.
    g_log = false;
    Stdout([] { Log("still logged\n"); });
    StdoutOfExit([] { Error("late"); });
    Stdout([] { CloseLog(); });
    EXPECT_FALSE(FileExists(MapFile(".err")));
    ResetMessagesForTest();
    EXPECT_EQ(ReadText(MapFile(".log")), "still logged\nError: late\n");
}

TEST_F(Messages, ErrorFileCheckStopsALaterStage)
{
    EXPECT_EQ(Stdout([] { CheckForErrorLog(); }), "");
    // The mere presence of the error file marks an earlier stage as failed. The prefix shows that
    // it may come from another program than the one checking.
    WriteText(MapFile(".err"), "kzcsg: Error: x\n\n");
    std::string out = StdoutOfExit([] { CheckForErrorLog(); });
    // The check is triggered by the .err file, but the message sends the user to the .log file.
    EXPECT_EQ(out, ">> There was a problem compiling the map.\n>> Check the file " + dir.file("map") +
                       ".log for the cause.\n");
}

TEST_F(Messages, UnopenableLogAndErrorFileAreReportedOnStderrAndTheRunGoesOn)
{
    // A folder in the way of each file makes it impossible to open.
    ASSERT_EQ(mkdir(MapFile(".log").c_str(), 0755), 0);
    std::string err = Stderr([] { OpenLog(0); });
    EXPECT_EQ(err, "ERROR: Could not open logfile " + MapFile(".log"));
    EXPECT_EQ(CompileLog, nullptr);

    // The log has to open this time, because without an open log no error file would be attempted
    // and its failure could not be seen.
    ASSERT_EQ(rmdir(MapFile(".log").c_str()), 0);
    ASSERT_EQ(mkdir(MapFile(".err").c_str(), 0755), 0);
    OpenLog(0);
    ASSERT_NE(CompileLog, nullptr);
    // Standard error is captured outside while StdoutOfExit captures standard output inside; the
    // two streams are captured independently. The run still ends with code 1 although the error
    // file could not be written.
    testing::internal::CaptureStderr();
    StdoutOfExit([] { Error("x"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Could not open error logfile " + MapFile(".err"));
}

TEST_F(Messages, PrintOnceReportsOnlyTheFirstCallAndReturns)
{
    OpenLog(0);
    std::string out = Stdout([] {
        // The first call takes the one report there is; the second leaves no trace on standard
        // output or in the error file. Neither sets fatal, so a later CheckFatal would not stop
        // the run because of them.
        PrintOnce("one %d", 1);
        PrintOnce("two %d", 2);
    });
    EXPECT_EQ(out, "Error: one 1\n");
    EXPECT_FALSE(fatal);
    EXPECT_EQ(ReadText(MapFile(".err")), "kztest: Error: one 1\n\n");
}

TEST_F(Messages, FatalThenMoreWorkThenCheckFatal)
{
    std::string out = Stdout([] {
        // Fatal prints its message and the explanation block, sets fatal and returns. Work goes on
        // until CheckFatal ends the run, so several problems can show up in one run.
        Fatal(assume_MAX_MAP_MIPTEX, "too big %s", "tex");
        Log("more work\n");
    });
    EXPECT_EQ(out, std::string("Error: too big tex\n") + kAssume37 + "more work\n");
    EXPECT_TRUE(fatal);
    EXPECT_THROW(CheckFatal(), KzExitError);
}

TEST_F(Messages, FatalAfterPrintOnceGivesNoAssumeBlock)
{
    std::string out = Stdout([] {
        // PrintOnce has used up the single report that the explanation block also needs, so Fatal
        // is left with its own message line.
        PrintOnce("first");
        Fatal(assume_LEAK, "leaked");
    });
    EXPECT_EQ(out, "Error: first\nError: leaked\n");
}

TEST_F(Messages, CheckFatalWithoutFatalReturns)
{
    EXPECT_NO_THROW(CheckFatal());
}

TEST_F(Messages, KzassumeEndsTheRunWithTheAssumeBlock)
{
    EXPECT_EQ(Stdout([] { kzassume(true, assume_MAX_MAP_MIPTEX); }), "");
    // The log is opened only for the failing case, because the error file entry checked below
    // needs it.
    OpenLog(0);
    EXPECT_EQ(StdoutOfExit([] { kzassume(false, assume_MAX_MAP_MIPTEX); }), kAssume37);
    // The block already ends with a blank line; the entry adds one more line feed and puts the
    // program name in front of the first line only.
    EXPECT_EQ(ReadText(MapFile(".err")), std::string("kztest: ") + kAssume37 + "\n");
}

TEST_F(Messages, VerboseAndDeveloperLevels)
{
    EXPECT_EQ(Stdout([] { Verbose("v\n"); }), "");
    g_verbose = true;
    EXPECT_EQ(Stdout([] { Verbose("v\n"); }), "v\n");
    // A message is shown when its level is not above g_developer. With level 3 the texts for 2, 3
    // and 0 appear in call order and the one for 4 is left out.
    g_developer = DEVELOPER_LEVEL_MESSAGE;
    std::string out = Stdout([] {
        Developer(DEVELOPER_LEVEL_WARNING, "2 ");
        Developer(DEVELOPER_LEVEL_MESSAGE, "3 ");
        Developer(DEVELOPER_LEVEL_FLUFF, "4 ");
        Developer(DEVELOPER_LEVEL_ALWAYS, "0");
    });
    EXPECT_EQ(out, "2 3 0");
}

TEST_F(Messages, LongMessagesAreCutTo2047Characters)
{
    std::string big(5000, 'x');
    EXPECT_EQ(Stdout([&] { Log("%s", big.c_str()); }), std::string(2047, 'x'));
    // The prefixed line of a warning or error is cut the same way.
    std::string warn = Stdout([&] { Warning("%s", big.c_str()); });
    // The limit covers the whole line: "Warning: " takes 9 of the 2047 characters, which leaves
    // 2038 for the rest.
    EXPECT_EQ(warn.size(), 2047u);
    EXPECT_EQ(warn.substr(0, 9), "Warning: ");
    std::string err = StdoutOfExit([&] { Error("%s", big.c_str()); });
    EXPECT_EQ(err.size(), 2047u);
}

TEST_F(Messages, PrintConsoleIsNeitherLocalisedNorLogged)
{
    // The key is exactly the format used below, so a lookup by PrintConsole would show up as
    // TRANSLATED.
    Lang("%d%%...\nTRANSLATED\n");
    OpenLog(0);
    EXPECT_EQ(Stdout([] { PrintConsole("%d%%...", 10); }), "10%...");
    ResetMessagesForTest();
    EXPECT_EQ(ReadText(MapFile(".log")), "");
}

TEST_F(Messages, ElapsedTimeForms)
{
    struct Case {
        float seconds;
        const char* line;
    };
    // The bracket appears from 60 seconds on. It starts at the largest unit that is not zero and
    // keeps the smaller ones, hence "1m 0s". For 3725.5 that gives 1 * 3600 + 2 * 60 + 5, with the
    // fraction dropped; 90061 is one each of day, hour, minute and second.
    const Case cases[] = {
        {0.0f, "0.00 seconds elapsed\n"},
        {59.99f, "59.99 seconds elapsed\n"},
        {60.0f, "60.00 seconds elapsed [1m 0s]\n"},
        {3725.5f, "3725.50 seconds elapsed [1h 2m 5s]\n"},
        {90061.0f, "90061.00 seconds elapsed [1d 1h 1m 1s]\n"},
        {-3.0f, "-3.00 seconds elapsed\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Stdout([&] { LogTimeElapsed(c.seconds); }), c.line) << c.seconds;
}

TEST_F(Messages, LogStartWritesBannerBeginCommandLineAndDeveloperLevel)
{
    // The last argument contains a space, so the command line must show it in quotes. Each
    // argument is followed by a space, the last one too.
    char a0[] = "/usr/bin/kztest", a1[] = "-dev", a2[] = "6", a3[] = "my map";
    char* argv[] = {a0, a1, a2, a3};
    g_developer = DEVELOPER_LEVEL_MEGASPAM;
    std::string out = Stdout([&] { LogStart(4, argv); });
    // A backward search from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(out.rfind("kztest v", 0), 0u) << out;
    // "kztest v<version> linux (Sep 29 2021)"
    std::string first = out.substr(0, out.find('\n'));
    // Version and build date change between builds, so only their form is checked: the day has one
    // or two digits and no padding.
    EXPECT_TRUE(testing::internal::RE::FullMatch(first, "kztest v[^ ]+ linux \\([A-Z][a-z][a-z] [1-9][0-9]? [0-9]+\\)"))
        << first;
    EXPECT_NE(out.find("-----  BEGIN  kztest -----\n"
                       "Command line: /usr/bin/kztest -dev 6 \"my map\" \n"
                       "Developer messages enabled : [MegaSpam Spam Fluff Message Warning Error]\n"),
              std::string::npos)
        << out;
    // The developer line ends the start lines.
    EXPECT_EQ(out.substr(out.size() - 2), "]\n");
}

TEST_F(Messages, DeveloperLevelLine)
{
    struct Case {
        int level;
        const char* line;  // "" when no line is printed
    };
    // A level lists its own name and those below it. 9 lies above the highest name and lists all
    // six, while -1 is not zero, so the line is printed with an empty list.
    const Case cases[] = {
        {0, ""},
        {1, "Developer messages enabled : [Error]\n"},
        {3, "Developer messages enabled : [Message Warning Error]\n"},
        {9, "Developer messages enabled : [MegaSpam Spam Fluff Message Warning Error]\n"},
        {-1, "Developer messages enabled : []\n"},
    };
    char a0[] = "kztest";
    char* argv[] = {a0};
    for (const Case& c : cases) {
        g_developer = static_cast<developer_level_e>(c.level);
        std::string out = Stdout([&] { LogStart(1, argv); });
        // "Command line: kztest \n" is 22 characters long; skipping it leaves just the developer
        // line, or nothing at level 0. The number must change along with the text searched for.
        std::string tail = out.substr(out.find("Command line: kztest \n") + 22);
        EXPECT_EQ(tail, c.line) << c.level;
    }
}

TEST_F(Messages, EndLineWithoutLog)
{
    // The END text goes to standard output even when CompileLog is null.
    EXPECT_EQ(Stdout([] { LogEnd(); }), "\n-----   END   kztest -----\n\n\n\n");
}

TEST_F(Messages, ResetFilesDeleteExactlyTheMapFilesOfTheirList)
{
    const char* temporary[] = {".bsp", ".inc", ".p0", ".p1", ".p2", ".p3", ".prt", ".pts", ".lin",
                               ".hsz", ".pln", ".b0", ".b1", ".b2", ".b3", ".wa_", ".ext"};
    const char* kept[] = {".map", ".log", ".err", ".wad", ".rad"};
    auto create = [&] {
        for (const char* e : temporary)
            WriteText(MapFile(e), "x");
        for (const char* e : kept)
            WriteText(MapFile(e), "x");
    };
    create();
    // With logging off all three reset calls must leave the files alone, so the same set can be
    // used again below.
    g_log = false;
    ResetTmpFiles();
    ResetLog();
    ResetErrorLog();
    for (const char* e : temporary)
        EXPECT_TRUE(FileExists(MapFile(e))) << "deleted with -nolog: " << e;

    g_log = true;
    ResetTmpFiles();
    for (const char* e : temporary)
        EXPECT_FALSE(FileExists(MapFile(e))) << e;
    for (const char* e : kept)
        EXPECT_TRUE(FileExists(MapFile(e))) << e;
    // Each reset call has its own files: the log goes here while the error file stays until
    // ResetErrorLog.
    ResetLog();
    EXPECT_FALSE(FileExists(MapFile(".log")));
    EXPECT_TRUE(FileExists(MapFile(".err")));
    ResetErrorLog();
    EXPECT_FALSE(FileExists(MapFile(".err")));
    // Missing files are no error.
    ResetTmpFiles();
    ResetLog();
    ResetErrorLog();
}

TEST(MessagesExit, ErrorThrowsThroughHookWithCodeOne)
{
    // This test does not use the fixture, so it has to install the throwing exit itself.
    KzThrowOnExit();
    try {
        testing::internal::CaptureStdout();
        Error("bad %d", 7);
    } catch (const KzExitError& e) {
        // The capture is ended inside the handler because Error does not come back to the line
        // after its call.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(e.code, 1);
        return;
    }
    FAIL() << "Error returned";
}

// ---------------------------------------------------------------------------
// Localisation

TEST_F(Messages, LocalizeWithoutPairReturnsTheSameText)
{
    const char* text = "no pair for this";
    // EXPECT_EQ on character pointers compares addresses, so Localize must return the very pointer
    // it was given and not an equal copy.
    EXPECT_EQ(Localize(text), text);
    Lang("other\nandere\n");
    EXPECT_EQ(Localize(text), text);
    EXPECT_STREQ(Localize("other"), "andere");
}

TEST_F(Messages, TranslatedPrefixAndFormats)
{
    // The prefixes are keys of their own, trailing space included, so they are translated apart
    // from the message. The doubled backslash puts a backslash and an n into the file, while the
    // single ones end its lines.
    Lang("Warning: \nWarnung: \nbad %d of %s\\n\n%d schlecht von %s\\n\nError: \nFehler: \n");
    EXPECT_EQ(g_lang_count, 3);
    EXPECT_EQ(Stdout([] { Warning("careful"); }), "Warnung: careful\n");
    // The key "...\n" (backslash n in the file) matches a format ending with a line feed.
    EXPECT_EQ(Stdout([] { Log("bad %d of %s\n", 3, "x"); }), "3 schlecht von x\n");
    EXPECT_EQ(StdoutOfExit([] { Error("x"); }), "Fehler: x\n");
}

TEST_F(Messages, AssumeTextsAreTranslatedPieceByPiece)
{
    // Only the title and the "Howto Fix: " label have a translation. The description has none and
    // keeps its English text, which shows that a missing piece does not hold back the others.
    Lang("Exceeded MAX_MAP_MIPTEX\nZu viele Texturen\nHowto Fix: \nAbhilfe: \n");
    std::string out = StdoutOfExit([] { kzassume(false, assume_MAX_MAP_MIPTEX); });
    EXPECT_EQ(out,
              "Error: Zu viele Texturen\n"
              "Description: Texture memory usage on the map has exceeded the limit\n"
              "Abhilfe: Merge similar textures, remove unused textures from the map\n\n");
}

TEST_F(Messages, TranslationsWithOtherArgumentsAreNotUsedForFormatting)
{
    // A translation that would read other arguments than its key would
    // make the formatter read garbage: such pairs only serve Localize.
    Lang("count %d\nAnzahl %s\nname %s\nName %s %s\ntext\nText %n\nkeep %5.2f\nbehalte %f\n");
    // The key takes an integer and the translation a string, so the English format is used. A
    // surplus %s or a %n rules a translation out in the same way.
    EXPECT_EQ(Stdout([] { Log("count %d", 4); }), "count 4");
    EXPECT_EQ(Stdout([] { Log("name %s", "a"); }), "name a");
    EXPECT_EQ(Stdout([] { Log("text"); }), "text");
    // Width and precision may differ as long as the argument type agrees: both formats read one
    // double, so the translation is used and prints six decimals.
    EXPECT_EQ(Stdout([] { Log("keep %5.2f", 1.5); }), "behalte 1.500000");
    EXPECT_STREQ(Localize("count %d"), "Anzahl %s");
}

TEST_F(Messages, TranslationsWithFieldsWiderThanAMessageAreNotUsedForFormatting)
{
    // A field wider than a whole message cannot be shown; formatting it
    // would pad (or allocate) a billion bytes for every message.
    Lang("wide %d\nbreit %999999999d\nexact %.2f\ngenau %.999999999f\n"
         "star %s\nstern %99999999999999999999s\nfit %d\npasst %5d\n");
    EXPECT_EQ(Stdout([] { Log("wide %d", 7); }), "wide 7");
    EXPECT_EQ(Stdout([] { Log("exact %.2f", 0.5); }), "exact 0.50");
    EXPECT_EQ(Stdout([] { Log("star %s", "x"); }), "star x");
    // A reasonable width is accepted: 7 is padded to five places after the space that belongs to
    // the text.
    EXPECT_EQ(Stdout([] { Log("fit %d", 7); }), "passt     7");
}

TEST_F(Messages, LangFileLines)
{
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    // Lines are read two at a time, key then translation. A carriage return is skipped wherever it
    // stands, an unknown escape such as \q keeps just the letter, and a lone backslash at the end
    // of the file vanishes. A key without a following line makes no pair.
    const Case cases[] = {
        {"pairs", "a\nb\nc\nd\n", {{"a", "b"}, {"c", "d"}}},
        {"carriage returns ignored", "a\r\nb\r\n\rc\r\nd\r", {{"a", "b"}, {"c", "d"}}},
        {"odd line count without final line feed drops last key", "a\nb\nc", {{"a", "b"}}},
        {"last translation without line feed is kept", "a\nb", {{"a", "b"}}},
        {"empty file", "", {}},
        {"escapes", "\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\q\nx\n",
         {{"\a\b\f\n\r\t\v\\\"q", "x"}}},
        {"backslash at end of file", "k\nv\\", {{"k", "v"}}},
        {"empty lines are pairs too", "\n\nk\n\n", {{"", ""}, {"k", ""}}},
    };
    for (const Case& c : cases) {
        // Loading adds to the table, so without this reset the pairs of the previous case would be
        // counted again.
        ResetMessagesForTest();
        Lang(c.file);
        // The count must match before the loop below uses it to index g_lang.
        ASSERT_EQ(g_lang_count, static_cast<int>(c.pairs.size())) << c.name;
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(g_lang[i].key, c.pairs[i].first) << c.name;
            EXPECT_EQ(g_lang[i].text, c.pairs[i].second) << c.name;
        }
    }
}

TEST_F(Messages, EarlierPairWinsAndFilesAddUp)
{
    Lang("k\nfirst\n");
    Lang("k\nsecond\nj\nthird\n");
    // The second "k" is stored as well, which makes three pairs, but the lookup stops at the first
    // match.
    EXPECT_EQ(g_lang_count, 3);
    EXPECT_STREQ(Localize("k"), "first");
    EXPECT_STREQ(Localize("j"), "third");
}

TEST_F(Messages, TooManyPairsWarnsAndStoresNoMore)
{
    std::string text;
    // Five pairs more than the table holds. The last one stored is key1023, so key1024 comes back
    // untranslated.
    for (int i = 0; i < MAX_LANG_PAIRS + 5; ++i)
        text += "key" + std::to_string(i) + "\nval\n";
    WriteText(dir.file("lang.txt"), text);
    std::string out = Stdout([&] { LoadLangFile(dir.file("lang.txt").c_str(), ""); });
    EXPECT_EQ(g_lang_count, MAX_LANG_PAIRS);
    EXPECT_STREQ(Localize("key1023"), "val");
    EXPECT_STREQ(Localize("key1024"), "key1024");
    // Five surplus pairs give a single warning, and the file is still reported as loaded.
    EXPECT_EQ(out, "Warning: too many lines in localization file\nLocalization file: '" + dir.file("lang.txt") +
                       "'\n");
}

TEST_F(Messages, OverlongLineIsCutAndItsRestReadAsNextLine)
{
    // 4095 characters fit; the 4096th is dropped and the rest of the line
    // becomes the translation.
    std::string key(4095, 'k');
    WriteText(dir.file("lang.txt"), key + "Xrest\n");
    std::string out = Stdout([&] { LoadLangFile(dir.file("lang.txt").c_str(), ""); });
    EXPECT_NE(out.find("Warning: line too long in localization file\n"), std::string::npos);
    // One pair is the proof that the rest served as the translation of the cut key and did not
    // start a pair of its own.
    ASSERT_EQ(g_lang_count, 1);
    EXPECT_EQ(g_lang[0].key, key);
    EXPECT_STREQ(g_lang[0].text, "rest");
}

TEST_F(Messages, LangFileIsFoundBesideTheProgramOrWarned)
{
    WriteText(dir.file("tr.txt"), "a\nb\n");
    // The program file does not exist; its path only supplies the folder in which the translation
    // file is looked for.
    std::string program = dir.file("kztool");
    std::string out = Stdout([&] { LoadLangFile("tr.txt", program.c_str()); });
    EXPECT_EQ(out, "Localization file: '" + dir.file("tr.txt") + "'\n");
    EXPECT_EQ(g_lang_count, 1);

    // A missing file gives a warning that shows the name as it was passed. The run goes on and the
    // pairs loaded before stay in place.
    out = Stdout([&] { LoadLangFile("missing.txt", program.c_str()); });
    EXPECT_EQ(out, "Warning: can not open file: 'missing.txt'\n");
    EXPECT_EQ(g_lang_count, 1);
}
