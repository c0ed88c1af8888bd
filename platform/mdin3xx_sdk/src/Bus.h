// Register access of the SDK stand-in: page selection, word writes and reads through the
// user's MDINI2C_Write / MDINI2C_Read, and the call record of the test hooks.
#pragma once

#include <initializer_list>
#include <string>

#include "mdin3xx/mdin3xx.h"
#include "RegisterMap.h"

namespace MdinSdk {

MDIN_ERROR_t WriteWords(unsigned page, WORD reg, const WORD* words, unsigned count);
MDIN_ERROR_t WriteWords(unsigned page, WORD reg, std::initializer_list<WORD> words);
MDIN_ERROR_t ReadWord(unsigned page, WORD reg, WORD* value);
// Memory bytes in their own order (the chip keeps memory as big-endian words).
MDIN_ERROR_t WriteMemory(DWORD addr, const BYTE* data, DWORD bytes);
void PageIs(unsigned page);  // what the chip's page register now holds (after a reset)

void RecordCall(const char* name, std::initializer_list<long> args);

struct FontBinding {
    GACMAP_FONT_INFO font{};
    DWORD targets[12]{};
    WORD widths[12]{};
    unsigned count = 0;
};
FontBinding& Binding();

}  // namespace MdinSdk
