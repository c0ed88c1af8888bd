/*
 * Reads a whole file through a stream; the form returning a string drops the success flag of the
 * other.
 */
#include "vesper_testsupport/ReadFile.h"

#include <fstream>
#include <sstream>

namespace VesperTest {

bool ReadFile(const std::string& path, std::string& text)
{
    text.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    // Copies up to end of file without asking for a size, which /proc files commonly report as 0.
    all << in.rdbuf();
    text = all.str();
    return true;
}

std::string ReadFile(const std::string& path)
{
    std::string text;
    ReadFile(path, text);
    return text;
}

}  // namespace VesperTest
