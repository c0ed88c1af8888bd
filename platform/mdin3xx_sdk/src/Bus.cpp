/*
 * Turns word and memory accesses into MDINI2C_Write and MDINI2C_Read transfers, selecting the
 * register page first when the cached page differs. Word writes and reads go through Select, and
 * memory uploads are built from word writes that alternate between the host and memory pages. The
 * page cache, the call log and the font binding are process-wide state with no locking, so callers
 * must not overlap.
 */
#include "Bus.h"

#include <stdio.h>

#include <vector>

#include "mdin3xx/testing/Hooks.h"

namespace MdinSdk {

using namespace MdinRegs;

namespace {

const BYTE kSpaceId[kPageCount] = {MDIN_HOST_ID, MDIN_LOCAL_ID, MDIN_MEMORY_ID};
// Matches no real page, so the next Select is forced to write the page register.
constexpr unsigned kUnknownPage = 0xFF;
unsigned g_page = kUnknownPage;  // what the chip's page register holds, as far as we know

bool g_record = false;
std::vector<std::string>& Log()
{
    static std::vector<std::string> log;
    return log;
}

// Costs no bus traffic when the page is already selected. The write can go through the target
// page's own id because each page has the page register at the same address. A failure leaves the
// page unknown, so the next access selects again.
MDIN_ERROR_t Select(unsigned page)
{
    if (g_page == page) {
        return MDIN_NO_ERROR;
    }
    BYTE buf[2] = {static_cast<BYTE>(page), 0};  // host order: low byte first
    if (MDINI2C_Write(kSpaceId[page], kPageRegister, buf, 2) != 0) {
        g_page = kUnknownPage;
        return MDIN_I2C_ERROR;
    }
    g_page = page;
    return MDIN_NO_ERROR;
}

}  // namespace

void PageIs(unsigned page)
{
    g_page = page;
}

// Sends the words as one transfer, low byte first: 0x1234 goes out as 0x34, 0x12. The byte length
// is passed as a WORD, so count must stay below 32768.
MDIN_ERROR_t WriteWords(unsigned page, WORD reg, const WORD* words, unsigned count)
{
    if (Select(page) != MDIN_NO_ERROR) {
        return MDIN_I2C_ERROR;
    }
    std::vector<BYTE> buf(count * 2u);
    for (unsigned i = 0; i < count; ++i) {
        buf[2 * i] = static_cast<BYTE>(words[i]);
        buf[2 * i + 1] = static_cast<BYTE>(words[i] >> 8);
    }
    if (MDINI2C_Write(kSpaceId[page], reg, buf.data(), static_cast<WORD>(buf.size())) != 0) {
        g_page = kUnknownPage;  // the failed transfer may have been the page write of another caller
        return MDIN_I2C_ERROR;
    }
    return MDIN_NO_ERROR;
}

MDIN_ERROR_t WriteWords(unsigned page, WORD reg, std::initializer_list<WORD> words)
{
    return WriteWords(page, reg, words.begin(), static_cast<unsigned>(words.size()));
}

// On failure *value is left untouched.
MDIN_ERROR_t ReadWord(unsigned page, WORD reg, WORD* value)
{
    if (Select(page) != MDIN_NO_ERROR) {
        return MDIN_I2C_ERROR;
    }
    BYTE buf[2] = {0, 0};
    if (MDINI2C_Read(kSpaceId[page], reg, buf, 2) != 0) {
        g_page = kUnknownPage;
        return MDIN_I2C_ERROR;
    }
    *value = static_cast<WORD>(buf[0] | buf[1] << 8);
    return MDIN_NO_ERROR;
}

// Each window needs its base written before its data. For 0x9000 bytes at 0x10000, the first pass
// sends 0x8000 bytes at base 0x10000 and the second 0x1000 bytes at 0x18000, written as 0x0001,
// 0x8000. A failure part way leaves the earlier windows written.
MDIN_ERROR_t WriteMemory(DWORD addr, const BYTE* data, DWORD bytes)
{
    // Windows of 32 KiB: the base registers point at the window, the memory page's word
    // addresses reach inside it.
    constexpr DWORD kWindow = 0x8000;
    for (DWORD done = 0; done < bytes; done += kWindow) {
        const DWORD n = bytes - done < kWindow ? bytes - done : kWindow;
        const DWORD base = addr + done;
        if (WriteWords(kHostPage, MEM_BASE_HI, {static_cast<WORD>(base >> 16), static_cast<WORD>(base)}) !=
            MDIN_NO_ERROR) {
            return MDIN_I2C_ERROR;
        }
        std::vector<WORD> words((n + 1) / 2);
        for (DWORD i = 0; i < n; i += 2) {
            const BYTE hi = data[done + i];
            // An odd last byte is paired with zero: 11 22 33 becomes the words 0x1122 and 0x3300.
            const BYTE lo = i + 1 < n ? data[done + i + 1] : 0;
            words[i / 2] = static_cast<WORD>(hi << 8 | lo);
        }
        if (WriteWords(kMemoryPage, 0, words.data(), static_cast<unsigned>(words.size())) != MDIN_NO_ERROR) {
            return MDIN_I2C_ERROR;
        }
    }
    return MDIN_NO_ERROR;
}

void RecordCall(const char* name, std::initializer_list<long> args)
{
    if (!g_record) {
        return;
    }
    std::string s = name;
    s += '(';
    bool first = true;
    for (long a : args) {
        if (!first) {
            s += ", ";
        }
        first = false;
        s += std::to_string(a);
    }
    s += ')';
    Log().push_back(s);
}

// Built on first use and shared by MDINGAC_SetFontMode, which fills it, and MDINGAC_SetDrawXYMode,
// which draws into its targets.
FontBinding& Binding()
{
    static FontBinding binding;
    return binding;
}

}  // namespace MdinSdk

// The test hooks (mdin3xx/testing/Hooks.h).
void MDIN3xxTesting_Record(bool on)
{
    MdinSdk::g_record = on;
}
std::vector<std::string> MDIN3xxTesting_Calls()
{
    // Returns a copy, so later calls or a clear don't change what the test holds.
    return MdinSdk::Log();
}
void MDIN3xxTesting_ClearCalls()
{
    MdinSdk::Log().clear();
}
void MDIN3xxTesting_ForgetChipState()
{
    // 0xFF equals kUnknownPage, so the next access writes the page register again.
    MdinSdk::PageIs(0xFF);
    MdinSdk::Binding() = MdinSdk::FontBinding{};
}
