// The scaler's I2C transport on the Linux i2c-dev interface: the two functions the MDIN3xx
// SDK calls for every register access, the failure counter and the opening of the bus.
// Process-global, as the one chip is: one open device for the life of the process.
#pragma once

#include <stddef.h>

#include <mdin3xx/mdin3xx.h>

// Set to 0 by every transfer that succeeds, incremented by every transfer that fails.
extern "C" int LAST_I2C_NACK;

namespace Vproc {

// Bytes per bus transaction (16 registers).
constexpr unsigned kI2cChunkBytes = 32;

// Status values of MDINI2C_Write / MDINI2C_Read.
enum I2cStatus : BYTE { kI2cOk = 0, kI2cClosed = 1, kI2cFailed = 2 };

// The bus address is the 8-bit form (7-bit address shifted left by one): 0 to 0xFF.
constexpr int kI2cBusAddressMax = 0xFF;

bool I2cIsOpen();
// Opens `device` (`deviceLength` bytes) and checks that the adapter does plain I2C
// transfers; prints the failure and leaves the transport closed when it cannot. A path
// with a zero byte in it and a bus address outside 0..kI2cBusAddressMax are refused before
// anything is opened ("Invalid argument"): the system would open the path before the zero,
// and the address would be cut to another one on the bus.
bool I2cOpen(const char* device, size_t deviceLength, int busAddress);
bool I2cOpen(const char* device, int busAddress);  // a path ending at its first zero
// Closes the open device (nothing when closed).
void I2cClose();
// True when the open device was opened with this path (null: no path) and bus address.
bool I2cOpenedWith(const char* device, size_t deviceLength, int busAddress);
int I2cBusAddress();

}  // namespace Vproc
