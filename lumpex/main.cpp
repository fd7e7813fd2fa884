// Entry point; the tool's driver lives in the core library so tests can use it.
#include "lumpex.h"
#include "failure.h"

int main(int argc, char** argv)
{
    // An allocation failure that reaches here ends the run with assume
    // message 1 instead of aborting.
    return RunToolMain(LumpexMain, argc, argv);
}
