// Files of the native tests: a path in /tmp per test, tag and process, and whole-file writes.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

namespace PrefvaultTest {

inline std::string TempPath(const std::string& test, const std::string& tag)
{
    return "/tmp/prefvault_" + test + "_" + tag + "_" + std::to_string(::getpid()) + ".lua";
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace PrefvaultTest
