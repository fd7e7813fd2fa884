// The lumpex driver: options and usage, entity text export and import, the
// extent file, baked-texture removal, and the level file left untouched by
// exports and by every failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumpex_fixture.h"

using namespace lumpextest;
using kztest::ReadBytes;
using kztest::ReadText;
using kztest::TempDir;
using kztest::WriteText;

namespace {

// A level on disk in its own folder, with the paths the driver derives from it. The members are
// initialized in the order of declaration, so the folder must stay first, then the base, then the
// two paths built from it.
struct Level {
    TempDir dir;
    std::string base = dir.file("level");
    std::string bsp = base + ".bsp";
    std::string ent = base + ".ent";
    Level() { BuildLevel(bsp); }
    // For tests that need other entity text. The triangle and the two textures stay the same.
    explicit Level(const std::string& entities) { BuildLevel(bsp, entities); }
    RunResult Run(std::vector<std::string> args) { return RunLumpex(dir, std::move(args)); }
    // The level's entity lump as the file holds it now.
    std::string Entities()
    {
        // A run happens in this process and leaves its data in the global tables. Clearing and
        // loading again makes sure the text comes from the file, and it also replaces whatever the
        // tables held.
        ClearLevel();
        LoadBSPFile(bsp.c_str());
        return EntityLump();
    }
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

// Each of these command lines must end with exit code 1 and the usage text, before any work
// starts. An option that needs a value is placed last, behind the map path, so that nothing
// follows it.
TEST(LumpexDriver, UsageTextWithoutArgumentsAndForBadOptions)
{
    Level lv;
    const std::vector<uint8_t> before = ReadBytes(lv.bsp);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;  // printed before the usage text, if any
    } cases[] = {
        {"no arguments", {}, nullptr},
        {"unknown option", {"-foo", lv.base}, "Unknown option: '-foo'"},
        // Shared options that only the compile tools accept.
        {"-threads", {"-threads", "2", lv.base}, "Unknown option: '-threads'"},
        {"-nolog", {"-nolog", lv.base}, "Unknown option: '-nolog'"},
        {"-verbose", {"-verbose", lv.base}, "Unknown option: '-verbose'"},
        {"-estimate", {"-estimate", lv.base}, "Unknown option: '-estimate'"},
        {"-dev", {"-dev", "3", lv.base}, "Unknown option: '-dev'"},
        {"-low", {"-low", lv.base}, "Unknown option: '-low'"},
        {"missing -texdata value", {lv.base, "-texdata"}, nullptr},
        {"missing -lightdata value", {lv.base, "-lightdata"}, nullptr},
        {"missing -lang value", {lv.base, "-lang"}, nullptr},
        {"missing -console value", {lv.base, "-console"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = lv.Run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(Contains(r.output, "-= lumpex Options =-")) << r.output;
        EXPECT_TRUE(Contains(r.output, "    mapfile         : The mapfile to process\n\n")) << r.output;
        // Where the message is null, the usage text alone is the expected answer.
        if (c.message) {
            EXPECT_TRUE(Contains(r.output, c.message)) << r.output;
        }
        EXPECT_FALSE(Contains(r.output, "-----  BEGIN")) << "the run must stop before it starts";
    }
    // One comparison after the loop is enough, since a change made by any of the runs would still
    // show here.
    EXPECT_EQ(ReadBytes(lv.bsp), before);
}

TEST(LumpexDriver, UsageListsTheOptionsInOrder)
{
    Level lv;
    const std::string out = lv.Run({}).output;
    const char* lines[] = {
        "\n-= lumpex Options =-\n\n",
        "    -console #      : Set to 0 to turn off the pop-up console (default is 1)\n",
        "    -lang file      : localization file\n",
        "    -export         : Export entity data\n",
        "    -import         : Import entity data\n\n",
        "    -parse          : Parse and format entity data\n\n",
        "    -textureexport  : Export texture data\n",
        "    -textureimport  : Import texture data\n",
        "    -textureparse   : Parse and format texture data\n\n",
        "    -writeextentfile : Create extent file for the map\n",
        "    -deleteembeddedlightmaps : Delete textures created by kzrad\n",
        "    -texdata #      : Alter maximum texture memory limit (in kb)\n",
        "    -lightdata #    : Alter maximum lighting memory limit (in kb)\n",
        "    -chart          : Display bsp statitics\n",
        "    -noinfo         : Do not show tool configuration information\n\n",
        "    mapfile         : The mapfile to process\n\n",
    };
    // The search for each line starts where the previous one ended, so a line that is printed too
    // early counts as missing.
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = out.find(line, at);
        // This has to stop the test at once: adding a length to npos would wrap around and give
        // the next search a false start.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found + strlen(line);
    }
    // The last line must also end the output, so nothing may be printed after the usage text.
    EXPECT_EQ(at, out.size());
}

TEST(LumpexDriver, MissingLevelFileIsNamed)
{
    TempDir dir;
    // The path is given without an extension, and the message shows the name with .bsp added.
    RunResult r = RunLumpex(dir, {"-export", dir.file("nothere")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.output, "bspfile '" + dir.file("nothere") + ".bsp' does not exist\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "-= lumpex Options =-"));
    // The export must not leave an entity file behind when there is no level to read.
    EXPECT_FALSE(kztest::FileExists(dir.file("nothere.ent")));

    // Without a map path the message names the initial map name.
    r = RunLumpex(dir, {"-export"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.output, "bspfile 'Uninitialized variable ::g_Mapname.bsp' does not exist")) << r.output;
}

TEST(LumpexDriver, StartLinesAndSettingsTable)
{
    Level lv;
    // Mixed case checks that option names are matched without regard to case. The map path stands
    // between options, so its place in the line must not matter either.
    RunResult r = lv.Run({"-EXPORT", "-Parse", "-textureexport", "-textureparse", "-writeextentfile", lv.bsp,
                          "-console", "0"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "-----  BEGIN  lumpex -----\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Warning: The option '-console #' is only valid for Windows.")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Arguments: " + lv.dir.file("lumpex").substr(0, 0))) << r.output;
    EXPECT_TRUE(Contains(r.output, "-= Current lumpex Settings =-")) << r.output;
    // The middle column is the value in force and the last one the default. The last row shows an
    // option that was not given, where both read off.
    const char* rows[] = {
        "Mode                            [              Export ] [                 N/A ]\n",
        "Parse                           [                  on ] [                 off ]\n",
        "texture mode                    [              Export ] [                 N/A ]\n",
        "texture parse                   [                  on ] [                 off ]\n",
        "write extent file               [                  on ] [                 off ]\n",
        "delete rad textures             [                 off ] [                 off ]\n\n\n",
    };
    size_t at = 0;
    for (const char* row : rows) {
        const size_t found = r.output.find(row, at);
        ASSERT_NE(found, std::string::npos) << row << r.output;
        // The next search begins at this row rather than behind it. That still proves the order,
        // because no two rows are alike.
        at = found;
    }
    // The map path given with its extension names the same files.
    EXPECT_TRUE(kztest::FileExists(lv.ent));
    // The .ext, .wad and .tex files are named from the path without its .bsp, as is the .ent file.
    // The .tex list comes from -textureparse.
    EXPECT_TRUE(kztest::FileExists(lv.base + ".ext"));
    EXPECT_TRUE(kztest::FileExists(lv.base + ".wad"));
    EXPECT_TRUE(kztest::FileExists(lv.base + ".tex"));

    // This run imports the entity file that the first one exported, so the order of the two runs
    // matters.
    r = lv.Run({"-noinfo", "-import", "-deleteembeddedlightmaps", lv.base});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(Contains(r.output, "Settings =-")) << r.output;
    EXPECT_FALSE(Contains(r.output, "Mode ")) << r.output;
}

TEST(LumpexDriver, ExportWritesTheLumpAndLeavesTheLevel)
{
    Level lv;
    const std::vector<uint8_t> before = ReadBytes(lv.bsp);
    const ino_t inode = Inode(lv.bsp);
    // An older file is in the way, so the comparison below also shows that the export replaces it
    // rather than adding to it.
    WriteText(lv.ent, "old");
    RunResult r = lv.Run({"-export", lv.base});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "\nWriting " + lv.ent + ".\n")) << r.output;
    EXPECT_FALSE(Contains(r.output, "Updating")) << r.output;
    const std::vector<uint8_t> ent = ReadBytes(lv.ent);
    // A plain export copies the lump as it is, with the closing NUL that SetEntities appended.
    const std::string expect = std::string(kWorld) + '\0';
    EXPECT_EQ(std::string(ent.begin(), ent.end()), expect);
    EXPECT_EQ(ReadBytes(lv.bsp), before);
    // Equal bytes could also come from writing the same level again; the unchanged inode rules
    // that out.
    EXPECT_EQ(Inode(lv.bsp), inode);
}

TEST(LumpexDriver, ExportAndImportWithoutEditsGiveTheSameLevel)
{
    // Both ways must come back to the same bytes. The plain one carries the NUL through the file,
    // while the parsed one drops it on export and adds it again on import.
    for (bool parse : {false, true}) {
        SCOPED_TRACE(parse ? "parse" : "plain");
        // A new level for each pass, so the second can't profit from files left by the first.
        Level lv;
        const std::vector<uint8_t> before = ReadBytes(lv.bsp);
        std::vector<std::string> exp = {"-export", lv.base}, imp = {"-import", lv.base};
        // Both runs need the option: the parsed export is indented with CRLF line ends, and only a
        // parsed import turns that back into the stored form.
        if (parse) {
            exp.push_back("-parse");
            imp.push_back("-parse");
        }
        ASSERT_EQ(lv.Run(exp).code, 0);
        RunResult r = lv.Run(imp);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "\nReading " + lv.ent + ".\n"));
        EXPECT_TRUE(Contains(r.output, "\nUpdating " + lv.bsp + ".\n"));
        // The compile tools write the compact form, which the import with
        // -parse gives back.
        EXPECT_EQ(ReadBytes(lv.bsp), before);
    }
}

TEST(LumpexDriver, ParsedExportAndImportGiveTheCompactForm)
{
    // The input has uneven spacing and a line feed inside a value. Spacing between tokens is
    // normalized, but the bytes inside a string must survive both runs.
    Level lv("{ \"classname\"   \"worldspawn\" \"message\" \"two\nlines\" }\n\n{\"classname\" \"info_null\"}");
    ASSERT_EQ(lv.Run({"-export", "-parse", lv.base}).code, 0);
    const std::vector<uint8_t> ent = ReadBytes(lv.ent);
    // The line feed inside "two\nlines" stays a single byte, while the line ends added by the
    // layout are CRLF. The file has no closing NUL.
    EXPECT_EQ(std::string(ent.begin(), ent.end()),
              "{\r\n  \"classname\" \"worldspawn\"\r\n  \"message\" \"two\nlines\"\r\n}\r\n"
              "{\r\n  \"classname\" \"info_null\"\r\n}\r\n");
    // The export left the level's own text alone.
    EXPECT_EQ(lv.Entities(),
              std::string("{ \"classname\"   \"worldspawn\" \"message\" \"two\nlines\" }\n\n{\"classname\" \"info_null\"}") +
                  '\0');

    ASSERT_EQ(lv.Run({"-import", "-parse", lv.base}).code, 0);
    EXPECT_EQ(lv.Entities(), std::string("{\n\"classname\" \"worldspawn\"\n\"message\" \"two\nlines\"\n}\n"
                                         "{\n\"classname\" \"info_null\"\n}\n") +
                                 '\0');
}

TEST(LumpexDriver, EditedEntityTextImportsAndReadsBack)
{
    Level lv;
    ASSERT_EQ(lv.Run({"-export", lv.base}).code, 0);
    std::string text = ReadText(lv.ent);
    ASSERT_FALSE(text.empty());
    // Left in place, it would stand between the old text and the entity appended below.
    text.pop_back();  // the NUL
    const size_t at = text.find("\"200\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, "\"350\"");
    text += "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 0\"\n}\n";
    WriteText(lv.ent, text);
    ASSERT_EQ(lv.Run({"-import", lv.base}).code, 0);
    // The edited file has no closing NUL, so the import adds one. The rest is stored exactly as
    // typed.
    EXPECT_EQ(lv.Entities(), text + '\0');

    // A file that already ends with a NUL is stored as it is, even with
    // -parse.
    const std::string raw = std::string("{  \"a\"\t\"b\" }") + '\0';
    kztest::WriteBytes(lv.ent, std::vector<uint8_t>(raw.begin(), raw.end()));
    // The closing NUL marks text that is already in its stored form, so -parse leaves the tab and
    // the double spaces alone.
    ASSERT_EQ(lv.Run({"-import", "-parse", lv.base}).code, 0);
    EXPECT_EQ(lv.Entities(), raw);
}

TEST(LumpexDriver, LaterModeOptionWins)
{
    Level lv;
    // Written without a NUL on purpose. An export would write the level's own text over this file,
    // which the last check would notice.
    WriteText(lv.ent, "{\n\"classname\" \"worldspawn\"\n}\n");
    RunResult r = lv.Run({"-export", "-import", lv.base});
    ASSERT_EQ(r.code, 0) << r.output;
    // The level now holds the text of the file, so the import ran although -export came first.
    EXPECT_EQ(lv.Entities(), std::string("{\n\"classname\" \"worldspawn\"\n}\n") + '\0');
    EXPECT_EQ(ReadText(lv.ent), "{\n\"classname\" \"worldspawn\"\n}\n");  // not overwritten by an export
}

TEST(LumpexDriver, FailedImportsLeaveTheLevelAsItWas)
{
    Level lv;
    const std::vector<uint8_t> before = ReadBytes(lv.bsp);
    const ino_t inode = Inode(lv.bsp);
    struct Case {
        const char* name;
        std::string ent;  // empty: no file
        // Tells a missing file from an empty one, as both cases have an empty text.
        bool exists;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"missing file", "", false, {"-import"}, "Error opening " + lv.ent},
        {"empty file", "", true, {"-import"},
         "\nAssume 'g_entdatasize != 0' failed\n at lumpex/lumpex:753\n No entity data.\n\n"},
        {"too large", std::string(2097152, 'x'), true, {"-import"},
         "\nAssume 'g_entdatasize < sizeof(g_dentdata)' failed\n at lumpex/lumpex:754\n Entity data size exceedes "
         "dentdata limit.\n\n"},
        {"10 MB value", "{\"a\" \"" + std::string(10 << 20, 'v') + "\"}", true, {"-import"},
         "Entity data size exceedes dentdata limit."},
        {"brace missing, parsed", "{\"a\" \"b\"\n{\"c\" \"d\"}", true, {"-import", "-parse"},
         "expected token } on line 1."},
        {"unterminated string, parsed", "{\"a\" \"b}", true, {"-import", "-parse"}, "expected token \" on line 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous case, so that "missing file" really finds none. The
        // result is ignored because there may be nothing to remove.
        unlink(lv.ent.c_str());
        if (c.exists)
            WriteText(lv.ent, c.ent);
        std::vector<std::string> args = c.args;
        args.push_back(lv.base);
        RunResult r = lv.Run(args);
        EXPECT_EQ(r.code, 1);
        // The output is cut in the failure message because some cases use texts of several
        // megabytes.
        EXPECT_TRUE(Contains(r.output, "Error: ")) << r.output.substr(0, 2000);
        EXPECT_TRUE(Contains(r.output, c.message)) << r.output.substr(0, 2000);
        // The level is compared with its state before the first case and never restored, so the
        // cases share one level and each must leave it alone.
        EXPECT_EQ(ReadBytes(lv.bsp), before);
        EXPECT_EQ(Inode(lv.bsp), inode);
        // No half-written copy may stay beside the level either.
        EXPECT_FALSE(kztest::FileExists(lv.bsp + ".tmp"));
        EXPECT_FALSE(kztest::FileExists(lv.base + ".err")) << "lumpex writes no error file";
    }
}

TEST(LumpexDriver, EntityTextWithANulImportsUpToTheParserAndWhole)
{
    Level lv;
    // The file ends in 'k' and not in a NUL, so it takes the path that appends one. The NUL in the
    // middle is added as a character, because a plain literal would end there when turned into a
    // string.
    const std::string text = std::string("{\"a\" \"b\"}") + '\0' + "junk";
    kztest::WriteBytes(lv.ent, std::vector<uint8_t>(text.begin(), text.end()));
    // Without -parse the bytes are stored as read, a NUL appended.
    ASSERT_EQ(lv.Run({"-import", lv.base}).code, 0);
    EXPECT_EQ(lv.Entities(), text + '\0');
    // With -parse the text ends at the NUL.
    ASSERT_EQ(lv.Run({"-import", "-parse", lv.base}).code, 0);
    EXPECT_EQ(lv.Entities(), std::string("{\n\"a\" \"b\"\n}\n") + '\0');
}

TEST(LumpexDriver, HostileLevelFileIsRefusedUnchanged)
{
    Level lv;
    std::vector<uint8_t> bytes = ReadBytes(lv.bsp);
    // In this format the header takes 124 bytes. The first 200 bytes therefore keep it whole but
    // cut into the data behind it, while 10 bytes end inside it.
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"truncated", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 200)},
        {"header only", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10)},
        {"wrong version", [&] {
             std::vector<uint8_t> b = bytes;
             // The version number starts at byte 0. Everything else stays valid, so only the
             // version can cause the refusal.
             b[0] = 29;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kztest::WriteBytes(lv.bsp, c.file);
        // The entity text is valid, so the failure can only come from the level file.
        WriteText(lv.ent, "{\"a\" \"b\"}");
        // Either option alone would lead to a rewritten level, so the file must be refused before
        // any update.
        RunResult r = lv.Run({"-import", "-deleteembeddedlightmaps", lv.base});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(Contains(r.output, "Error: ")) << r.output;
        // The comparison is with the damaged bytes just written, not with the level as it was
        // built.
        EXPECT_EQ(ReadBytes(lv.bsp), c.file);
    }
}

