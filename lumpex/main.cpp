// Entry point; the tool's driver lives in the core library so tests can use it.
#include "lumpex.h"

int main(int argc, char** argv)
{
    return LumpexMain(argc, argv);
}
