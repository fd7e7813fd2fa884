// Writes the example map's texture archives into a folder:
//   makewad <folder>   ->   <folder>/vorq.wad and <folder>/example.wad
#include <cstdio>
#include <string>

#include "wadgen.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 1;
    }
    std::string dir = argv[1];
    if (!wadgen::WriteWad(dir + "/vorq.wad", wadgen::SpecialTextures()) ||
        !wadgen::WriteWad(dir + "/example.wad", wadgen::ExampleTextures())) {
        fprintf(stderr, "makewad: cannot write the archives in '%s'\n", dir.c_str());
        return 1;
    }
    return 0;
}
