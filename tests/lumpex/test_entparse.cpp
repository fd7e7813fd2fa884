// The entity text reformatting parser: the scanner, the two layouts, and
// its error messages with their line numbers.
#include <gtest/gtest.h>

#include <string>

#include "lumpex_fixture.h"

using namespace lumpextest;

namespace {

// Each string has its length beside it because the terminator may be a single NUL byte, which
// strlen would count as 0.
struct Layout {
    const char* indent;
    int indentLength;
    const char* ending;
    int endingLength;
    const char* terminator;
    int terminatorLength;
};
// For reading in an editor: indented pairs, CRLF line ends and no closing NUL. One entity with the
// pair "a" "b" takes 17 bytes.
const Layout kExport = {"  ", 2, "\r\n", 2, "", 0};
// The form stored in a level: no indent, bare line feeds and one closing NUL. The same entity
// takes 12 bytes, plus the NUL for the whole text.
const Layout kImport = {"", 0, "\n", 1, "\0", 1};

void Reformat(const Layout& l)
{
    ParseEntityData(l.indent, l.indentLength, l.ending, l.endingLength, l.terminator, l.terminatorLength);
}

}  // namespace

TEST(EntityScanner, FindsConsumesAndStops)
{
    ClearLevel();
    // Byte positions used below: the line feed is at 2, 'x' at 4, the first quote at 5, 'y' at 6,
    // a second line feed at 7 and the last quote at 8, for a size of 9.
    SetEntities("  \n x\"y\n\"", false);
    int pos = 0, line = 0, start = -1;
    // White space is passed over, the stray 'x' stops the scan on it.
    EXPECT_FALSE(ScanForToken('"', pos, line, false, false, start));
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(line, 1);
    // A failed scan leaves the start untouched; only a match sets it.
    EXPECT_EQ(start, -1);
    // With skip, other bytes are passed over; the quote is consumed.
    EXPECT_TRUE(ScanForToken('"', pos, line, false, true, start));
    EXPECT_EQ(start, 5);
    EXPECT_EQ(pos, 6);
    // With any, white space is not passed over and counts as a byte.
    int p2 = 6, l2 = 0, s2 = 0;
    EXPECT_FALSE(ScanForToken('"', p2, l2, true, false, s2));
    EXPECT_EQ(p2, 6);  // stays on 'y'
    EXPECT_TRUE(ScanForToken('"', p2, l2, true, true, s2));
    EXPECT_EQ(s2, 8);
    EXPECT_EQ(l2, 1);  // the line feed inside counted
    // The end of the lump and a NUL byte both end the scan at the lump size.
    EXPECT_FALSE(ScanForToken('"', p2, l2, false, true, s2));
    EXPECT_EQ(p2, g_entdatasize);
    SetEntities("  {", true);
    // The size is 4 with the appended NUL. The brace at 2 lies behind the new NUL at 1, so the
    // scan must not reach it even with skip on.
    g_dentdata[1] = '\0';
    int p3 = 0, l3 = 0, s3 = 0;
    EXPECT_FALSE(ScanForToken('{', p3, l3, false, true, s3));
    EXPECT_EQ(p3, g_entdatasize);
}

