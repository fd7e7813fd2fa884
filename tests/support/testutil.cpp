/*
 * Gives tests scratch folders, whole-file reads and writes, generated map brushes and captured
 * runs of programs. RunTool and RunProgram each build a quoted command prefix and hand it to
 * RunCommand, which assembles one shell line, drains its output and turns the wait status into an
 * exit code. The file helpers report no stream errors, so a file that can't be opened reads as
 * empty.
 */
#include "testutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace kztest {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kztest-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool FileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

std::vector<std::string> FolderNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string BoxBrush(double x0, double y0, double z0, double x1, double y1, double z1, const char* tex)
{
    char b[1024];
    // Each side is three points on its plane, in the order +x, -x, +y, -y, +z, -z. The points are
    // wound so that (p0 - p1) x (p2 - p1) faces outward, which holds only while x0 < x1, y0 < y1
    // and z0 < z1. %g keeps six significant digits.
    snprintf(b, sizeof(b),
             "{\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s 0 0 0 1 1\n"
             "}\n",
             x1, y1, z1, x1, y1, z0, x1, y0, z0, tex, x0, y1, z1, x0, y0, z1, x0, y0, z0, tex, x1, y1, z1, x0, y1, z1,
             x0, y1, z0, tex, x1, y0, z1, x1, y0, z0, x0, y0, z0, tex, x1, y1, z1, x1, y0, z1, x0, y0, z1, tex, x1, y1,
             z0, x0, y1, z0, x0, y0, z0, tex);
    return b;
}

std::string ToolPath(const std::string& tool)
{
    return std::string(KZ_BIN_DIR) + "/" + tool;
}

std::string DataPath(const std::string& rel)
{
    return std::string(KZ_TEST_DATA_DIR) + "/" + rel;
}

// Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
static std::string ShellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// `program` is pasted in unquoted so it can carry a prefix such as timeout; callers must quote the
// path themselves. If the cd fails, && skips the program.
static RunResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd)
{
    std::string cmd = "cd ";
    cmd.append(ShellQuote(cwd)).append(" && ").append(program);
    for (const auto& a : args)
        cmd.append(" ").append(ShellQuote(a));
    cmd.append(" </dev/null 2>&1");
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Read to end of file before pclose, so the child can't block on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int st = pclose(p);
    // Follows the shell convention for signals: SIGKILL (9) gives 128 + 9 = 137.
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return r;
}

RunResult RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd)
{
    return RunCommand(ShellQuote(ToolPath(tool)), args, cwd);
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
                     int limit_seconds)
{
    return RunCommand("timeout -s KILL " + std::to_string(limit_seconds) + " " + ShellQuote(path), args, cwd);
}

}  // namespace kztest
