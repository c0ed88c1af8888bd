/*
 * Hands the command line to RunProgram and exits with its result.
 */
#include "Program.h"

int main(int argc, char** argv)
{
    return portrelay::RunProgram(argc, argv);
}
