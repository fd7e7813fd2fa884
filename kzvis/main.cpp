/*
 * Passes the process arguments to KzvisMain and returns its result as exit status.
 */
#include "vis.h"

int main(int argc, char** argv)
{
    return KzvisMain(argc, argv);
}
