#include "Chip.h"

#include <errno.h>
#include <linux/i2c.h>

namespace ChipSim {

using namespace MdinRegs;

Chip::Chip()
{
    Reset();
}

void Chip::Reset()
{
    for (auto& p : m_regs) {
        p.assign(0x10000, 0);
    }
    m_memory.assign(kMemoryBytes, 0);
    m_page = 0;
    ClearRecord();
    failSkip = failCount = 0;
}

void Chip::ClearRecord()
{
    log.clear();
    total = 0;
    bytes = 0;
}

const Transaction* Chip::Recorded(unsigned t) const
{
    const unsigned first = total - static_cast<unsigned>(log.size());
    return t >= first && t < total ? &log[t - first] : nullptr;
}

// Where the memory page's word addresses start: the base the host page's registers set.
unsigned long Chip::MemoryWindow() const
{
    return (static_cast<unsigned long>(m_regs[kHostPage][MEM_BASE_HI]) << 16) |
           m_regs[kHostPage][MEM_BASE_LO];
}

unsigned Chip::ReadWord(unsigned reg) const
{
    if (reg == kPageRegister) {
        return m_page;
    }
    if (m_page == kMemoryPage) {
        const unsigned long a = MemoryWindow() + 2ul * reg;
        return (static_cast<unsigned>(Memory(a)) << 8) | Memory(a + 1);
    }
    if (m_page == kHostPage) {
        switch (reg) {
        case CHIP_ID:
            return static_cast<unsigned>(chipId) & 0xFFFF;
        case STATUS:
            return 1;  // always ready
        case MEM_BANKS:
            return kBanks;
        default:
            break;
        }
    }
    return m_regs[m_page][reg];
}

void Chip::WriteWord(unsigned reg, unsigned value)
{
    value &= 0xFFFF;
    if (reg == kPageRegister) {
        m_page = value < kPageCount ? value : 0;
        return;
    }
    if (m_page == kMemoryPage) {
        const unsigned long a = MemoryWindow() + 2ul * reg;
        if (a + 1 < m_memory.size()) {
            m_memory[a] = static_cast<uint8_t>(value >> 8);
            m_memory[a + 1] = static_cast<uint8_t>(value);
        }
        return;
    }
    if (m_page == kHostPage && reg == RESET) {
        if (value == 2) {  // hard reset: every register back to 0
            m_regs[kHostPage].assign(0x10000, 0);
            m_regs[kLocalPage].assign(0x10000, 0);
        }
        m_page = 0;
        return;
    }
    m_regs[m_page][reg] = static_cast<uint16_t>(value);
    if (m_page == kLocalPage && reg == GAC_START && value != 0) {
        DrawCells();
    }
}

// The text engine: draws `count` cells (numbers in GAC_CELLS) at a cell row and column of
// a bitmap of one byte per pixel, from the font in memory (12 x 16 cells, 32 bytes each,
// four groups of four rows stored last first, each row high byte first, bit 15 leftmost).
void Chip::DrawCells()
{
    const auto& l = m_regs[kLocalPage];
    const unsigned long target = (static_cast<unsigned long>(l[GAC_TARGET]) << 16) | l[GAC_TARGET + 1];
    const unsigned width = l[GAC_TARGET + 2];
    const unsigned row = l[GAC_TARGET + 3], col = l[GAC_TARGET + 4];
    const unsigned attr = l[GAC_TARGET + 5], count = l[GAC_TARGET + 6];
    const unsigned long font = (static_cast<unsigned long>(l[FONT + 4]) << 16) | l[FONT + 5];
    const unsigned cw = l[FONT + 2] ? l[FONT + 2] : 12, ch = l[FONT + 3] ? l[FONT + 3] : 16;
    if (width == 0) {
        return;
    }
    for (unsigned k = 0; k < count && k < kGacMaxCells; ++k) {
        const unsigned cell = l[GAC_CELLS + k];
        const unsigned long glyph = font + 32ul * cell;
        for (unsigned y = 0; y < ch && y < 16; ++y) {
            const unsigned stored = (y / 4) * 4 + (3 - y % 4);
            const unsigned bits =
                (static_cast<unsigned>(Memory(glyph + 2 * stored)) << 8) | Memory(glyph + 2 * stored + 1);
            for (unsigned x = 0; x < cw && x < 16; ++x) {
                const unsigned px = (col + k) * cw + x, py = row * ch + y;
                if (px >= width) {
                    continue;
                }
                const unsigned long a = target + static_cast<unsigned long>(py) * width + px;
                if (a < m_memory.size()) {
                    const bool on = (bits >> (15 - x)) & 1u;
                    m_memory[a] = static_cast<uint8_t>(on ? (attr >> 4) & 0xF : attr & 0xF);
                }
            }
        }
    }
}

bool Chip::Transfer(std::vector<Message>& messages, int* error)
{
    Transaction t;
    for (const Message& m : messages) {
        Message copy = m;
        if (m.flags & I2C_M_RD) {
            copy.bytes.clear();
        }
        t.messages.push_back(copy);
    }
    bool refuse = false;
    *error = 0;
    if (chipId < 0) {
        refuse = true;
        *error = ENXIO;
    } else if (failSkip > 0) {
        --failSkip;
    } else if (failCount > 0) {
        --failCount;
        refuse = true;
        *error = EREMOTEIO;
    }
    for (const Message& m : messages) {
        if (m.address != busAddress && !refuse) {
            refuse = true;
            *error = ENXIO;
        }
        bytes += m.bytes.size();
    }
    if (!refuse) {
        unsigned reg = 0;
        for (Message& m : messages) {
            if (m.flags & I2C_M_RD) {
                for (size_t i = 0; i < m.bytes.size(); i += 2, ++reg) {
                    const unsigned w = ReadWord(reg & 0xFFFF);
                    m.bytes[i] = static_cast<uint8_t>(w >> 8);
                    if (i + 1 < m.bytes.size()) {
                        m.bytes[i + 1] = static_cast<uint8_t>(w);
                    }
                }
                t.messages[&m - &messages[0]].bytes = m.bytes;
            } else if (m.bytes.size() >= 2) {
                // The register address; a message of only the address sets where the read
                // that follows starts.
                reg = (static_cast<unsigned>(m.bytes[0]) << 8) | m.bytes[1];
                for (size_t i = 2; i < m.bytes.size(); i += 2, ++reg) {
                    // A lone last byte is the high byte of its word.
                    const unsigned lo = i + 1 < m.bytes.size() ? m.bytes[i + 1] : 0;
                    WriteWord(reg & 0xFFFF, (static_cast<unsigned>(m.bytes[i]) << 8) | lo);
                }
            }
        }
    }
    t.failed = refuse;
    if (log.size() == kRecordWindow) {
        log.pop_front();
    }
    log.push_back(std::move(t));
    ++total;
    return !refuse;
}

Chip& TheChip()
{
    // Built on first use, so calls made before this library's own initialisers still find a
    // complete chip.
    static Chip chip;
    return chip;
}

}  // namespace ChipSim
