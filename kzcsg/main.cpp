// Entry point; the tool's driver lives in the core library so tests can use it.
#include "csg.h"
#include "failure.h"

int main(int argc, char** argv)
{
    // An allocation failure that reaches here ends the run with assume
    // message 1 instead of aborting.
    return RunToolMain(KzcsgMain, argc, argv);
}
