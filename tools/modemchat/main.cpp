/*
 * Hands the arguments to ModemChatMain and returns its exit status.
 */
#include "modemchat.h"

int main(int argc, char** argv)
{
    return modemchat::ModemChatMain(argc, argv, modemchat::KernelSerialSystem());
}
