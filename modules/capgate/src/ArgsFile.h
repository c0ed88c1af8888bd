// The argument objects: one per driver arguments file, holding the open descriptor and the
// record last accepted. AmbaVinArgs serves the video-input driver, AmbaAinArgs the
// audio-input driver; both share ArgsFile, which owns the descriptor and the write rules.
//
// Scripts hold the objects through RefCountedObjectPtr; the last reference closes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vesper_luabind/RefCountedObject.h>

#include "Records.h"

struct lua_State;

namespace Capgate {

class ArgsFile : public VESPERLIB::LuaBinding::RefCountedObjectType<int> {
public:
    ArgsFile(const ArgsFile&) = delete;
    ArgsFile& operator=(const ArgsFile&) = delete;

    // How long a hand-over waits for the driver to make room for the record (a driver
    // that reads its FIFO late); past it the hand-over is a failed write. After such a
    // failure the object's next hand-overs do not wait: they go through as soon as the
    // driver has made room, and fail at once while it has not.
    static constexpr int kHandOverWaitMs = 1000;

    enum class Outcome {
        Unchanged,      // the driver already holds the new record: nothing written
        Written,        // the whole record was handed over
        InvalidHandle,  // no descriptor to write to
        WriteFailed,    // the write failed or took only part of the record
    };

    const RecordLayout& Layout() const { return m_layout; }
    int Descriptor() const { return m_descriptor; }
    const std::string& Path() const { return m_path; }
    // The record last accepted, Layout().size bytes.
    const uint8_t* Record() const { return m_record; }

    // Takes a new record (Layout().size bytes); the object holds it from now on, whatever
    // the write does. It is written unless it equals the record the driver last received
    // whole (there is none before the first hand-over and after a failed one), so that
    // Unchanged and Written both mean the driver holds these values. The whole record goes
    // in one write; a failed write prints its error line.
    Outcome Accept(const uint8_t* record);

protected:
    // Takes ownership of the descriptor (closed by the destructor when 0 or more).
    ArgsFile(const RecordLayout& layout, int descriptor, std::string path);
    ~ArgsFile() override;

    void Reset() { ResetRecord(m_layout, m_record); }
    // One write of the whole record, once the descriptor can take it without blocking
    // (waited for at most kHandOverWaitMs). Anything short of the whole record is a failure:
    // a driver reads each write as one complete record. A driver that has gone away (a FIFO
    // without reader) is a failed write, never SIGPIPE for the host.
    bool HandOver();
    // HandOver, with the error line when it fails.
    bool HandOverOrReport();

private:
    const RecordLayout& m_layout;
    int m_descriptor;
    std::string m_path;
    uint8_t m_record[kMaxRecordSize];
    // What the driver last received whole; meaningful while m_delivered is true.
    uint8_t m_driverRecord[kMaxRecordSize];
    bool m_delivered;
    // The last hand-over ran out of its wait; cleared once the driver takes a record again.
    bool m_stalled;
};

class AmbaVinArgs : public ArgsFile {
public:
    // Opens the driver's arguments file and hands it the default record at once (an object
    // whose first write failed is returned all the same). Null when the path is null or
    // cannot be opened.
    static VESPERLIB::LuaBinding::RefCountedObjectPtr<AmbaVinArgs> createNew(const char* path);

    AmbaVinArgs(int descriptor, std::string path);

    // Back to the default record, handed to the driver at once.
    void ResetDefaults();
    // Script method: merges the table at the top of the stack (Module.cpp).
    int UpdateArgs(lua_State* L);

protected:
    ~AmbaVinArgs() override = default;
};

class AmbaAinArgs : public ArgsFile {
public:
    // Opens the driver's arguments file; nothing is written until a record changes.
    static VESPERLIB::LuaBinding::RefCountedObjectPtr<AmbaAinArgs> createNew(const char* path);

    AmbaAinArgs(int descriptor, std::string path);

    // Back to the default record; the driver keeps the old one until the next change.
    void ResetDefaults();
    int UpdateArgs(lua_State* L);

protected:
    ~AmbaAinArgs() override = default;
};

}  // namespace Capgate
