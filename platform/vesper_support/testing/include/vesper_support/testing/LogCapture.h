// LogCapture: collects the messages of VL_LOG while it lives, for tests (vesper_support_testing).
//
//     VESPERLIB::LuaBinding::LogCapture capture;          // messages stop reaching stderr
//     ... code that logs ...
//     EXPECT_TRUE(capture.Has(-1, "Fail to save object 'enc' to file '/x'.\n"));
//     EXPECT_EQ(capture.Count(0), 2u);
//
// The previous sink is restored when the capture ends. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "vesper_support/Log.h"
#include "vesper_support/testing/LogSink.h"

namespace VESPERLIB {
namespace LuaBinding {

class LogCapture {
public:
    struct Line {
        int level;
        std::string module;
        std::string text;
    };

    LogCapture() { SetLogSink(&LogCapture::Sink, this, &m_previous, &m_previousUser); }
    ~LogCapture() { SetLogSink(m_previous, m_previousUser); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

    // Texts of the messages of one level, in order.
    std::vector<std::string> Texts(int level) const
    {
        std::vector<std::string> out;
        for (const Line& line : Lines()) {
            if (line.level == level) {
                out.push_back(line.text);
            }
        }
        return out;
    }

    std::size_t Count(int level) const { return Texts(level).size(); }

    // True when a message of that level has exactly that text.
    bool Has(int level, const std::string& text) const
    {
        for (const Line& line : Lines()) {
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }

    // True when any message (of any level) contains the fragment.
    bool Mentions(const std::string& fragment) const
    {
        for (const Line& line : Lines()) {
            if (line.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
    }

private:
    static void Sink(int level, const char* module, const char* text, void* user)
    {
        LogCapture* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_lines.push_back(Line{level, module, text});
    }

    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    LogSink m_previous = nullptr;
    void* m_previousUser = nullptr;
};

}  // namespace LuaBinding
}  // namespace VESPERLIB
