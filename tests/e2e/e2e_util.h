// Shared setup of the end-to-end tests: a scratch folder with the example
// archives, and running the compile stages on a map in it.
#pragma once
#include <string>
#include <vector>

#include "testutil.h"

namespace kze2e {

// Writes vorq.wad and example.wad into `dir`.
void WriteExampleArchives(const std::string& dir);
// Copies a map of examples/ into `dir`.
void CopyExampleMap(const std::string& name, const std::string& dir);
// Writes a grid map from bench/genmap.py into `dir`/`name`.map.
bool GenerateGridMap(const std::string& dir, const std::string& name, int rows, int cols,
                     const std::string& format = "220", int slabs = 1);
// Writes an open map (size x size cells of terrain, pillars, trees and
// buildings under one sky) from bench/genmap.py into `dir`/`name`.map.
bool GenerateOpenMap(const std::string& dir, const std::string& name, int size, int seed);

struct StageRun {
    std::string tool;
    kztest::RunResult result;
};
// Runs the given tools in order on `map` in `dir`, each with `args` before
// the map name; stops at the first failing stage. The last run is returned
// first in `runs` order; all runs are kept.
std::vector<StageRun> Compile(const std::string& dir, const std::string& map,
                              const std::vector<std::string>& tools,
                              const std::vector<std::string>& args = {});
// True when every run exited 0; otherwise prints the failing run's output.
bool AllSucceeded(const std::vector<StageRun>& runs, std::string& why);
// A tool's output or log without what differs between runs by design: the
// command line, the thread-count row and the times.
std::string WithoutRunDetails(const std::string& output);

}  // namespace kze2e
