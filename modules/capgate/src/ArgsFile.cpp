#include "ArgsFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include "Log.h"

using VESPERLIB::LuaBinding::RefCountedObjectPtr;

namespace Capgate {

ArgsFile::ArgsFile(const RecordLayout& layout, int descriptor, std::string path)
    : m_layout(layout), m_descriptor(descriptor), m_path(std::move(path)), m_record()
{
    Reset();
}

ArgsFile::~ArgsFile()
{
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
}

bool ArgsFile::HandOver()
{
    if (m_descriptor < 0) {
        return false;
    }
    ssize_t written = -1;
    do {
        written = write(m_descriptor, m_record, m_layout.size);
    } while (written < 0 && errno == EINTR);
    // A short write is not finished with a second one: the driver would take the rest for
    // a record of its own.
    return written == static_cast<ssize_t>(m_layout.size);
}

bool ArgsFile::HandOverOrReport()
{
    if (HandOver()) {
        return true;
    }
    PrintError(m_layout.writeFailure);
    return false;
}

ArgsFile::Outcome ArgsFile::Accept(const uint8_t* record)
{
    if (std::memcmp(record, m_record, m_layout.size) == 0) {
        return Outcome::Unchanged;
    }
    std::memcpy(m_record, record, m_layout.size);
    if (m_descriptor < 0) {
        return Outcome::InvalidHandle;
    }
    return HandOverOrReport() ? Outcome::Written : Outcome::WriteFailed;
}

namespace {

// Opens an arguments file write-only, without creating it; prints the error line and returns
// -1 when the path is null or cannot be opened.
int OpenArgumentsFile(const char* path)
{
    if (path == nullptr) {
        PrintError("Invalid arguments proc file specified!");
        return -1;
    }
    // Close-on-exec: a program the host starts must not inherit a driver's file.
    int descriptor = -1;
    do {
        descriptor = open(path, O_WRONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        PrintError(std::string("Could not open the arugments proc file of '") + path + "'");
    }
    return descriptor;
}

// Opens the file and makes the object around its descriptor; the path is copied before the
// file is opened so that nothing can fail while a descriptor has no owner.
template <class Args>
RefCountedObjectPtr<Args> Make(const char* path)
{
    std::string kept = path != nullptr ? path : "";
    const int descriptor = OpenArgumentsFile(path);
    if (descriptor < 0) {
        return nullptr;
    }
    Args* args = new (std::nothrow) Args(descriptor, std::move(kept));
    if (args == nullptr) {
        close(descriptor);
    }
    return RefCountedObjectPtr<Args>(args);
}

}  // namespace

// ---- video input ------------------------------------------------------------------------------

AmbaVinArgs::AmbaVinArgs(int descriptor, std::string path) : ArgsFile(kVinLayout, descriptor, std::move(path))
{}

RefCountedObjectPtr<AmbaVinArgs> AmbaVinArgs::createNew(const char* path)
{
    RefCountedObjectPtr<AmbaVinArgs> args = Make<AmbaVinArgs>(path);
    if (!args) {
        return nullptr;
    }
    // The driver learns the defaults at once; a failed write is reported, the object kept.
    args->HandOverOrReport();
    return args;
}

void AmbaVinArgs::ResetDefaults()
{
    Reset();
    if (Descriptor() >= 0) {
        HandOverOrReport();
    }
}

// ---- audio input ------------------------------------------------------------------------------

AmbaAinArgs::AmbaAinArgs(int descriptor, std::string path) : ArgsFile(kAinLayout, descriptor, std::move(path))
{}

RefCountedObjectPtr<AmbaAinArgs> AmbaAinArgs::createNew(const char* path)
{
    return Make<AmbaAinArgs>(path);
}

void AmbaAinArgs::ResetDefaults()
{
    Reset();
}

}  // namespace Capgate
