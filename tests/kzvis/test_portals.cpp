/*
 * Gives portal texts and files to the loader and checks either the tables it fills or the message
 * that ends the run. Nearly every test first sets up a level with SetLevel, because the leaf
 * counts in the text must add up to the level's visible leaves. Load then captures the output and
 * turns an exit into a flag. The results live in globals such as g_portals and g_leafs, so a test
 * must read them before its next load and before FreePortals. Refusals are mostly tables of a text
 * and a piece of the message expected for it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.h"
#include "vis.h"
#include "vistest.h"

using namespace vistest;

namespace {

// Reads text as the portal file; returns what was printed. ok tells
// whether the run went on.
std::string Load(const std::string& text, bool& ok)
{
    // Makes the loader's exit arrive as a KzExitError, so that a refused text doesn't end the test
    // process.
    KzThrowOnExit();
    // The loader takes a writable buffer, so it gets a copy. The length is passed along with it,
    // which lets a text with NUL bytes inside reach the loader whole.
    std::string copy = text;
    testing::internal::CaptureStdout();
    ok = true;
    try {
        LoadPortalText(copy.data(), (int)copy.size());
    } catch (const KzExitError& e) {
        EXPECT_EQ(e.code, 1);
        ok = false;
    }
    // Reached on success and on refusal alike, so the capture is closed before the next one
    // starts.
    return testing::internal::GetCapturedStdout();
}

std::string Points(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        // A convex polygon on the plane x = 64.
        double a = 6.283185307179586 * i / n;
        // The circle has radius 30 around (32, 32), so y and z stay between 2 and 62. Even 128
        // points lie about 1.47 apart, far more than the six decimals of to_string can blur.
        s += "(64 " + std::to_string(32 + 30 * std::cos(a)) + " " + std::to_string(32 + 30 * std::sin(a)) + ") ";
    }
    return s;
}

// The order of the points matters: the first three set which way the loaded plane faces, and a
// test below expects its dist to be 64, not -64.
const std::string kSquare = "(64 0 0) (64 64 0) (64 64 64) (64 0 64)";

}  // namespace

TEST(PortalFile, ReadsLeavesAndTwoPortalsPerLine)
{
    // The text below declares 2 portal leaves and 1 portal. The leaves cover 1 and 2 visible
    // leaves, which makes the 3 that the level must have.
    SetLevel(3);
    bool ok;
    // Parentheses and any mix of blanks, tabs and line ends read the same.
    std::string out = Load("2\r\n1\n1\t2\n4 0 1 (64 0 0)(64 64 0)\t(64 64 64) (64\n0 64)\n", ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("   2 portalleafs\n"), std::string::npos);
    EXPECT_NE(out.find("   1 numportals\n"), std::string::npos);
    EXPECT_EQ(g_portalleafs, 2u);
    EXPECT_EQ(g_numportals, 1);
    // Two leaves need 2 bits, but a bit row is expected to take 8 bytes.
    EXPECT_EQ(g_bitbytes, 8);
    // Portal leaf 0 covers one visible leaf, so the leaves of portal leaf 1 start at index 1.
    EXPECT_EQ(g_leafstarts[1], 1);
    EXPECT_EQ(g_leafcount_all, 3);

    // The plane from the first three points faces leaf 0 (-x); portal 0
    // leads into leaf 1 with the plane reversed, portal 1 back into leaf 0
    // with the points reversed.
    const portal_t& p0 = g_portals[0];
    const portal_t& p1 = g_portals[1];
    EXPECT_EQ(p0.leaf, 1u);
    EXPECT_EQ(p1.leaf, 0u);
    EXPECT_FLOAT_EQ(p0.plane.normal[0], 1);
    EXPECT_FLOAT_EQ(p0.plane.dist, 64);
    EXPECT_FLOAT_EQ(p1.plane.normal[0], -1);
    EXPECT_FLOAT_EQ(p1.plane.dist, -64);
    ASSERT_EQ(p1.winding->numpoints, 4);
    EXPECT_FLOAT_EQ(p1.winding->points[0][2], 64);  // was point 3 (64 0 64)
    EXPECT_FLOAT_EQ(p1.winding->points[0][1], 0);
    ASSERT_EQ(g_leafs[0].portals.size(), 1u);
    // A portal is listed under the leaf it leads out of: portal 0 enters leaf 1 and stands in the
    // list of leaf 0.
    EXPECT_EQ(g_leafs[0].portals[0], &g_portals[0]);
    EXPECT_EQ(g_leafs[1].portals[0], &g_portals[1]);
    FreePortals();
}

TEST(PortalFile, CoordinatesReadAsStrtodReadsThem)
{
    // Plain decimals take a shorter path than other notations; every one
    // must give the float of strtod's double, to the bit.
    const char* numbers[] = {"12616.000000", "-0.000000", "0.1", "-2.675", ".5", "5.", "+3.25", "1e3", "0x10",
                             "-1.5E-3", "9007199254740993", "9007199254740992.5", "1234567890123456789",
                             "12345678901234567890", "0.1234567890123456789012", "0.12345678901234567890123",
                             "2.5e38", "0.000000000000000000000000000000000000000000001", "7z"};
    for (const char* n : numbers) {
        SetLevel(2);
        bool ok;
        // The number goes into the fourth point. The plane comes from the first three, so even a
        // value like 2.5e38 doesn't disturb it.
        std::string out = Load(std::string("2 1 1 1 4 0 1 (64 0 0) (64 64 0) (64 64 64) (64 ") + n + " 64)", ok);
        ASSERT_TRUE(ok) << n << ": " << out;
        // Goes through double and then float on purpose. Reading straight to float rounds once
        // instead of twice and can differ in the last bit. For "7z" strtod stops at the z and
        // gives 7, and the loader must accept that too.
        const float expected = (float)strtod(n, nullptr);
        const float got = g_portals[0].winding->points[3][1];
        // Comparing bytes also checks the sign of "-0.000000", which == would let pass.
        EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0) << n << ": " << got << " against " << expected;
    }
    FreePortals();
}

TEST(PortalFile, LongNumbersReadWhole)
{
    // Every number is converted from its whole token, however long: leading
    // zeros past any buffer size change nothing.
    const std::string z(70, '0');
    struct Case {
        const char* name;
        std::string text;
    };
    // Each row pads a different field, and the padded number keeps its value. All rows therefore
    // describe the same single portal and share the checks below.
    const Case cases[] = {
        {"leaf count", z + "2 1 1 1 4 0 1 " + kSquare},
        {"portal count", "2 " + z + "1 1 1 4 0 1 " + kSquare},
        {"visible leaves of a portal leaf", "2 1 " + z + "1 1 4 0 1 " + kSquare},
        {"point count and leaves", "2 1 1 1 " + z + "4 " + z + " " + z + "1 " + kSquare},
        {"coordinate", "2 1 1 1 4 0 1 (64 0 0) (64 64 0) (64 64 64) (" + z + "64 0 64)"},
        {"coordinate with a long fraction", "2 1 1 1 4 0 1 (64 0 0) (64 64 0) (64 64 64) (64.0" + z + " 0 64)"},
    };
    for (const Case& c : cases) {
        SetLevel(2);
        bool ok;
        std::string out = Load(c.text, ok);
        ASSERT_TRUE(ok) << c.name << ": " << out;
        EXPECT_NE(out.find("   2 portalleafs\n   1 numportals\n"), std::string::npos) << c.name << ": " << out;
        ASSERT_EQ(g_numportals, 1) << c.name;
        EXPECT_EQ(g_leafcounts[0], 1) << c.name;
        EXPECT_EQ(g_portals[0].leaf, 1u) << c.name;
        ASSERT_EQ(g_portals[0].winding->numpoints, 4) << c.name;
        // This is the coordinate that the last two rows write with 70 extra zeros.
        EXPECT_EQ(g_portals[0].winding->points[3][0], 64.0f) << c.name;
        EXPECT_FLOAT_EQ(g_portals[0].plane.dist, 64) << c.name;
    }
    FreePortals();
}

TEST(PortalFile, NumbersAfterTheDeclaredPortalsAreRefused)
{
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* message;
    };
    const std::string two = "2 2\n1\n1\n4 0 1 " + kSquare + "\n4 0 1 " + kSquare + "\n";
    const Case cases[] = {
        {"as declared", two, true, ""},
        {"blanks and NUL bytes after the last portal", two + " \r\n\t" + std::string(3, '\0'), true, ""},
        {"one portal more than declared", "2 1\n1\n1\n4 0 1 " + kSquare + "\n4 0 1 " + kSquare + "\n", false,
         "LoadPortals: portal file 'portal text' line 5: \"4\" follows the last of the 1 portals its header declares"},
        {"no portals declared", "2 0\n1\n1\n7\n", false,
         "LoadPortals: portal file 'portal text' line 4: \"7\" follows the last of the 0 portals its header declares"},
        {"a long portal count read short", "2 " + std::string(62, '0') + "1\n1\n1\n4 0 1 " + kSquare + "\n4 0 1 " + kSquare,
         false, "line 5: \"4\" follows the last of the 1 portals"},
        {"text after the last point", two + "x\n", false, "line 6: \"x\" follows the last of the 2 portals"},
    };
    for (const Case& c : cases) {
        // The level is set up again for each row, so a load that was refused halfway leaves
        // nothing for the next row to build on.
        SetLevel(2);
        bool ok;
        std::string out = Load(c.text, ok);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    }
    FreePortals();
}

TEST(PortalFile, PointLimits)
{
    SetLevel(2);
    bool ok;
    // 128 points is the most a portal may have, and 129 below is the first count refused. The
    // point count is checked in between, while the first load's result is still there.
    Load("2 1 1 1 128 0 1 " + Points(128), ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_portals[0].winding->numpoints, 128);
    std::string out = Load("2 1 1 1 129 0 1 " + Points(129), ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("LoadPortals: portal 0 has too many points"), std::string::npos) << out;
    FreePortals();
}

TEST(PortalFile, BadFilesEndTheRun)
{
    struct Case {
        const char* name;
        // The number of visible leaves the level is given; -1 picks the special level built in the
        // loop below.
        int visleafs;
        std::string text;
        const char* message;
    };
    // Twelve numbers are enough for four points, so the rows with too few points are refused for
    // their count and not because the text runs out.
    const std::string pad = " 0 0 0 0 0 0 0 0 0 0 0 0";
    // The rest of a row's text is kept valid where that decides which check answers. In "negative
    // leaf count" with 3 and -1, the sum is 2 and matches the level, so only the check on the
    // single leaf can catch it.
    const Case cases[] = {
        {"empty file", 0, "", "LoadPortals: Damaged or invalid .prt file\n"},
        {"leaf count not a number", 0, "x 1", "LoadPortals: failed to read header: number of leafs"},
        {"portal count not a number", 0, "2 y", "LoadPortals: failed to read header: number of portals"},
        {"huge counts", 2, "999999999 999999999",
         "Too many portalleafs (g_portalleafs(999999999) > MAX_MAP_LEAFS(65536))."},
        {"negative leaf count", 2, "-1 1", "Too many portalleafs"},
        {"too many portals", 2, "2 131073", "LoadPortals: too many portals (131073 > 131072)"},
        {"negative portal count", 2, "2 -5", "LoadPortals: invalid number of portals (-5)"},
        {"truncated", 2, "2 1\n1\n1\n4 0 1 (64 0 0)", "LoadPortals: Damaged or invalid .prt file\n"},
        {"counts promise more than the file holds", 2, "2 50000\n1\n1\n4 0 1 " + kSquare,
         "LoadPortals: Damaged or invalid .prt file\n"},
        {"leaf counts below visleafs", 3, "2 0\n1\n1\n",
         "Corrupted leaf mapping (g_leafcount_all(2) != g_dmodels[0].visleafs(3))."},
        {"no portal leaves but visleafs", 1, "0 0\n", "Corrupted leaf mapping (g_leafcount_all(0) != g_dmodels[0].visleafs(1))."},
        {"leaf count not a number", 2, "2 0\n1\nz\n", "LoadPortals: read leaf 1 failed"},
        {"negative leaf count", 2, "2 0\n3\n-1\n", "LoadPortals: read leaf 1 failed"},
        {"portal line not numbers", 2, "2 1 1 1 4 a 1 " + kSquare, "LoadPortals: reading portal 0"},
        {"100000 points", 2, "2 1 1 1 100000 0 1 " + kSquare, "LoadPortals: portal 0 has too many points"},
        {"no points", 2, "2 1 1 1 0 0 1" + pad, "LoadPortals: portal 0 has fewer than 3 points"},
        {"two points", 2, "2 1 1 1 2 0 1" + pad, "LoadPortals: portal 0 has fewer than 3 points"},
        {"leaf equal to the count", 2, "2 1 1 1 4 0 2 " + kSquare, "LoadPortals: reading portal 0"},
        {"portal into its own leaf", 2, "2 1 1 1 4 1 1 " + kSquare, "LoadPortals: portal 0 leads from leaf 1 into itself"},
        {"negative leaf", 2, "2 1 1 1 4 -1 1 " + kSquare, "LoadPortals: reading portal 0"},
        {"NaN coordinate", 2, "2 1 1 1 4 0 1 (64 0 0) (64 nan 0) (64 64 64) (64 0 64)", "LoadPortals: reading portal 0"},
        {"infinite coordinate", 2, "2 1 1 1 4 0 1 (64 0 0) (64 inf 0) (64 64 64) (64 0 64)", "LoadPortals: reading portal 0"},
        {"coordinate beyond float", 2, "2 1 1 1 4 0 1 (64 0 0) (64 1e39 0) (64 64 64) (64 0 64)", "LoadPortals: reading portal 0"},
        {"coordinate not a number", 2, "2 1 1 1 4 0 1 (64 0 0) (64 q 0) (64 64 64) (64 0 64)", "LoadPortals: reading portal 0"},
        {"visleafs beyond the leaf table", -1, "2 0 1 1", "covers 2 visible leaves, but the level holds 2 leaves"},
    };
    for (const Case& c : cases) {
        if (c.visleafs >= 0) {
            SetLevel(c.visleafs);
        } else {
            // Visible leaf n is level leaf n + 1, so two visible leaves need three entries in the
            // table. The count is lowered after SetLevel so that the setup doesn't overwrite it.
            SetLevel(2);
            g_numleafs = 2;  // the level lacks a leaf its world model covers
        }
        bool ok;
        std::string out = Load(c.text, ok);
        EXPECT_FALSE(ok) << c.name;
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's
        // name tells which one it was.
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    }
    FreePortals();
}

TEST(PortalFile, AtMost256PortalsOnALeaf)
{
    // All the portals join leaves 0 and 1, so both leaves get as many portals as the text
    // declares: 256 just fits and 257 is one too many.
    auto text = [](int portals) {
        std::string s = "2 " + std::to_string(portals) + "\n1\n1\n";
        for (int i = 0; i < portals; i++)
            s += "4 0 1 " + kSquare + "\n";
        return s;
    };
    SetLevel(2);
    bool ok;
    Load(text(256), ok);
    EXPECT_TRUE(ok);
    std::string out = Load(text(257), ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Exceeded MAX_PORTALS_ON_LEAF"), std::string::npos) << out;
    FreePortals();
}

TEST(PortalFile, MissingFile)
{
    // Load takes only text, so this test sets up the exception and the capture itself.
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    // EXPECT_THROW catches the exception and goes on, so the capture is closed even if the
    // expectation fails.
    EXPECT_THROW(LoadPortals("/nonexistent/kz.prt"), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Portal file '/nonexistent/kz.prt' does not exist, cannot vis the map\n"), std::string::npos);
}

TEST(PortalFile, MessagesNameTheFile)
{
    SetLevel(2);
    const std::string path = testing::TempDir() + "kz_trailing.prt";
    // Binary mode writes the line ends as they are given, on any platform.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(("2 0\n1\n1\n\n4 0 1 " + kSquare + "\n").c_str(), f);
    fclose(f);
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    EXPECT_THROW(LoadPortals(path.c_str()), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    // For a file the message carries its path, where the texts loaded from memory are called
    // 'portal text'.
    EXPECT_NE(out.find("LoadPortals: portal file '" + path + "' line 5: \"4\" follows"), std::string::npos) << out;
    remove(path.c_str());
    FreePortals();
}
