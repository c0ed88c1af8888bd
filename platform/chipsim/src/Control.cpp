// The test-facing control functions of the simulated chip.
#include <string.h>

#include "Chip.h"
#include "chipsim/testing/Control.h"

using ChipSim::Chip;
using ChipSim::TheChip;

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// is built with hidden symbols.
#define CHIPSIM_API extern "C" __attribute__((visibility("default")))

namespace {
// Takes the configuration from the environment before a test changes it.
void Loaded()
{
    (void)chipsim_active();
}
}  // namespace

CHIPSIM_API void chipsim_set_chip_id(int id)
{
    // Must run before the lock is taken: loading the configuration locks the same non-recursive
    // mutex. Without it, a later first load would overwrite the id set here.
    Loaded();
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    // Any negative id means silent; others keep their low 16 bits, so 0x1ABCD becomes 0xABCD.
    c.chipId = id < 0 ? -1 : (id & 0xFFFF);
}

CHIPSIM_API void chipsim_set_funcs(unsigned long funcs)
{
    Loaded();
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    c.funcs = funcs;
}

CHIPSIM_API void chipsim_fail_funcs(int on)
{
    // Needs no configuration load, since the environment does not set this switch.
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    c.failFuncs = on != 0;
}

CHIPSIM_API void chipsim_fail_next(unsigned skip, unsigned count)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    // Replaces what is left of an earlier call instead of adding to it. Skip 1 and count 2 let one
    // request through and refuse the next two.
    c.failSkip = skip;
    c.failCount = count;
}

CHIPSIM_API void chipsim_reset(void)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    // Also cancels pending failures, but keeps the chip id, the adapter functions and the
    // failing-query switch.
    c.Reset();
}

CHIPSIM_API void chipsim_clear_log(void)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    c.ClearRecord();
}

CHIPSIM_API unsigned chipsim_transaction_count(void)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.total;
}

CHIPSIM_API unsigned chipsim_first_recorded(void)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.total - static_cast<unsigned>(c.log.size());
}

CHIPSIM_API unsigned chipsim_record_window(void)
{
    return static_cast<unsigned>(Chip::kRecordWindow);
}

CHIPSIM_API unsigned long chipsim_byte_count(void)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.bytes;
}

CHIPSIM_API unsigned chipsim_message_count(unsigned transaction)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    const ChipSim::Transaction* t = c.Recorded(transaction);
    return t != nullptr ? static_cast<unsigned>(t->messages.size()) : 0;
}

CHIPSIM_API int chipsim_transaction_failed(unsigned transaction)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    const ChipSim::Transaction* t = c.Recorded(transaction);
    return t != nullptr && t->failed ? 1 : 0;
}

CHIPSIM_API int chipsim_message(unsigned transaction, unsigned message, unsigned* address, unsigned* flags,
                                unsigned char* bytes, size_t capacity)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    const ChipSim::Transaction* t = c.Recorded(transaction);
    if (t == nullptr || message >= t->messages.size()) {
        return -1;
    }
    const ChipSim::Message& m = t->messages[message];
    if (address) {
        *address = m.address;
    }
    if (flags) {
        *flags = m.flags;
    }
    if (bytes && capacity) {
        memcpy(bytes, m.bytes.data(), m.bytes.size() < capacity ? m.bytes.size() : capacity);
    }
    return static_cast<int>(m.bytes.size());
}

CHIPSIM_API unsigned chipsim_register(unsigned page, unsigned reg)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    // Reads the stored value, not the bus answer, so the fixed identification and status words do
    // not appear here. The page number wraps at the page count.
    return c.Register(page, reg);
}

CHIPSIM_API unsigned char chipsim_memory(unsigned long address)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.Memory(address);
}

CHIPSIM_API int chipsim_render(unsigned* width, unsigned* height)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    // The frame is kept in the chip, so chipsim_pixel reads this picture until the next render,
    // whatever is written to the chip in between.
    c.Render();
    if (width) {
        *width = c.frameW;
    }
    if (height) {
        *height = c.frameH;
    }
    return 0;
}

CHIPSIM_API long chipsim_pixel(unsigned x, unsigned y)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> guard(c.lock);
    // Before the first render both sizes are 0, so every position gives -1.
    if (x >= c.frameW || y >= c.frameH) {
        return -1;
    }
    return static_cast<long>(c.frame[static_cast<size_t>(y) * c.frameW + x]);
}
