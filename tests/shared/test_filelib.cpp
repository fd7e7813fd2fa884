/*
 * Checks the path, string, file, memory and time helpers by running them on literal inputs and
 * comparing exact results. Small wrappers turn the helpers' char-buffer interfaces into
 * std::string values, so that table-driven cases can compare them directly. Two more wrappers
 * capture standard output: one for calls that must end the run, one for calls that warn and
 * return. File tests work inside a TempDir and build the expected messages from its paths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filelib.h"
#include "messages.h"
#include "testutil.h"

using kztest::TempDir;
using kztest::WriteText;

namespace {

// For functions that edit a path in place: they get a writable copy, since the cases are string
// literals, and the return value copies the result out before the local buffer goes away.
std::string Apply(void (*f)(char*), const char* path)
{
    char buffer[_MAX_PATH];
    safe_strncpy(buffer, path, sizeof buffer);
    f(buffer);
    return buffer;
}

std::string Extract(void (*f)(const char*, char*), const char* path)
{
    char buffer[_MAX_PATH];
    // The filler makes a missing terminator or an untouched buffer visible: an empty result such
    // as the directory of "tool" passes only if f itself wrote the NUL.
    memset(buffer, '#', sizeof buffer);
    f(path, buffer);
    return buffer;
}

std::string WithExtension(const char* path, const char* ext)
{
    char buffer[_MAX_PATH];
    safe_strncpy(buffer, path, sizeof buffer);
    DefaultExtension(buffer, ext);
    return buffer;
}

// Runs f, which must end the run with Error; returns its output.
template <typename F>
std::string ErrorOutput(F f)
{
    // Must come before f runs, so that the exit arrives here as a KzExitError instead of ending
    // the test process.
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    bool exited = false;
    try {
        f();
    } catch (const KzExitError& e) {
        // Only exit code 1 counts; a normal return or another code leaves the flag false and fails
        // the expectation below, which prints the captured text.
        exited = e.code == 1;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exited) << out;
    return out;
}

// For calls that print and then return. GoogleTest allows one stdout capture at a time, so f must
// not start its own.
template <typename F>
std::string Stdout(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(FilelibPaths, StripExtension)
{
    // Only a dot after the last slash or backslash starts an extension, so "maps.d/level" stays
    // whole. Just the last one is cut: "level.2.map" gives "level.2". A leading dot counts too,
    // which empties ".hidden".
    const std::pair<const char*, const char*> cases[] = {
        {"maps/level.map", "maps/level"}, {"level.2.map", "level.2"}, {"maps.d/level", "maps.d/level"},
        {"maps.d\\level", "maps.d\\level"}, {"maps.d/", "maps.d/"},   {"level", "level"},
        {".hidden", ""},                   {"a/b.c/d.e", "a/b.c/d"},  {"", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(Apply(StripExtension, c.first), c.second) << c.first;
}

TEST(FilelibPaths, DefaultExtension)
{
    EXPECT_EQ(WithExtension("maps/level", ".map"), "maps/level.map");
    EXPECT_EQ(WithExtension("maps.d/level", ".map"), "maps.d/level.map");
    EXPECT_EQ(WithExtension("maps.d\\level", ".map"), "maps.d\\level.map");
    EXPECT_EQ(WithExtension("level.map", ".bsp"), "level.map");
    EXPECT_EQ(WithExtension("level", ".bsp"), "level.bsp");
}

TEST(FilelibPaths, ExtractFilePathAndFile)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    };
    // A separator in the last position doesn't split the path: "a/b/" gives "a/" and "b/", and "/"
    // is all file. In each case directory plus file gives back the input.
    const Case cases[] = {
        {"a/b/c.txt", "a/b/", "c.txt"},
        {"tool", "", "tool"},
        {"/usr/bin/tool", "/usr/bin/", "tool"},
        {"dir\\sub\\tool", "dir\\sub\\", "tool"},
        {"dir/sub\\tool", "dir/sub\\", "tool"},
        {"a/b/", "a/", "b/"},
        {"abc/", "", "abc/"},
        {"a/bc/", "a/", "bc/"},
        {"/", "", "/"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Extract(ExtractFilePath, c.path), c.dir) << c.path;
        EXPECT_EQ(Extract(ExtractFile, c.path), c.file) << c.path;
    }
}

TEST(FilelibPaths, FlipSlashesInPlace)
{
    char path[] = "a\\b/c\\\\d";
    // Compares pointers, not text: the function must return the very buffer it was given.
    EXPECT_EQ(FlipSlashes(path), path);
    EXPECT_STREQ(path, "a/b/c//d");
}

TEST(FilelibStrings, CaseAndSearch)
{
    char text[] = "MiXeD 09_x";
    EXPECT_STREQ(strupr(text), "MIXED 09_X");
    EXPECT_STREQ(strlwr(text), "mixed 09_x");
    const char* hay = "Texture AAATRIGGER here";
    // "Texture " is 8 characters long, so the match has to point into the original string at
    // offset 8.
    EXPECT_EQ(stristr(hay, "aaaTrigger"), hay + 8);
    EXPECT_EQ(stristr(hay, "missing"), nullptr);
    EXPECT_EQ(stristr(hay, ""), hay);
}

TEST(FilelibStrings, PrefixWithoutCase)
{
    struct Case {
        const char* s;
        const char* prefix;
        bool expect;
    };
    // Folding must apply to ASCII letters only. '[' and '{', like the bytes c9 and e9, differ by
    // just the 0x20 bit that separates upper from lower case, yet must not match.
    const Case cases[] = {
        {"SKYbox", "sky", true},   {"sky", "SKY", true},      {"sk", "sky", false},     {"", "sky", false},
        {"aaatrigger", "AAATRIGGER", true}, {"bsky", "sky", false}, {"skip", "sky", false}, {"anything", "", true},
        {"", "", true},            {"!lava", "!LAVA", true},  {"[ab", "{ab", false},    {"\xc9t", "\xe9", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasPrefixNoCase(c.s, c.prefix), c.expect) << '"' << c.s << "\" \"" << c.prefix << '"';
}

TEST(FilelibStrings, BoundedCopiesAlwaysTerminate)
{
    char buf[8];
    memset(buf, 'z', sizeof buf);
    safe_snprintf(buf, sizeof buf, "%d-%s", 12345, "abcdef");
    // Seven characters plus the NUL fill the 8 bytes, so "12345-abcdef" is cut after the first
    // letter.
    EXPECT_STREQ(buf, "12345-a");
    safe_strncpy(buf, "0123456789", sizeof buf);
    EXPECT_STREQ(buf, "0123456");
    safe_strncpy(buf, "ok", sizeof buf);
    EXPECT_STREQ(buf, "ok");
    safe_snprintf(buf, 0, "%s", "untouched");  // size 0 writes nothing
    EXPECT_STREQ(buf, "ok");
}

TEST(FilelibStrings, SafeStrncat)
{
    struct Case {
        const char* start;
        const char* add;
        size_t size;
        const char* result;
    };
    // The size is that of the whole buffer, not the room left or the number of characters to
    // append.
    const Case cases[] = {
        {"abcdef", "XYZ", 8, "abcdefX"},  // 6 of 8 held: one more fits
        {"abc", "XYZ", 8, "abcXYZ"},
        {"abcdefg", "XYZ", 8, "abcdefg"},
        {"", "0123456789", 8, "0123456"},
        {"abc", "", 8, "abc"},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, 'z', sizeof buf);
        strcpy(buf, c.start);
        safe_strncat(buf, c.add, c.size);
        EXPECT_STREQ(buf, c.result) << c.start << " + " << c.add;
        // The longest start fills bytes 0 to 7 with its NUL, so byte 8 still holds the filler
        // unless the append overran.
        EXPECT_EQ(buf[c.size], 'z') << "wrote past the size";
    }
    char buf[4] = "abc";
    EXPECT_EQ(Stdout([&] { safe_strncat(buf, "x", 0); }), "Warning: safe_strncat passed empty count\n");
    EXPECT_STREQ(buf, "abc");
}

TEST(FilelibStrings, TerminatedString)
{
    // The NUL sits at index 2, so a size of 3 is the smallest that includes it; zero and negative
    // sizes must give false.
    const char text[4] = {'a', 'b', '\0', 'c'};
    EXPECT_TRUE(TerminatedString(text, 3));
    EXPECT_TRUE(TerminatedString(text, 4));
    EXPECT_FALSE(TerminatedString(text, 2));
    EXPECT_FALSE(TerminatedString(text, 0));
    EXPECT_FALSE(TerminatedString(text, -5));
}

TEST(FilelibFiles, LoadFileAddsATerminatingNul)
{
    TempDir dir;
    WriteText(dir.file("empty"), "");
    char* buffer = nullptr;
    // The returned length leaves out the added NUL, so an empty file gives 0 but still a buffer to
    // free.
    EXPECT_EQ(LoadFile(dir.file("empty").c_str(), &buffer), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[0], '\0');
    Free(buffer);

    WriteText(dir.file("text"), std::string("ab\0cd", 5));
    // The explicit length keeps the embedded NUL in the data. Comparing 6 bytes for a length of 5
    // takes in the added terminator.
    EXPECT_EQ(LoadFile(dir.file("text").c_str(), &buffer), 5);
    EXPECT_EQ(std::string(buffer, 6), std::string("ab\0cd\0", 6));
    Free(buffer);
}

TEST(FilelibFiles, OpeningFailuresEndTheRun)
{
    TempDir dir;
    std::string missing = dir.file("missing.bsp");
    EXPECT_EQ(ErrorOutput([&] { SafeOpenRead(missing.c_str()); }),
              "Error: Error opening " + missing + ": No such file or directory\n");
    std::string nodir = dir.file("nodir/out.bsp");
    EXPECT_EQ(ErrorOutput([&] { SafeOpenWrite(nodir.c_str()); }),
              "Error: Error opening " + nodir + ": No such file or directory\n");
    // Starts null so that the last check can show that neither failed load stored a buffer.
    char* buffer = nullptr;
    EXPECT_EQ(ErrorOutput([&] { LoadFile(missing.c_str(), &buffer); }),
              "Error: Error opening " + missing + ": No such file or directory\n");
    // A folder opens for reading on this system but is no file to load.
    std::string out = ErrorOutput([&] { LoadFile(dir.path().c_str(), &buffer); });
    // Tests for a prefix only; the rest of the message is left open.
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_EQ(buffer, nullptr);
}

TEST(FilelibFiles, ShortReadsAndFailedWritesEndTheRun)
{
    TempDir dir;
    WriteText(dir.file("three"), "abc");
    FILE* f = SafeOpenRead(dir.file("three").c_str());
    char buf[8];
    SafeRead(f, buf, 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(q_filelength(f), 3);
    EXPECT_EQ(ftell(f), 2) << "q_filelength must restore the position";
    // One byte of the three is left after the first read, so asking for two comes up short.
    EXPECT_EQ(ErrorOutput([&] { SafeRead(f, buf, 2); }), "Error: File read failure\n");
    // Writing to a stream opened for reading fails.
    EXPECT_EQ(ErrorOutput([&] { SafeWrite(f, "xy", 2); }), "Error: File write failure\n");
    fclose(f);

    FILE* w = SafeOpenWrite(dir.file("out").c_str());
    SafeWrite(w, "hello", 5);
    // Closing flushes the buffered bytes, which must happen before the file is read back.
    fclose(w);
    EXPECT_EQ(kztest::ReadText(dir.file("out")), "hello");
    EXPECT_TRUE(q_exists(dir.file("out").c_str()));
    EXPECT_FALSE(q_exists(dir.file("none").c_str()));
}

TEST(FilelibMemory, BlocksAreZeroedAndEdgeCasesWarn)
{
    unsigned char* block = static_cast<unsigned char*>(AllocBlock(1000));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(block[i], 0) << i;
    FreeBlock(block);

    void* empty = nullptr;
    EXPECT_EQ(Stdout([&] { empty = Alloc(0); }), "Warning: Attempting to allocate 0 bytes\n");
    // A zero-byte request warns but still yields a real block, which has to be freed.
    EXPECT_NE(empty, nullptr);
    Free(empty);
    EXPECT_EQ(Stdout([] { Free(nullptr); }), "Warning: Freeing a null pointer\n");
    EXPECT_EQ(Stdout([] { FreeBlock(nullptr); }), "Warning: Freeing a null pointer\n");
}

TEST(FilelibTime, FloatTimeNeverGoesBackwards)
{
    double a = I_FloatTime();
    double b = I_FloatTime();
    EXPECT_GE(a, 0.0);
    // Equality is allowed, because two calls in a row may fall within one clock tick.
    EXPECT_GE(b, a);
}