TEST(LumpexDriver, ExtentFileAloneDoesNotRewriteTheLevel)
{
    Level lv;
    // The inode is compared instead of the bytes, because a rewrite with the same content would
    // leave the bytes equal.
    const ino_t inode = Inode(lv.bsp);
    RunResult r = lv.Run({"-writeextentfile", lv.base});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "\nWriting " + lv.base + ".ext.\n")) << r.output;
    EXPECT_EQ(ReadText(lv.base + ".ext").substr(0, 2), "1\n");
    EXPECT_EQ(Inode(lv.bsp), inode);
    EXPECT_FALSE(Contains(r.output, "Updating"));
}

TEST(LumpexDriver, RemovingBakedTexturesAlwaysRewritesTheLevel)
{
    Level lv;
    const std::vector<uint8_t> before = ReadBytes(lv.bsp);
    const ino_t inode = Inode(lv.bsp);
    RunResult r = lv.Run({"-deleteembeddedlightmaps", lv.base});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "\nUpdating " + lv.bsp + ".\n")) << r.output;
    // The new inode shows that the level was written as a new file, even though its bytes match
    // the old ones.
    EXPECT_NE(Inode(lv.bsp), inode);
    EXPECT_EQ(ReadBytes(lv.bsp), before);  // nothing was baked
}

