#include "Program.h"

int main(int argc, char** argv)
{
    return Portrelay::RunProgram(argc, argv);
}
