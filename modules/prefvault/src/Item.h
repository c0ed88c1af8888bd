// The configuration item tree: objects with named members (Object.h), arrays of instances
// of one declaration (Object.h), typed properties (Property.h), and the dummies made on the
// fly for undeclared names (Dummy.h). This header has what every item shares: the counted
// base class, the depth limit, the type codes and the script references items keep.
//
// Ownership: a parent holds each child through a counted pointer in its children map and
// each child holds its parent the same way, so that a script holding only a member keeps
// the whole tree working. The cycle this makes is broken by the module (Registry.h): a tree
// that left the registry, or a subtree that left its parent, is dismantled once nothing
// outside the tree holds any of its items.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <vesper_luabind/LuaBind.h>
#include <vesper_luabind/Thread.h>

#include "Support.h"
#include "prefvault/LuaConfigure.h"

namespace VESPERLIB {

using LuaBinding::RefCountedObjectPtr;

namespace Prefvault {

using LuaBinding::RefCountedObjectPtr;

// The main thread of L's state: items keep it instead of the thread that created them, so
// that a coroutine that declared a tree may end and be collected.
lua_State* MainThread(lua_State* L);

// A script value kept by native code, as a registry reference.
class ScriptRef {
public:
    ScriptRef() = default;
    // Takes the value at `index` of L; the reference is released through L's main thread.
    ScriptRef(lua_State* L, int index);
    ~ScriptRef();
    ScriptRef(const ScriptRef&) = delete;
    ScriptRef& operator=(const ScriptRef&) = delete;

    bool IsSet() const { return m_ref > 0; }
    void Push(lua_State* L) const;

private:
    lua_State* m_main = nullptr;
    int m_ref = 0;
};

// No item lies more than this many levels below its root: declarations, dummy members made
// by reads and writes, and tables written over members all stop here. Every walk of a tree
// recurses once per level, so this also bounds the native stack a tree can take (a host
// thread with a small stack must be able to run any of them).
const int kMaxDepth = 32;

enum TypeCode : std::uint8_t { kTypeAny = 0, kTypeInt = 1, kTypeDouble = 2, kTypeBool = 3, kTypeString = 4 };

// The type code of a declaration word; false for words that name no property type.
bool TypeOfWord(const char* word, int& code);

// Collects the first conversion failure of a declaration, so that the error is raised only
// once the half-built tree is gone.
struct ParseContext {
    std::string error;
    // The declaration tables being built, outermost first (to find one inside itself).
    std::vector<const void*> open;
    bool Failed() const { return !error.empty(); }
};
ParseContext* CurrentParse();

void SetCurrentParse(ParseContext* context);

}  // namespace Prefvault

// Items are counted from more than one thread (native code dumping a tree holds its objects
// while a script writes and drops userdata), so their count is atomic: the binding layer's
// counted base with an atomic counter, which keeps the size of the plain one.
class LuaConfigure::ConfigureItem : public LuaBinding::RefCountedObjectType<std::atomic<int>> {
public:
    ConfigureItem(const std::string& name, ConfigureItem* parent, lua_State* L);
    ~ConfigureItem() override;

    // Levels below the root (a root is at 0).
    int Depth() const { return m_depth; }

    // Builds this item from the declaration at stack slot `index` of L.
    virtual void ParseDeclaration(lua_State* L, int index) = 0;
    // The same for a declaration held by a LuaRef.
    void ParseDeclaration(lua_State* L, LuaBinding::LuaRef& declaration)
    {
        declaration.push(L);
        ParseDeclaration(L, lua_gettop(L));
        lua_pop(L, 1);
    }
    // With the item's own Lua state.
    void ParseDeclaration(LuaBinding::LuaRef& declaration) { ParseDeclaration(m_L, declaration); }
    virtual int DumpItems(const std::string& pattern, std::map<std::string, std::string>& out,
                          bool objectsOnly) = 0;
    virtual int DumpPersistItems(std::map<std::string, std::string>& out) = 0;
    virtual int DumpItems(const std::string& pattern, std::map<std::string, SmartValue>& out,
                          bool objectsOnly) = 0;
    virtual int DumpChanges(std::map<std::string, int>& out, bool all) = 0;
    virtual int TriggerChanged() = 0;
    virtual int CheckChangeMark() = 0;
    virtual void ResetChanges() = 0;
    virtual void WhoAmI(std::string& out);
    virtual bool IsProperty() const { return false; }
    virtual bool IsObject() const { return false; }
    virtual bool IsArray() const { return false; }
    virtual bool IsDummy() const { return false; }
    virtual const char* Name() const { return m_name.c_str(); }
    virtual RefCountedObjectPtr<Object> GetParent() const;
    virtual RefCountedObjectPtr<Object> GetRoot() const;

    std::string LuaWhoAmI();
    // A Lua expression that reaches this item from the global table; the same text as the
    // item path wherever the path is itself safe Lua.
    void LuaReference(std::string& out);

    const std::string& NameText() const { return m_name; }
    ConfigureItem* ParentItem() const { return m_parent.get(); }
    lua_State* State() const { return m_L; }
    CriticalLock& Lock() { return m_lock; }

    // Null when the item is not of that kind.
    Object* AsObject();
    Property* AsProperty();

    // The name is a Lua name, so that paths to this item can use ".name".
    bool PlainName() const { return m_plainName; }

protected:
    // The two flags come first: they fill the padding after the reference count.
    bool m_plainName;
    bool m_noPersist;  // left out of saved files (objects hide their subtree)
    std::uint16_t m_depth;
    std::string m_name;
    RefCountedObjectPtr<ConfigureItem> m_parent;
    CriticalLock m_lock;
    lua_State* m_L;
};

}  // namespace VESPERLIB