TEST(LumpexDriver, ChartPrintsTheStatistics)
{
    Level lv;
    // No export or import is asked for, so the chart must be enough for a successful run.
    RunResult r = lv.Run({"-chart", "-noinfo", lv.base});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "models")) << r.output;
    // The extents are tested against the triangle face from BuildLevel, which is why that level
    // has a face at all.
    EXPECT_FALSE(Contains(r.output, "CalcFaceExtents_test failed")) << r.output;
}

TEST(LumpexDriver, TextureExportAndImportGiveTheSameLevel)
{
    // The level has one texture with pixels and one that is only a header, so both kinds must
    // survive the round trip in both modes.
    for (bool parse : {false, true}) {
        SCOPED_TRACE(parse ? "list" : "plain");
        Level lv;
        const std::vector<uint8_t> before = ReadBytes(lv.bsp);
        std::vector<std::string> exp = {"-textureexport", lv.base}, imp = {"-textureimport", lv.base};
        // With the option the runs use a .tex list beside the .wad, so both must be given it.
        if (parse) {
            exp.push_back("-textureparse");
            imp.push_back("-textureparse");
        }
        const ino_t inode = Inode(lv.bsp);
        RunResult r = lv.Run(exp);
        ASSERT_EQ(r.code, 0) << r.output;
        // Checked between the two runs, since the import is allowed to write the level again.
        EXPECT_EQ(Inode(lv.bsp), inode);
        EXPECT_TRUE(Contains(r.output, "\nWriting " + lv.base + ".wad.\n")) << r.output;
        r = lv.Run(imp);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(Contains(r.output, "\nReading " + lv.base + ".wad.\n")) << r.output;
        // Equal bytes mean that the order, the offsets and the pixel data of the textures all came
        // back as they were.
        EXPECT_EQ(ReadBytes(lv.bsp), before);
    }
}

