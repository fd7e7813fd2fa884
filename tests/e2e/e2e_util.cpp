/*
 * Fills a scratch folder with texture archives and a map, runs compile tools in it one after
 * another, and reduces their text to what two runs can be compared by. The folder has to be filled
 * before Compile is called, since Compile hands the tools a map name and not the map itself.
 * AllSucceeded reads the list Compile returns; WithoutRunDetails filters captured text line by
 * line and masks the times in the lines it keeps.
 */
#include "e2e_util.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "wadgen.h"

namespace kze2e {

void WriteExampleArchives(const std::string& dir)
{
    wadgen::WriteWad(dir + "/vorq.wad", wadgen::SpecialTextures());
    wadgen::WriteWad(dir + "/example.wad", wadgen::ExampleTextures());
}

void CopyExampleMap(const std::string& name, const std::string& dir)
{
    // Without overwrite_existing a second copy into the same folder would throw; a missing source
    // map throws either way.
    std::filesystem::copy_file(std::string(KZ_SOURCE_DIR) + "/examples/" + name, dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
}

bool GenerateGridMap(const std::string& dir, const std::string& name, int rows, int cols, const std::string& format,
                     int slabs)
{
    std::string cmd = "python3 '" + std::string(KZ_SOURCE_DIR) + "/bench/genmap.py' --rows " + std::to_string(rows) +
                      " --cols " + std::to_string(cols) + " --format " + format + " --slabs " + std::to_string(slabs) +
                      " -o '" + dir + "/" + name +
                      ".map' 2>/dev/null";
    // Zero needs a generator that ran and exited cleanly, so a missing python3 also gives false;
    // the error text is discarded.
    return std::system(cmd.c_str()) == 0;
}

bool GenerateOpenMap(const std::string& dir, const std::string& name, int size, int seed)
{
    std::string cmd = "python3 '" + std::string(KZ_SOURCE_DIR) + "/bench/genmap.py' --kind open --size " +
                      std::to_string(size) + " --seed " + std::to_string(seed) + " -o '" + dir + "/" + name +
                      ".map' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

std::vector<StageRun> Compile(const std::string& dir, const std::string& map, const std::vector<std::string>& tools,
                              const std::vector<std::string>& args)
{
    std::vector<StageRun> runs;
    for (const std::string& tool : tools) {
        std::vector<std::string> a = args;
        a.push_back(map);
        // Stored before the exit code is checked, so a failing run is the last element and keeps
        // its output.
        runs.push_back({tool, kztest::RunTool(tool, a, dir)});
        if (runs.back().result.exit_code != 0)
            break;
    }
    return runs;
}

// An empty list counts as success, and `why` is written only on failure.
bool AllSucceeded(const std::vector<StageRun>& runs, std::string& why)
{
    for (const StageRun& r : runs) {
        if (r.result.exit_code != 0) {
            why = r.tool + " exited with " + std::to_string(r.result.exit_code) + ":\n" + r.result.output;
            return false;
        }
    }
    return true;
}

// The line with every time ("1.25 seconds", in parentheses or followed by
// "elapsed") written as "(time)".
static std::string WithoutTimes(const std::string& line)
{
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        const bool open = line[i] == '(';
        size_t j = open ? i + 1 : i;
        const size_t digits = j;
        while (j < line.size() && std::isdigit((unsigned char)line[j]))
            j++;
        bool time = j > digits && j < line.size() && line[j] == '.';
        if (time) {
            const size_t fraction = ++j;
            while (j < line.size() && std::isdigit((unsigned char)line[j]))
                j++;
            const std::string unit = open ? " seconds)" : " seconds elapsed";
            // In "(1.25 seconds)" `digits` is 1, `fraction` is 3 and `j` stops at 5, where the
            // unit must follow. `j` may equal the line's length; compare then finds no match.
            time = j > fraction && line.compare(j, unit.size(), unit) == 0 &&
                   (open || digits == 0 || !std::isdigit((unsigned char)line[digits - 1]));
            if (time) {
                out += "(time)";
                i = j + unit.size();
                continue;
            }
        }
        // A failed match passes over one character only, so a number behind a bracket gets its own
        // try: "(12.5 seconds elapsed)" becomes "((time))".
        out += line[i++];
    }
    return out;
}

std::string WithoutRunDetails(const std::string& output)
{
    std::stringstream in(output), out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Command line:", 0) == 0 || line.rfind("Arguments:", 0) == 0 ||
            line.find("CPU thread count") != std::string::npos)
            continue;
        out << WithoutTimes(line) << "\n";
    }
    return out.str();
}

}  // namespace kze2e
