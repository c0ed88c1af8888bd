#include "Modemchat.h"

int main(int argc, char** argv)
{
    modemchat::InstallSignalHandling();
    return modemchat::ModemChatMain(argc, argv, modemchat::KernelSerialSystem());
}
