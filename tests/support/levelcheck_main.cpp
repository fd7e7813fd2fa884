// kzlevelcheck level.bsp [level.prt]: runs the structural checker on a level
// file (and its portal file) and prints every problem; exit 1 when any.
#include <cstdio>

#include "levelcheck.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s level.bsp [level.prt]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> problems = kztest::CheckLevelFile(argv[1]);
    if (problems.empty() && argc == 3) {
        kztest::LevelData level;
        std::string error;
        if (!kztest::ReadLevel(argv[1], level, error))
            problems.push_back(error);
        else
            problems = kztest::CheckPortalFile(level, argv[2]);
    }
    for (const std::string& p : problems)
        printf("%s\n", p.c_str());
    printf("%s: %s\n", argv[1], problems.empty() ? "sound" : "PROBLEMS");
    return problems.empty() ? 0 : 1;
}
