// The simulated chip: registers, memory, the on-screen display engines and the record of
// bus transactions. One instance per process, guarded by its own lock.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

#include "mdin3xx_regmap.h"

namespace ChipSim {

struct Message {
    unsigned address = 0;
    unsigned flags = 0;
    std::vector<uint8_t> bytes;
};

struct Transaction {
    std::vector<Message> messages;
    bool failed = false;
};

class Chip {
public:
    Chip();

    std::mutex lock;

    // Configuration.
    unsigned busAddress = 0x6E;
    int chipId = MdinRegs::kChipIdValue;  // -1: silent
    unsigned long funcs = 0;
    bool failFuncs = false;
    unsigned failSkip = 0, failCount = 0;

    std::vector<Transaction> log;
    unsigned long bytes = 0;

    // Runs one I2C_RDWR request; false (`*error` set) when the chip refuses it. Read
    // messages get their answer written into their own bytes.
    bool Transfer(std::vector<Message>& messages, int* error);

    void Reset();
    unsigned Register(unsigned p, unsigned reg) const { return regs[p % MdinRegs::kPageCount][reg & 0xFFFF]; }
    uint8_t Memory(unsigned long a) const { return a < memory.size() ? memory[a] : 0; }

    std::vector<uint32_t> frame;  // last rendered main output, 0xRRGGBB
    unsigned frameW = 0, frameH = 0;
    void Render();

private:
    void WriteWord(unsigned reg, unsigned value);
    unsigned ReadWord(unsigned reg) const;
    unsigned long MemoryWindow() const;
    void DrawCells();

    unsigned page = 0;
    std::vector<uint16_t> regs[MdinRegs::kPageCount];
    std::vector<uint8_t> memory;
};

Chip& TheChip();

}  // namespace ChipSim
