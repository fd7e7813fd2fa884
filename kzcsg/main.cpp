// Entry point; the tool's driver lives in the core library so tests can use it.
#include "csg.h"

int main(int argc, char** argv)
{
    return KzcsgMain(argc, argv);
}
