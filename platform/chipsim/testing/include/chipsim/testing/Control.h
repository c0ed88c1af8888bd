// Simulated MDIN3xx scaler chip behind a simulated i2c-dev node.
//
// Loaded into a process (LD_PRELOAD, or linked into a test program) it answers open(2),
// ioctl(2) (I2C_FUNCS, I2C_RDWR) and close(2) for one device path, given by the
// environment variable CHIPSIM_DEVICE; every other path goes to the system. The chip
// keeps 16-bit registers in three pages and a memory, exchanges big-endian words on the
// wire and records its bus transactions (the recent ones whole, all of them counted). Environment (read once, at the first call):
//   CHIPSIM_DEVICE   the simulated node's path (nothing is simulated without it)
//   CHIPSIM_ADDRESS  7-bit bus address the chip answers at (default 0x6E)
//   CHIPSIM_CHIP_ID  identification word (default 0x0085), or "silent": nothing answers
//   CHIPSIM_FUNCS    the adapter's I2C_FUNCS word (default: plain I2C and SMBus)
// The functions below control and inspect it from tests.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int chipsim_active(void);          // 1 when CHIPSIM_DEVICE names a node
void chipsim_set_chip_id(int id);  // -1: silent chip (every transaction is refused)
void chipsim_set_funcs(unsigned long funcs);
void chipsim_fail_funcs(int on);                        // the I2C_FUNCS query fails (EIO) while on
void chipsim_fail_next(unsigned skip, unsigned count);  // refuse `count` transactions after `skip`
int chipsim_open_count(void);                           // simulated descriptors currently open
void chipsim_reset(void);                               // registers, memory and the record back to power-on

// Transaction record: the I2C_RDWR requests that reached the adapter, refused ones too,
// numbered from 0 since the last clear. The counts cover every one of them; the requests
// themselves are kept for the last chipsim_record_window() only, so that a long run keeps
// its memory bounded. A transaction before chipsim_first_recorded() reads as absent
// (no messages, not failed, chipsim_message gives -1).
void chipsim_clear_log(void);
unsigned chipsim_transaction_count(void);  // since the last clear, all of them
unsigned long chipsim_byte_count(void);    // their message bytes, all of them
unsigned chipsim_first_recorded(void);     // the oldest transaction still kept
unsigned chipsim_record_window(void);      // how many are kept
unsigned chipsim_message_count(unsigned transaction);
int chipsim_transaction_failed(unsigned transaction);
// Copies message `message` of a transaction; returns its length (or -1), fills address
// and flags. At most `capacity` bytes are copied.
int chipsim_message(unsigned transaction, unsigned message, unsigned* address, unsigned* flags,
                    unsigned char* bytes, size_t capacity);

unsigned chipsim_register(unsigned page, unsigned reg);
unsigned char chipsim_memory(unsigned long address);

// Main output as a picture: render it, then read pixels (0xRRGGBB) or write a PNG file.
int chipsim_render(unsigned* width, unsigned* height);
long chipsim_pixel(unsigned x, unsigned y);  // of the last render; -1 outside
int chipsim_write_png(const char* path);     // renders; 0 on success

// The appliance's clocks as the process sees them: seconds added to CLOCK_REALTIME (and
// time(), gettimeofday()) and to CLOCK_MONOTONIC.
void chipsim_shift_clocks(long realtimeSeconds, long monotonicSeconds);

#ifdef __cplusplus
}
#endif
