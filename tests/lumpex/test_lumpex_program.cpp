// The built lumpex program: exit codes, the closing line written by the
// exit handlers, and no log or error file (lumpex opens no log).
#include <gtest/gtest.h>

#include <string>

#include "lumpex_fixture.h"

using namespace lumpextest;

TEST(LumpexProgram, ExitCodesClosingLineAndNoLogFiles)
{
    if (!kztest::FileExists(kztest::ToolPath("lumpex")))
        GTEST_SKIP() << "the lumpex program is not built";
    kztest::TempDir dir;
    const std::string base = dir.file("level");
    BuildLevel(base + ".bsp");

    kztest::RunResult r = kztest::RunTool("lumpex", {"-export", "-parse", base}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("-----   END   lumpex -----"), std::string::npos) << r.output;
    EXPECT_TRUE(kztest::FileExists(base + ".ent"));

    kztest::WriteText(base + ".ent", "{\"a\" \"b\"");
    r = kztest::RunTool("lumpex", {"-import", "-parse", base}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("Error: expected token } on line 0."), std::string::npos) << r.output;
    EXPECT_FALSE(kztest::FileExists(base + ".log"));
    EXPECT_FALSE(kztest::FileExists(base + ".err"));

    r = kztest::RunTool("lumpex", {}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("-= lumpex Options =-"), std::string::npos) << r.output;
}
