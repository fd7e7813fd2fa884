/*
 * Checks the numbered failure messages that GetAssume returns, each with a title, a description
 * and advice on how to fix it. Titles are compared for the whole range 0 to 59, descriptions and
 * advice for groups that share a text and for single entries. Most checks only read the table, so
 * their order does not matter. The last test is different: it turns on the global
 * g_assume_64bit_advice, which changes the advice of entry 1, and follows that text into the
 * output of kzassume, so it must turn the switch off again for the tests after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "assume.h"
#include "messages.h"

// The pointers are compared, not the texts, so a bad id must give entry 0 itself and not a copy.
TEST(Assume, OutOfRangeIdsGiveEntryZero)
{
    // 60 is the first id past the table. The last value is the lowest int, written as a
    // subtraction because 2147483648 does not fit an int.
    for (int id : {0, -1, 60, 1000, -2147483647 - 1}) {
        EXPECT_EQ(GetAssume(id), GetAssume(0)) << id;
    }
    EXPECT_STREQ(GetAssume(0)->title, "invalid assume message");
    EXPECT_STREQ(GetAssume(0)->text, "This is a message should never be printed.");
}

TEST(Assume, TitlesByNumber)
{
    // The position in this array is the message number, so an entry put in the middle shifts all
    // those after it. A title too many does not compile, and one too few leaves a null pointer
    // that fails the comparison below.
    const char* titles[60] = {"invalid assume message", "Memory allocation failure", "NULL Pointer",
                              "Bad Thread Workcount", "Missing '[' in texturedef (U)", "plane with no normal",
                              "brush with coplanar faces", "brush outside world", "mixed face contents",
                              "Brush type not allowed in world", "Brush type not allowed in entity",
                              "No visibile brushes", "Entity with ONLY an ORIGIN brush", "Could not find WAD file",
                              "Exceeded MAX_TRIANGLES", "Exceeded MAX_SWITCHED_LIGHTS", "Exceeded MAX_TEXFILES",
                              "LEAK in the map", "Exceeded MAX_LEAF_FACES", "Exceeded MAX_WEDGES",
                              "Exceeded MAX_WVERTS", "Exceeded MAX_SUPERFACEEDGES", "Empty Solid Entity",
                              "Leaf portal saw into leaf", "Exceeded MAX_PORTALS_ON_LEAF",
                              "Invalid client/server state", "Exceeded MAX_TEXLIGHTS", "Exceeded MAX_PATCHES",
                              "Transfer < 0", "Bad Surface Extents", "Malformed face normal", "No Lights!",
                              "Bad Light Type", "Exceeded MAX_SINGLEMAP", "Unable to create thread",
                              "Exceeded MAX_MAP_PLANES", "Exceeded MAX_MAP_TEXTURES", "Exceeded MAX_MAP_MIPTEX",
                              "Exceeded MAX_MAP_TEXINFO", "Exceeded MAX_MAP_SIDES", "Exceeded MAX_MAP_BRUSHES",
                              "Exceeded MAX_MAP_ENTITIES", "Exceeded MAX_ENGINE_ENTITIES", "Exceeded MAX_MAP_MODELS",
                              "Exceeded MAX_MAP_VERTS", "Exceeded MAX_MAP_EDGES", "Exceeded MAX_MAP_CLIPNODES",
                              "Exceeded MAX_MAP_MARKSURFACES", "Exceeded MAX_MAP_FACES",
                              "Exceeded MAX_MAP_SURFEDGES", "Exceeded MAX_MAP_NODES", "CompressVis Overflow",
                              "DecompressVis Overflow", "Exceeded MAX_MAP_LEAFS", "Execution Cancelled",
                              "Internal Error", "Exceeded MAX_MAP_LIGHTING", "Exceeded MAX_INTERNAL_MAP_PLANES",
                              "Could not locate WAD file", "Couldn't open extent file"};
    for (int i = 0; i < 60; ++i)
        EXPECT_STREQ(GetAssume(i)->title, titles[i]) << i;
    // The enumeration names the same entries.
    EXPECT_STREQ(GetAssume(assume_MAX_MAP_MIPTEX)->title, "Exceeded MAX_MAP_MIPTEX");
    // Ties the enumeration to the numbers: if a name were added on one side only, the enumerators
    // after it would pick a neighbour's title.
    EXPECT_STREQ(GetAssume(assume_TOOL_CANCEL)->title, "Execution Cancelled");
    EXPECT_STREQ(GetAssume(assume_NO_EXTENT_FILE)->title, "Couldn't open extent file");
}

TEST(Assume, SharedGroupsUseOneDescriptionAndHowTo)
{
    // The description is spelled out, but the advice is compared with that of another entry.
    // Rewording shared advice in the table therefore needs no change here, while splitting a group
    // does.
    struct Group {
        std::set<int> ids;
        const char* description;
        int howto_like;  // an entry whose how-to the group shares
    };
    const Group groups[] = {
        {{2, 3, 25, 28, 32, 34, 51, 52, 55}, "The compiler tool had an internal error", 0},
        {{14, 16, 19, 20, 21, 33, 38, 39, 45, 47, 49}, "The compiler tool hit an internal limit", 0},
        {{4, 5, 6, 7, 8, 9, 10, 17, 23, 24, 27, 29, 46}, "The map has a problem which must be fixed", 4},
    };
    // The id is printed on failure, since a shared text alone would not tell which entry differs.
    for (const Group& g : groups)
        for (int id : g.ids) {
            EXPECT_STREQ(GetAssume(id)->text, g.description) << id;
            EXPECT_STREQ(GetAssume(id)->howto, GetAssume(g.howto_like)->howto) << id;
        }
    // The support text and the problems-page text are distinct single sentences.
    EXPECT_STRNE(GetAssume(0)->howto, GetAssume(4)->howto);
}

TEST(Assume, EntriesWithTextsOfTheirOwn)
{
    struct Case {
        int id;
        const char* description;
        const char* howto;
    };
    // These entries are compared word for word, with the spelling the program prints. A corrected
    // spelling in the table has to be made here as well.
    const Case cases[] = {
        {11, "All brushes are CLIP or ORIGIN (at least one must be normal/visible)", "Self explanitory"},
        {22, "A solid entity in the map (func_wall for example) has no brushes.",
         "If using Plotwright, do a check for problems and fix any occurences of 'Empty solid'"},
        {37, "Texture memory usage on the map has exceeded the limit",
         "Merge similar textures, remove unused textures from the map"},
        {44, "The maximum number of vertices for a map has been reached",
         "The map is too complex for the game engine/compile tools to handle.  Simplify"},
        {53, "The maximum number of leaves for a map has been reached",
         "The map is too complex for the game engine/compile tools to handle.  Simplify"},
        {56, "You have run out of light data memory",
         "Use the -lightdata <#> command line option to increase your maximum light memory.  The default is 64MB."},
        {57, "The maximum number of plane definitions has been reached", "The map has grown too complex"},
        {59, "<mapname>.ext doesn't exist. This file is required by the linux version of kzrad.",
         "Make sure kzbsp has run correctly. Alternatively, run 'lumpex.exe -writeextentfile <mapname>' to create "
         "the extent file."},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(GetAssume(c.id)->text, c.description) << c.id;
        EXPECT_STREQ(GetAssume(c.id)->howto, c.howto) << c.id;
    }
}

// A percent sign would be taken as the start of a conversion if a text were ever used as a printf
// format. strchr needs a real string, so no entry may hold a null text.
TEST(Assume, NoTextHoldsAPercentSign)
{
    for (int i = 0; i < 60; ++i) {
        const assumetext_t* a = GetAssume(i);
        for (const char* t : {a->title, a->text, a->howto})
            EXPECT_EQ(strchr(t, '%'), nullptr) << i << ": " << t;
    }
}

TEST(Assume, MemoryFailureAdviceDependsOnTheTool)
{
    const std::string advice =
        "The map is too complex for the compile tools to handle. Switch to the 64-bit version if possible.";
    // With the switch off, entry 1 gives the same advice as entry 0. This is checked first, so the
    // later difference is known to come from the switch.
    EXPECT_STREQ(GetAssume(assume_NoMemory)->howto, GetAssume(0)->howto);
    g_assume_64bit_advice = true;
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(GetAssume(assume_NoMemory)->howto, advice);
    EXPECT_STREQ(GetAssume(assume_NoMemory)->title, "Memory allocation failure");
    // Only entry 1 changes.
    EXPECT_STREQ(GetAssume(0)->howto, GetAssume(2)->howto);

    // Makes the exit throw KzExitError instead of ending the process, so that the test can go on
    // and look at the output.
    KzThrowOnExit();
    ResetMessagesForTest();
    testing::internal::CaptureStdout();
    // A false condition makes kzassume print the message and leave. The check is not a fatal one,
    // so even if nothing is thrown the capture is ended and the switch is reset below.
    EXPECT_THROW(kzassume(false, assume_NoMemory), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    // Reset only after the output is collected, because the message must be printed while the
    // switch is on.
    g_assume_64bit_advice = false;
    // The whole output is compared, so the three labels, their order and the blank line at the end
    // are fixed as well as the advice.
    EXPECT_EQ(out, "Error: Memory allocation failure\n"
                   "Description: The program failled to allocate a block of memory.\n"
                   "Howto Fix: " + advice + "\n\n");
}
