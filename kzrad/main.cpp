#include "failure.h"
#include "rad.h"

int main(int argc, char** argv)
{
    // An allocation failure that reaches here ends the run with assume
    // message 1 instead of aborting.
    return RunToolMain(KzradMain, argc, argv);
}
