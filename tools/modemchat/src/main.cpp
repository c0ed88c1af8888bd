/*
 * Installs the signal handlers first, before the talk can change a port's settings.
 */
#include "Modemchat.h"

int main(int argc, char** argv)
{
    Modemchat::InstallSignalHandling();
    return Modemchat::ModemChatMain(argc, argv, Modemchat::KernelSerialSystem());
}
