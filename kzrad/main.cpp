#include "rad.h"

int main(int argc, char** argv)
{
    return KzradMain(argc, argv);
}
