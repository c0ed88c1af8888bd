// The simulated chip: registers, memory, the on-screen display engines and the record of
// bus transactions. One instance per process, guarded by its own lock.
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>
#include <vector>

#include "RegisterMap.h"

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

    // The record: the last kRecordWindow transactions, numbered from the last clear, and
    // exact counters over all of them. A long run (thousands of processing rounds) keeps
    // its memory bounded; what tests read is the recent past and the counts.
    static constexpr size_t kRecordWindow = 4096;
    std::deque<Transaction> log;
    unsigned total = 0;       // transactions since the last clear
    unsigned long bytes = 0;  // their message bytes
    void ClearRecord();
    // Transaction `t` (numbered since the last clear) while it is in the window, else null.
    const Transaction* Recorded(unsigned t) const;

    // Runs one I2C_RDWR request; false (`*error` set) when the chip refuses it. Read
    // messages get their answer written into their own bytes.
    bool Transfer(std::vector<Message>& messages, int* error);

    void Reset();
    unsigned Register(unsigned p, unsigned reg) const
    {
        return m_regs[p % MdinRegs::kPageCount][reg & 0xFFFF];
    }
    uint8_t Memory(unsigned long a) const { return a < m_memory.size() ? m_memory[a] : 0; }

    std::vector<uint32_t> frame;  // last rendered main output, 0xRRGGBB
    unsigned frameW = 0, frameH = 0;
    void Render();

private:
    void WriteWord(unsigned reg, unsigned value);
    unsigned ReadWord(unsigned reg) const;
    unsigned long MemoryWindow() const;
    void DrawCells();

    unsigned m_page = 0;
    std::vector<uint16_t> m_regs[MdinRegs::kPageCount];
    std::vector<uint8_t> m_memory;
};

Chip& TheChip();

}  // namespace ChipSim
