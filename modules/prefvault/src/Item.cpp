/*
 * Gives tree items their place and their names: each item stores its name, its depth and a counted
 * link to its parent, and its paths, Lua expressions and root are found by following those links
 * upwards. Path building recurses to the root first and appends one step per level on the way
 * back. The same code keeps script values alive through registry references, which are released on
 * the state's main thread, maps declaration words to type codes, and holds a parse context for
 * each native thread.
 */
#include "Object.h"

#include <cstring>

#include "LuaCode.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;

namespace Prefvault {

lua_State* MainThread(lua_State* L)
{
    if (L == nullptr) {
        return nullptr;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main != nullptr ? main : L;
}

ScriptRef::ScriptRef(lua_State* L, int index) : m_main(MainThread(L))
{
    // luaL_ref pops the value it stores, so a copy is pushed first and the caller's slot stays as
    // it was.
    lua_pushvalue(L, index);
    m_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

ScriptRef::~ScriptRef()
{
    // luaL_ref returns the negative LUA_REFNIL for a nil value and takes no registry slot, so
    // there is nothing to release; Push gives nil back for such a reference.
    if (m_ref > 0 && m_main != nullptr) {
        luaL_unref(m_main, LUA_REGISTRYINDEX, m_ref);
    }
}

void ScriptRef::Push(lua_State* L) const
{
    if (m_ref > 0) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
    } else {
        lua_pushnil(L);
    }
}

bool TypeOfWord(const char* word, int& code)
{
    struct Word {
        const char* text;
        int code;
    };
    static const Word words[] = {
        {"any", kTypeAny},     {"ANY", kTypeAny},       {"int", kTypeInt},
        {"integer", kTypeInt}, {"double", kTypeDouble}, {"number", kTypeDouble},
        {"bool", kTypeBool},   {"boolean", kTypeBool},  {"string", kTypeString},
    };
    // On a null or unknown word, code keeps the value the caller gave it.
    if (word == nullptr) {
        return false;
    }
    for (const Word& w : words) {
        if (std::strcmp(word, w.text) == 0) {
            code = w.code;
            return true;
        }
    }
    return false;
}

namespace {
thread_local ParseContext* t_parse = nullptr;
}

ParseContext* CurrentParse()
{
    return t_parse;
}

void SetCurrentParse(ParseContext* context)
{
    t_parse = context;
}

}  // namespace Prefvault

using Prefvault::RefCountedObjectPtr;

LuaConfigure::ConfigureItem::ConfigureItem(const std::string& name, ConfigureItem* parent, lua_State* L)
    : m_plainName(LuaCode::IsIdentifier(name)), m_noPersist(false),
      m_depth(static_cast<std::uint16_t>(parent != nullptr ? parent->m_depth + 1 : 0)), m_name(name),
      m_parent(parent), m_L(Prefvault::MainThread(L))
{}

LuaConfigure::ConfigureItem::~ConfigureItem()
{
    VL_LOG(3, luabinding_module_name, "Destroy '%s'.\n", m_name.c_str());
}

// The name and the parent of an item never change once it is made, so paths are built
// without taking locks: holding the item's lock while asking the parent would take locks
// child first, against the parent-first order of every walk of the tree.
void LuaConfigure::ConfigureItem::WhoAmI(std::string& out)
{
    ConfigureItem* parent = m_parent.get();
    if (parent == nullptr) {
        out = m_name;
        return;
    }
    parent->WhoAmI(out);
    if (!parent->IsArray()) {
        if (!out.empty()) {
            out += '.';
        }
        out += m_name;
        return;
    }
    // An array whose own path is empty adds no brackets, so the instance name alone becomes the
    // path.
    if (out.empty()) {
        out = m_name;
        return;
    }
    out += '[';
    // Digits with an optional leading minus go in bare, other names in quotes: below an array at
    // path "list", "12" gives list[12] and "1a" gives list['1a'].
    bool numeric = !m_name.empty() && ((m_name[0] >= '0' && m_name[0] <= '9') || m_name[0] == '-');
    for (std::size_t i = 1; numeric && i < m_name.size(); ++i) {
        numeric = m_name[i] >= '0' && m_name[i] <= '9';
    }
    if (numeric) {
        out += m_name;
        out += ']';
    } else {
        out += '\'';
        out += m_name;
        out += "']";
    }
}

void LuaConfigure::ConfigureItem::LuaReference(std::string& out)
{
    ConfigureItem* parent = m_parent.get();
    if (parent == nullptr) {
        out = LuaCode::RootExpression(m_name);
        return;
    }
    parent->LuaReference(out);
    out += parent->IsArray() ? LuaCode::InstanceExpression(m_name) : LuaCode::MemberExpression(m_name);
}

std::string LuaConfigure::ConfigureItem::LuaWhoAmI()
{
    std::string out;
    WhoAmI(out);
    return out;
}

RefCountedObjectPtr<LuaConfigure::Object> LuaConfigure::ConfigureItem::GetParent() const
{
    ConfigureItem* parent = m_parent.get();
    // Arrays are objects too, so an array instance gets its array here; a root gets a null
    // pointer.
    if (parent == nullptr || !parent->IsObject()) {
        return RefCountedObjectPtr<Object>();
    }
    return RefCountedObjectPtr<Object>(static_cast<Object*>(parent));
}

RefCountedObjectPtr<LuaConfigure::Object> LuaConfigure::ConfigureItem::GetRoot() const
{
    // A root has no root of its own: it yields null, not itself.
    if (m_parent.get() == nullptr) {
        return RefCountedObjectPtr<Object>();
    }
    const ConfigureItem* item = this;
    while (item->m_parent.get() != nullptr) {
        item = item->m_parent.get();
    }
    if (!item->IsObject()) {
        return RefCountedObjectPtr<Object>();
    }
    return RefCountedObjectPtr<Object>(static_cast<Object*>(const_cast<ConfigureItem*>(item)));
}

LuaConfigure::Object* LuaConfigure::ConfigureItem::AsObject()
{
    return IsObject() ? static_cast<Object*>(this) : nullptr;
}

LuaConfigure::Property* LuaConfigure::ConfigureItem::AsProperty()
{
    return IsProperty() ? static_cast<Property*>(this) : nullptr;
}

}  // namespace VESPERLIB
