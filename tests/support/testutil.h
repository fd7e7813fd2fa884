// Helpers for tests: scratch folders, files as bytes, and running the built
// tools with their output captured.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kztest {

// A fresh empty folder under the system temp dir, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
private:
    std::string m_path;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// The names in a folder (no "." or ".."), sorted.
std::vector<std::string> FolderNames(const std::string& dir);

// Path of a built tool ("kzcsg", "kzbsp", ...) and of a committed fixture
// below tests/ ("fixtures/x.map").
std::string ToolPath(const std::string& tool);
std::string DataPath(const std::string& rel);

// An axial box brush from (x0, y0, z0) to (x1, y1, z1) in the classic map
// format, every side with the texture `tex`.
std::string BoxBrush(double x0, double y0, double z0, double x1, double y1, double z1, const char* tex);

struct RunResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error, interleaved
};
// Runs a built tool with the given arguments in the folder `cwd`.
RunResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                  const std::string& cwd = ".");
// Runs the program at `path` like RunTool; one that has not ended after
// `limit_seconds` is killed (exit code 137), so a program that would wait
// for ever fails its test instead of stalling the whole suite.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
                     int limit_seconds);

}  // namespace kztest
