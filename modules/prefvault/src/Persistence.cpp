// Saving a tree as a Lua chunk of assignments, and loading one back through the field writes.
#include <ctime>

#include "AtomicFile.h"
#include "Items.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::VL_LOG;
using LuaBinding::luabinding_module_name;
using Object = LuaConfigure::Object;

bool Object::SaveTo(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    std::map<std::string, std::string> items;
    DumpPersistItems(items);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);

    std::string content;
    std::size_t size = 64 + m_name.size();
    for (const auto& item : items) {
        size += item.first.size() + item.second.size() + 4;
    }
    content.reserve(size);
    content += "-- Configure of object '";
    // The header is a comment line: a line break in the name would end it.
    for (char c : m_name) {
        content += (c == '\n' || c == '\r') ? ' ' : c;
    }
    content += "', saved at ";
    content += stamp;
    content += '\n';
    for (const auto& item : items) {
        content += item.first;
        content += " = ";
        content += item.second;
        content += '\n';
    }

    std::string error;
    bool saved;
    {
        CriticalLock::Scoped guard(m_lock);
        saved = Prefvault::ReplaceFile(path, content, error);
    }
    if (!saved) {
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
        VL_LOG(0, luabinding_module_name, "Invalid LUA state or empty filename '%s', could not load from file.\n",
               path != nullptr ? path : "");
        return false;
    }
    {
        CriticalLock::Scoped guard(m_lock);
        m_fileName = path;
    }
    lua_State* L = m_L;
    if (!lua_checkstack(L, 2)) {
        return false;
    }
    // Text chunks only: a saved file is text, and a precompiled chunk can break the VM.
    if (luaL_loadfilex(L, path, "t") != LUA_OK) {
        VL_LOG(-1, luabinding_module_name, "Fail to load configure file '%s' for object '%s'.\n", path, m_name.c_str());
        lua_pop(L, 1);
        return false;
    }
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        VL_LOG(-1, luabinding_module_name, "Fail to load configure file '%s' with errors: %s\n", path,
               message != nullptr ? message : "");
    }
    lua_pop(L, 1);
    return true;
}

}  // namespace VESPERLIB
