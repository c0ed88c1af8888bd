// Saving a tree as a Lua chunk of assignments, and loading one back through the field writes.
#include <algorithm>
#include <ctime>

#include "AtomicFile.h"
#include "FileChunk.h"
#include "Object.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;
using Object = LuaConfigure::Object;

// The lines of a saved file: the header comment, then one `expression = literal` line per
// persistent item, in path order. The children's name order almost always gives that order,
// so the lines are appended as they come; only when a path comes out of order are they kept
// as pairs and sorted when the file is formatted.
struct Object::SaveText : PersistSink {
    void Add(std::string& expression, const std::string& literal) override
    {
        if (ordered && !spans.empty()) {
            const Span& previous = spans.back();
            if (!(std::string_view(text.data() + previous.start, previous.expression) < expression)) {
                ordered = false;
                for (const Span& span : spans) {
                    sorted.emplace_back(text.substr(span.start, span.expression),
                                        text.substr(span.start + span.expression + 3, span.literal));
                }
            }
        }
        if (!ordered) {
            sorted.emplace_back(std::move(expression), literal);
            return;
        }
        spans.push_back(Span{text.size(), expression.size(), literal.size()});
        text += expression;
        text += " = ";
        text += literal;
        text += '\n';
    }
    std::size_t LineCount() const { return ordered ? spans.size() : sorted.size(); }

    struct Span {
        std::size_t start, expression, literal;
    };
    std::string header;
    std::string text;  // the header and the lines while they come in order
    bool ordered = true;
    std::vector<Span> spans;
    std::vector<std::pair<std::string, std::string>> sorted;
};

namespace {

// "-- Configure of object '<name>', saved at <local time>". The header is a comment line: a
// line break in the name would end it, so it is written as a space.
std::string SaveHeader(const std::string& name)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string header = "-- Configure of object '";
    for (char c : name) {
        header += (c == '\n' || c == '\r') ? ' ' : c;
    }
    header += "', saved at ";
    header += stamp;
    header += '\n';
    return header;
}

}  // namespace

bool Object::SaveTo(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    SaveText lines;
    CollectSaveLines(lines);
    FormatSaveFile(lines);
    return ReplaceSavedFile(path, lines);
}

void Object::CollectSaveLines(SaveText& lines)
{
    // Sized from the last save, so that the buffers grow once at most.
    std::size_t bytesHint;
    std::size_t linesHint;
    {
        CriticalLock::Scoped guard(m_lock);
        bytesHint = m_saveBytesHint;
        linesHint = m_saveLinesHint;
    }
    lines.header = SaveHeader(m_name);
    lines.text.reserve(std::max<std::size_t>(bytesHint + bytesHint / 8, 4096));
    lines.spans.reserve(linesHint + linesHint / 8 + 16);
    lines.text = lines.header;
    if (!m_noPersist) {
        std::string reference;
        LuaReference(reference);
        CollectPersist(reference, lines);
    }
}

void Object::FormatSaveFile(SaveText& lines)
{
    if (lines.ordered) {
        return;  // the text is the file already
    }
    std::stable_sort(lines.sorted.begin(), lines.sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    lines.text = lines.header;
    for (const auto& item : lines.sorted) {
        lines.text += item.first + " = " + item.second + "\n";
    }
}

bool Object::ReplaceSavedFile(const char* path, const SaveText& lines)
{
    std::string error;
    bool saved;
    {
        CriticalLock::Scoped guard(m_lock);
        m_saveBytesHint = lines.text.size();
        m_saveLinesHint = lines.LineCount();
        saved = Prefvault::ReplaceFile(path, lines.text, error);
    }
    if (!saved) {
        VL_LOG(0, luabinding_module_name, "Could not save file '%s' (%s).\n", path, error.c_str());
        VL_LOG(-1, luabinding_module_name, "Fail to save object '%s' to file '%s'.\n", m_name.c_str(), path);
        return false;
    }
    return true;
}

bool Object::SaveFile()
{
    std::string file;
    {
        CriticalLock::Scoped guard(m_lock);
        file = m_fileName;
    }
    VL_LOG(3, luabinding_module_name, "Saving object '%s' to file '%s'...\n", m_name.c_str(), file.c_str());
    if (file.empty()) {
        return true;
    }
    return SaveTo(file.c_str());
}

bool Object::LoadFile(const char* path)
{
    if (m_L == nullptr || path == nullptr || path[0] == '\0') {
        VL_LOG(0, luabinding_module_name,
               "Invalid LUA state or empty filename '%s', could not load from file.\n",
               path != nullptr ? path : "");
        return false;
    }
    {
        CriticalLock::Scoped guard(m_lock);
        m_fileName = path;
    }
    // The file runs in an environment of the registered roots only, with bounds
    // (FileChunk.h): what it may do is assign values to the trees.
    std::string message;
    switch (Prefvault::RunConfigurationFile(m_L, path, this, message)) {
    case Prefvault::FileRun::Ran:
        return true;
    case Prefvault::FileRun::NotCompiled:
        VL_LOG(-1, luabinding_module_name, "Fail to load configure file '%s' for object '%s'.\n", path,
               m_name.c_str());
        return false;
    case Prefvault::FileRun::Raised:
        // The statements before the error stay done.
        VL_LOG(-1, luabinding_module_name, "Fail to load configure file '%s' with errors: %s\n", path,
               message.c_str());
        return true;
    case Prefvault::FileRun::Refused:
        break;
    }
    VL_LOG(-1, luabinding_module_name, "Fail to load configure file '%s' with errors: %s\n", path,
           message.c_str());
    return false;
}

}  // namespace VESPERLIB