TEST(EntityReformat, Layouts)
{
    struct Case {
        const char* name;
        std::string in;
        // Whether the input gets a closing NUL. The parser accepts the text either way, and the
        // output depends on the layout's terminator alone.
        bool nul;
        const Layout* layout;
        std::string out;
    } cases[] = {
        {"one pair for editing", "{\"a\" \"b\"}", true, &kExport, "{\r\n  \"a\" \"b\"\r\n}\r\n"},
        {"one pair compact", "{\"a\" \"b\"}", false, &kImport, std::string("{\n\"a\" \"b\"\n}\n") + '\0'},
        {"pairs keep their order, duplicates too",
         "\t{ \"z\" \"1\"\n \"a\"\"2\" \"z\"   \"3\" }  {\"k\" \"\"}\r\n", true, &kImport,
         std::string("{\n\"z\" \"1\"\n\"a\" \"2\"\n\"z\" \"3\"\n}\n{\n\"k\" \"\"\n}\n") + '\0'},
        {"braces and line feeds inside strings", "{\"message\" \"a } { b\nc\"}", false, &kExport,
         "{\r\n  \"message\" \"a } { b\nc\"\r\n}\r\n"},
        {"no escapes: a backslash ends nothing", "{\"path\" \"c:\\\\dir\\\\\"}", false, &kImport,
         std::string("{\n\"path\" \"c:\\\\dir\\\\\"\n}\n") + '\0'},
        {"text after a NUL is not read", std::string("{\"a\" \"b\"}") + '\0' + "{{{", false, &kImport,
         std::string("{\n\"a\" \"b\"\n}\n") + '\0'},
        {"white space only", " \n\t ", true, &kImport, std::string(1, '\0')},
        {"empty", "", false, &kImport, std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLevel();
        SetEntities(c.in, c.nul);
        std::string log = Capture([&] { Reformat(*c.layout); });
        EXPECT_EQ(EntityLump(), c.out);
        // Position 0 means that nothing may be logged before this line.
        EXPECT_EQ(log.find("\nParsing entity data.\n"), 0u) << log;
        // The count in front of this text differs between the cases, so it is left out here and
        // checked in CountsEntities.
        EXPECT_NE(log.find(" entities parsed.\nFormating entity data.\n\n"), std::string::npos) << log;
    }
}

TEST(EntityReformat, CountsEntities)
{
    ClearLevel();
    // The three entities touch each other, so no white space is needed between a closing and an
    // opening brace.
    SetEntities("{\"a\" \"b\"}{\"c\" \"d\"}{\"e\" \"f\"}");
    const std::string log = Capture([] { Reformat(kImport); });
    EXPECT_NE(log.find("3 entities parsed.\n"), std::string::npos) << log;
}

TEST(EntityReformat, ErrorsNameTheTokenAndLine)
{
    struct Case {
        const char* name;
        std::string in;
        std::string message;
    } cases[] = {
        {"empty entity", "{}", "expected token \" on line 0."},
        {"stray character after the last entity", "{\"a\" \"b\"}\n\nx", "expected token { on line 2."},
        {"line feed in a key counts", "{\"a\nb\" \"c\"}\n x", "expected token { on line 2."},
        {"closing brace missing at the end", "{\"a\" \"b\"\n", "expected token } on line 1."},
        {"next entity before the brace", "{\"a\" \"b\" {\"c\" \"d\"}", "expected token } on line 0."},
        {"key without value", "{\"a\"}", "expected token \" on line 0."},
        {"unterminated string", "{\"a\" \"b", "expected token \" on line 0."},
        {"bare word as key", "{ a \"b\" }", "expected token \" on line 0."},
        {"stray text first", "x{\"a\" \"b\"}", "expected token { on line 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLevel();
        SetEntities(c.in);
        const std::string before = EntityLump();
        const std::string out = ExpectExit([] { Reformat(kImport); });
        EXPECT_NE(out.find("Error: " + c.message + "\n"), std::string::npos) << out;
        // The parse must fail before the formatting step begins, which is why the lump below can
        // be compared whole.
        EXPECT_EQ(out.find("Formating"), std::string::npos);
        EXPECT_EQ(EntityLump(), before) << "a failed parse must not touch the lump";
    }
}

TEST(EntityReformat, LengthLimits)
{
    // Nothing at all to write.
    ClearLevel();
    // White space holds no entities and the export layout has no terminator, so the new length is
    // 0. With the import layout the same text passes, because its NUL makes the length 1.
    SetEntities("   ");
    std::string out = ExpectExit([] { Reformat(kExport); });
    EXPECT_NE(out.find("Error: \nAssume 'iNewLength != 0' failed\n at lumpex/lumpex:266\n No entity data.\n\n"),
              std::string::npos)
        << out;

    // A text that grows past the lump's size when indented.
    ClearLevel();
    std::string big;
    // Each entity is 9 bytes, so the loop stops at 166667 entities and 1500003 bytes. The export
    // layout would need 17 bytes for each, 2833339 in all, while the compact one needs 12.
    while (big.size() < 1500000)
        big += "{\"a\" \"b\"}";
    SetEntities(big);
    out = ExpectExit([] { Reformat(kExport); });
    EXPECT_NE(out.find("Error: \nAssume 'iNewLength < sizeof(g_dentdata)' failed\n at lumpex/lumpex:267\n Entity "
                       "data size exceedes dentdata limit.\n\n"),
              std::string::npos)
        << out.substr(0, 500);
    // The size is still that of the input plus its NUL, so the failed export changed nothing and
    // the same lump can be parsed again below.
    EXPECT_EQ(g_entdatasize, static_cast<int>(big.size()) + 1);

    // The same text compacts fine.
    Capture([] { Reformat(kImport); });
    // Twelve bytes per entity and one closing NUL: 166667 * 12 + 1 = 2000005.
    EXPECT_EQ(g_entdatasize, static_cast<int>(big.size() / 9 * 12 + 1));
}
