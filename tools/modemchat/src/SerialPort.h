// Serial port layer of modemchat: a small port object over a POSIX terminal device.
//
// The port is opened raw and non-blocking, line settings go through termios, reads and
// writes wait with time-outs, and release puts back the terminal settings found at open.
// Every operation returns one of the small error codes below (0 for success) and prints
// nothing.
//
// The termios and ioctl requests go through a SerialSystem, so that tests can see (and
// refuse) what the layer asks the terminal for; the default one calls the kernel.
#pragma once

#include <termios.h>

#include <cstddef>

namespace Modemchat {

enum SerialError : int {
    kSerialOk = 0,
    kSerialUnknown = 1,  // also: a value outside the accepted set
    kSerialOpen = 2,
    kSerialClose = 3,
    kSerialFlush = 4,
    kSerialSettings = 5,
    kSerialRead = 6,
    kSerialWrite = 7,
    kSerialSelect = 8,
    kSerialTimeout = 9,
    kSerialIoctl = 10,
    kSerialPortClosed = 11,
};

// Name of an error code ("no error", "open error", ...); "unknown error" for any other value.
const char* SerialErrorText(int code);

// The terminal requests of the layer. Each returns 0 on success and -1 on failure, like
// the calls they stand for.
class SerialSystem {
public:
    virtual ~SerialSystem() = default;
    virtual int GetAttr(int fd, struct termios* settings) = 0;
    virtual int SetAttr(int fd, int when, const struct termios* settings) = 0;
    virtual int Flush(int fd, int queue) = 0;                 // tcflush
    virtual int Drain(int fd) = 0;                            // tcdrain
    virtual int InputQueued(int fd, int* count) = 0;          // FIONREAD
    virtual int OutputQueued(int fd, int* count) = 0;         // TIOCOUTQ
    virtual int GetModemLines(int fd, int* lines) = 0;        // TIOCMGET
    virtual int SetModemLines(int fd, const int* lines) = 0;  // TIOCMSET
};

// The kernel's terminal calls.
SerialSystem& KernelSerialSystem();

struct SerialPrivate;

enum SerialFlowControl : int { kFlowNone = 0, kFlowHardware = 1, kFlowSoftware = 2 };
enum SerialParity : int { kParityNone = 0, kParityOdd = 1, kParityEven = 2 };

constexpr std::size_t kSerialDeviceMax = 30;

struct SerialPort {
    char device[kSerialDeviceMax + 1];
    SerialPrivate* priv;  // descriptor, settings saved at open, terminal requests
    int baud;
    int data_bits;
    int stop_bits;
    int flow_control;
    int parity;
    int open;
    int dtr;
    int rts;
};

// A closed port with the initial values ("/dev/ttyS0", 115200, 8 data bits, 1 stop bit,
// no flow control, no parity); nullptr when memory runs out. `system` must outlive the port.
SerialPort* SerialCreate();
SerialPort* SerialCreate(SerialSystem& system);

// Keeps at most the first 30 characters of `path`.
void SerialSetDevice(SerialPort* port, const char* path);

// 0, 2 (the device cannot be opened) or 5 (its settings cannot be read or made raw).
int SerialOpen(SerialPort* port);
// 0, 3 or 11; clears the open flag.
int SerialClose(SerialPort* port);

// Setters: 0, 1 (value outside the accepted set, nothing changed) or 5 (the terminal
// refused, nothing changed). On success the new value is kept in the port object.
int SerialSetBaud(SerialPort* port, int baud);
int SerialSetDataBits(SerialPort* port, int bits);
int SerialSetParity(SerialPort* port, int parity);
int SerialSetStopBits(SerialPort* port, int bits);
int SerialSetFlowControl(SerialPort* port, int flow);
// 0, 1 or 10 (the modem lines cannot be read or written).
int SerialSetDtr(SerialPort* port, int on);
int SerialSetRts(SerialPort* port, int on);

// Discards both queues: 0, 4 or 11.
int SerialFlush(SerialPort* port);
// Discards only the input queue: 0, 4 or 11. Bytes written before stay on their way.
int SerialFlushInput(SerialPort* port);
// Waits until everything written has left the port, for at most `wait_ms`:
// 0, 4 (the terminal failed), 9 (still not sent) or 11.
int SerialDrain(SerialPort* port, int wait_ms);

// Bytes waiting to be read: 0, 10 (with 0 reported) or 11.
int SerialBytesAvailable(SerialPort* port, int* count);
// Reads and drops the bytes waiting now: 0, 6 or 11.
int SerialDiscardInput(SerialPort* port);

// One read or write without waiting: 0, 6 / 7 (with 0 reported) or 11.
int SerialRead(SerialPort* port, void* buffer, std::size_t size, std::size_t* got);
int SerialWrite(SerialPort* port, const void* data, std::size_t length, std::size_t* written);

// Waits up to `wait_ms` for the port to turn readable (writable), then one read (write):
// 0 (the count may be short, and 0 at end of file), 6 / 7, 8, 9 or 11.
int SerialReadTimed(SerialPort* port, void* buffer, std::size_t size, std::size_t* got, int wait_ms);
int SerialWriteTimed(SerialPort* port, const void* data, std::size_t length, std::size_t* written,
                     int wait_ms);
// Waits until `size` bytes are waiting or `wait_ms` has passed since the call, then reads
// once: 0, 6, 8, 9 (nothing arrived in time) or 11.
int SerialReadWithTotalWait(SerialPort* port, void* buffer, std::size_t size, std::size_t* got, int wait_ms);

// "device: ..., baud: ..., ..." in a static 512-byte text, valid until the next call.
const char* SerialDescribe(const SerialPort* port);

// Flushes, puts back the settings found at open and closes; then frees the port. When the
// old settings cannot be put back, release stops there: the port stays open and is not freed.
void SerialRelease(SerialPort* port);

// For the handler of a terminating signal: drops unread input and puts back the settings
// found at open on the port that was opened last (through the kernel's terminal calls) and
// is still open, while the program cannot come back to SerialRelease. Async-signal-safe;
// does nothing when no such port is open. A port on another SerialSystem than the kernel's
// is never touched.
void SerialRestoreForExit();

}  // namespace Modemchat
