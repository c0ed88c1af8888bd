// Redirects a descriptor (standard output or standard error) into an in-memory file for
// a while, so that a test can read the log lines written to it.
#pragma once

#include <string>

namespace VesperTest {

class FdCapture {
public:
    explicit FdCapture(int fd);  // starts capturing
    ~FdCapture();                // restores the descriptor
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    bool Ok() const { return m_file >= 0; }
    std::string Text() const;  // everything written so far
    void Restore();

private:
    int m_fd;
    int m_saved;
    int m_file;
};

}  // namespace VesperTest
