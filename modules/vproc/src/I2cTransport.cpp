/*
 * Carries the SDK's register reads and writes over one open i2c-dev handle, kept in file-level
 * state together with its bus address and path. I2cOpen must succeed before MDINI2C_Write or
 * MDINI2C_Read can transfer anything, and both split a request into chunks, swapping the bytes of
 * each word on the way. A transfer stops at the first failing chunk and reports a status, while
 * LAST_I2C_NACK tracks the failures. Nothing here takes a lock, so callers must not overlap.
 */
#include "I2cTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

extern "C" {
// Counts failed transactions since the last good one; a call refused because the transport is
// closed leaves it unchanged.
int LAST_I2C_NACK = 0;
}

namespace Vproc {

namespace {

int I2cHandle = -1;         // negative: not open
int I2cBusAddr8 = 0;        // 8-bit form; messages carry I2cBusAddr8 >> 1
std::string I2cDevicePath;  // the path the open device was opened with

// The chip's words are big-endian on the wire and host-order in the SDK's buffers.
void SwapWordsInto(BYTE* out, const BYTE* in, unsigned length)
{
    unsigned k = 0;
    for (; k + 1 < length; k += 2) {
        out[k] = in[k + 1];
        out[k + 1] = in[k];
    }
    if (k < length) {
        out[k] = in[k];  // an odd last byte travels as it is, nothing read past it
    }
}

void SwapWordsInPlace(BYTE* data, unsigned length)
{
    // Testing k + 1 < length, not k < length - 1, keeps a zero length from wrapping around.
    for (unsigned k = 0; k + 1 < length; k += 2) {
        const BYTE t = data[k];
        data[k] = data[k + 1];
        data[k + 1] = t;
    }
}

}  // namespace

bool I2cIsOpen()
{
    return I2cHandle >= 0;
}
int I2cBusAddress()
{
    return I2cBusAddr8;
}

// The bus address is kept, so I2cBusAddress still returns the last one opened.
void I2cClose()
{
    if (I2cHandle >= 0) {
        close(I2cHandle);
        I2cHandle = -1;
    }
    I2cDevicePath.clear();
}

bool I2cOpenedWith(const char* device, size_t deviceLength, int busAddress)
{
    // The null test must come before the std::string is built from device.
    return I2cHandle >= 0 && device != nullptr && I2cDevicePath == std::string(device, deviceLength) &&
           I2cBusAddr8 == busAddress;
}

bool I2cOpen(const char* device, int busAddress)
{
    return I2cOpen(device, device != nullptr ? strlen(device) : 0, busAddress);
}

bool I2cOpen(const char* device, size_t deviceLength, int busAddress)
{
    // The old handle is overwritten, not closed, so an open device needs I2cClose first.
    I2cHandle = -1;
    if (device == nullptr) {
        errno = EFAULT;  // no path given
    } else if (memchr(device, '\0', deviceLength) != nullptr || busAddress < 0 ||
               busAddress > kI2cBusAddressMax) {
        // Setting errno lets the shared perror below print a reason although open was never
        // called.
        errno = EINVAL;
    } else {
        I2cHandle = open(device, O_RDWR | O_CLOEXEC);
    }
    if (I2cHandle < 0) {
        perror("VPROC ERROR: Could not open i2c device");
        I2cHandle = -1;
        return false;
    }
    unsigned long funcs = 0;
    if (ioctl(I2cHandle, I2C_FUNCS, &funcs) < 0) {
        close(I2cHandle);
        I2cHandle = -1;
        perror("VPROC ERROR: Query I2C functions");
        return false;
    }
    if ((funcs & I2C_FUNC_I2C) == 0) {
        close(I2cHandle);
        I2cHandle = -1;
        puts("VPROC:ERROR: Specified device does not support I2C control!");
        return false;
    }
    // Recorded only after both adapter checks have passed.
    I2cBusAddr8 = busAddress;
    I2cDevicePath.assign(device, deviceLength);
    return true;
}

}  // namespace Vproc

using namespace Vproc;

extern "C" BYTE MDINI2C_Write(BYTE /*slaveId*/, WORD regAddr, BYTE* data, WORD bytes)
{
    if (bytes == 0) {
        return kI2cOk;
    }
    // Registers are two bytes wide, so 70 bytes at register 0x100 go out as 32 at 0x100, 32 at
    // 0x110 and 6 at 0x120.
    for (unsigned offset = 0; offset < bytes; offset += kI2cChunkBytes) {
        if (I2cHandle < 0) {
            return kI2cClosed;
        }
        const unsigned length = bytes - offset < kI2cChunkBytes ? bytes - offset : kI2cChunkBytes;
        const WORD reg = static_cast<WORD>(regAddr + offset / 2);
        if (data == nullptr) {
            continue;  // nothing to send from
        }
        BYTE buffer[kI2cChunkBytes + 2];
        // The register address leads the message, high byte first, followed by the data.
        buffer[0] = static_cast<BYTE>(reg >> 8);
        buffer[1] = static_cast<BYTE>(reg);
        SwapWordsInto(buffer + 2, data + offset, length);
        i2c_msg message{};
        message.addr = static_cast<__u16>(I2cBusAddr8 >> 1);
        message.flags = 0;
        message.len = static_cast<__u16>(length + 2);
        message.buf = buffer;
        i2c_rdwr_ioctl_data request{&message, 1};
        if (ioctl(I2cHandle, I2C_RDWR, &request) < 0) {
            ++LAST_I2C_NACK;
            printf("Write address %04x fail! (bytes=%d)\n", reg, static_cast<int>(length));
            fflush(stdout);
            perror("I2C_RDWR");
            return kI2cFailed;  // chunks already sent stay written
        }
        LAST_I2C_NACK = 0;
    }
    return kI2cOk;
}

extern "C" BYTE MDINI2C_Read(BYTE /*slaveId*/, WORD regAddr, BYTE* data, WORD bytes)
{
    if (bytes == 0) {
        return kI2cOk;
    }
    for (unsigned offset = 0; offset < bytes; offset += kI2cChunkBytes) {
        const unsigned length = bytes - offset < kI2cChunkBytes ? bytes - offset : kI2cChunkBytes;
        const WORD reg = static_cast<WORD>(regAddr + offset / 2);
        if (data == nullptr) {
            continue;  // nowhere to read into
        }
        if (I2cHandle < 0) {
            return kI2cClosed;
        }
        BYTE address[2] = {static_cast<BYTE>(reg >> 8), static_cast<BYTE>(reg)};
        // Both messages go in one I2C_RDWR call, so a repeated start, not a stop, separates
        // setting the address from reading.
        i2c_msg messages[2]{};
        messages[0].addr = static_cast<__u16>(I2cBusAddr8 >> 1);
        messages[0].flags = 0;
        messages[0].len = 2;
        messages[0].buf = address;
        messages[1].addr = messages[0].addr;
        messages[1].flags = I2C_M_RD;
        messages[1].len = static_cast<__u16>(length);
        messages[1].buf = data + offset;
        i2c_rdwr_ioctl_data request{messages, 2};
        if (ioctl(I2cHandle, I2C_RDWR, &request) < 0) {
            ++LAST_I2C_NACK;
            printf("Read address %04x fail! (bytes=%d)\n", reg, static_cast<int>(length));
            fflush(stdout);
            perror("I2C_RDWR");
            return kI2cFailed;
        }
        LAST_I2C_NACK = 0;
        // Swapped only after success; when a later chunk fails, earlier ones are already in host
        // order.
        SwapWordsInPlace(data + offset, length);
    }
    return kI2cOk;
}
