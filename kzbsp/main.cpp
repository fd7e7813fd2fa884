/*
 * Hands the command line to KzbspMain, whose result becomes the exit status.
 */
#include "bsp.h"

int main(int argc, char** argv)
{
    return KzbspMain(argc, argv);
}
