// A whole file's bytes at once, for tests that look at what a program wrote and for /proc.
#pragma once

#include <string>

namespace VesperTest {

// The file's content; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The same, telling a missing or unreadable file (false, `text` empty) from an empty one.
bool ReadFile(const std::string& path, std::string& text);

}  // namespace VesperTest