TEST(LumpexDriver, FailedTextureImportLeavesTheLevelAsItWas)
{
    Level lv;
    // A good export comes first, so a valid .wad is in place and only the list edited below can be
    // at fault.
    ASSERT_EQ(lv.Run({"-textureexport", "-textureparse", lv.base}).code, 0);
    const std::vector<uint8_t> before = ReadBytes(lv.bsp);
    // The number in brackets is the length of the name that follows: 4 for WALL and 16 for the
    // second. Sixteen letters would fill the name field and leave no room for a NUL, so the import
    // stops there.
    WriteText(lv.base + ".tex", "2\r\n[4]WALL 16 16\r\n[16]ABCDEFGHIJKLMNOP 8 8\r\n");
    // The entity import succeeds first; the level still stays as it was.
    WriteText(lv.ent, "{\"a\" \"b\"}");
    RunResult r = lv.Run({"-textureimport", "-textureparse", "-import", lv.base});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.output, "Error: Texture name is too long")) << r.output;
    EXPECT_EQ(ReadBytes(lv.bsp), before);

    // The second run works without the list, so the missing .wad is the only reason for it to
    // fail.
    unlink((lv.base + ".wad").c_str());
    r = lv.Run({"-textureimport", lv.base});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.output, "Error: Error opening " + lv.base + ".wad")) << r.output;
    EXPECT_EQ(ReadBytes(lv.bsp), before);
}

TEST(LumpexDriver, SettingsFileBesideTheProgramAddsArguments)
{
    Level lv;
    // The merged arguments are logged and applied: -noinfo and -export come
    // from the settings file of the folder the program was started from.
    WriteText(lv.dir.file("settings.txt"), "#ifdef <lumpex>\n#define -noinfo -export\n#endif\n");
    // Only the map path is given here, so every option that takes effect comes from the settings
    // file.
    RunResult r = lv.Run({lv.base});
    ASSERT_EQ(r.code, 0) << r.output;
    // The added arguments follow those of the command line, and the log puts a space after each
    // one, the last included.
    EXPECT_TRUE(Contains(r.output, "Arguments: " + lv.base + " -noinfo -export \n")) << r.output;
    EXPECT_FALSE(Contains(r.output, "Settings =-")) << r.output;
    // The log line alone would only prove that the arguments were merged; the entity file proves
    // that -export was carried out.
    EXPECT_TRUE(kztest::FileExists(lv.ent));
}
