// The configuration item tree: objects with named members, arrays of instances of one
// declaration, typed properties, and the dummies made on the fly for undeclared names.
//
// Ownership: a parent holds each child through a counted pointer in its children map and
// each child holds its parent the same way, so that a script holding only a member keeps
// the whole tree working. The cycle this makes is broken by the module (Registry.h): a tree
// that left the registry, or a subtree that left its parent, is dismantled once nothing
// outside the tree holds any of its items.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <vesper_luabind/LuaBind.h>
#include <vesper_luabind/Thread.h>

#include "prefvault/LuaConfigure.h"
#include "Support.h"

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

// True when an item at `depth` levels below its root would be too deep.
bool TooDeepFor(int depth);

// Pushes the weak table that maps objects to their live userdata.
void PushUserdataCache(lua_State* L);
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
    virtual int DumpItems(const std::string& pattern, std::map<std::string, std::string>& out, bool objectsOnly) = 0;
    virtual int DumpPersistItems(std::map<std::string, std::string>& out) = 0;
    virtual int DumpItems(const std::string& pattern, std::map<std::string, SmartValue>& out, bool objectsOnly) = 0;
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

// Byte-wise order of names (unsigned bytes, a prefix first), written out for the short
// names of configuration members, where a library call per comparison costs more.
struct NameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept
    {
        std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) {
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
            }
        }
        return a.size() < b.size();
    }
};

// Members by name, in byte-wise order. The key views the child's own name, which never
// changes and lives as long as the child.
using ChildMap = std::map<std::string_view, Prefvault::RefCountedObjectPtr<LuaConfigure::ConfigureItem>, NameOrder>;

class LuaConfigure::Object : public ConfigureItem {
public:
    Object(const std::string& name, ConfigureItem* parent, lua_State* L);
    ~Object() override;

    using ConfigureItem::ParseDeclaration;

    void ParseDeclaration(lua_State* L, int index) override;
    int DumpItems(const std::string& pattern, std::map<std::string, std::string>& out, bool objectsOnly) override;
    int DumpPersistItems(std::map<std::string, std::string>& out) override;
    int DumpItems(const std::string& pattern, std::map<std::string, SmartValue>& out, bool objectsOnly) override;
    int DumpChanges(std::map<std::string, int>& out, bool all) override;
    int TriggerChanged() override;
    int CheckChangeMark() override;
    void ResetChanges() override;
    bool IsObject() const override { return true; }

    virtual bool LoadFile(const char* path);
    virtual bool SaveFile();
    virtual bool SaveTo(const char* path);
    virtual int DumpTable(lua_State* L);
    virtual int AssignTable(lua_State* L);
    virtual int DynamicIndex(lua_State* L);
    // The read hook with the userdata cache at stack slot `cache` (0: look it up).
    int IndexWithCache(lua_State* L, int cache);
    virtual int DynamicNewIndex(lua_State* L);
    // The bodies of the read hook, the write hook and FromTable: they return false (-1)
    // with a kept script error (Declaration.h) that the hooks raise after every lock and
    // native object of the body is gone.
    bool ReadMember(lua_State* L, int cache);
    bool WriteMember(lua_State* L);
    int ApplyTable(lua_State* L);

    RefCountedObjectPtr<Property> GetPropertyObject(const char* name);

    // Tree plumbing used by the module.
    void PushTable(lua_State* L);                 // DumpTable's table
    bool AssignFrom(lua_State* L, int index);     // AssignTable of the table at index
    // Enters a child under its name, replacing (and detaching) one of the same name.
    void SetChild(ConfigureItem* child);
    ConfigureItem* FindChild(std::string_view name);
    // Takes every member out (children first), breaking the parent links of the subtree.
    void Dismantle();
    // True when nothing outside the tree holds this object or an item below it; `held` is
    // how many references the caller itself holds on this object.
    bool Unreachable(int held);
    std::size_t ChildCount();
    void SetNoPersist(bool value) { m_noPersist = value; }
    // The persistent items below an object whose own expression is `reference`, as
    // (expression, literal) pairs in the order of the children.
    struct PersistSink {
        virtual ~PersistSink() = default;
        virtual void Add(std::string& expression, const std::string& literal) = 0;
    };
    int CollectPersist(const std::string& reference, PersistSink& out);
    // Visits the children in name order under the object's lock. A child that may run a
    // script callback (an object, or a property with callbacks) is held while visited, and a
    // change of the children map by such a callback is followed.
    template <class Visit>
    void ForEachChild(Visit visit);
    const std::string& FileName() const { return m_fileName; }

protected:
    // SaveTo in three steps (Persistence.cpp): collect the persistent lines of the tree,
    // format them as the file's text, replace the file with it.
    struct SaveText;
    void CollectSaveLines(SaveText& lines);
    static void FormatSaveFile(SaveText& lines);
    bool ReplaceSavedFile(const char* path, const SaveText& lines);

    void ParseMembers(lua_State* L, int declaration);
    // Creates a member for a written value (write hook and new members); refused, with a
    // log line, below the depth limit.
    void CreateMember(lua_State* L, const std::string& name, int valueIndex, bool logInvalid);
    void LogTooDeep(const std::string& name);
    // Declarations: a nested member is refused (a script error of InstanceOf) when it would
    // lie below the depth limit or when its declaration is one of those it lies in.
    bool MayDeclareMember(lua_State* L, int declaration, const std::string& name);
    bool MayHoldMembers();

    ChildMap m_children;
    std::uint32_t m_generation = 0;  // counts changes of the children map
    std::unique_ptr<Prefvault::ScriptRef> m_onChanged;
    std::string m_fileName;
    std::size_t m_saveBytesHint = 0;  // size of the last saved file, to size the next one
    std::size_t m_saveLinesHint = 0;
};

class LuaConfigure::Array : public Object {
public:
    Array(const std::string& name, ConfigureItem* parent, lua_State* L) : Object(name, parent, L) {}

    using ConfigureItem::ParseDeclaration;
    void ParseDeclaration(lua_State* L, int index) override;
    bool IsArray() const override { return true; }

private:
    void CreateInstance(lua_State* L, const std::string& name, int item);
};

class LuaConfigure::DummyObject : public Object {
public:
    DummyObject(const std::string& name, ConfigureItem* parent, lua_State* L);
    bool IsDummy() const override { return true; }
};

class LuaConfigure::Property : public ConfigureItem {
public:
    Property(const std::string& name, ConfigureItem* parent, lua_State* L);
    ~Property() override;

    using ConfigureItem::ParseDeclaration;

    void ParseDeclaration(lua_State* L, int index) override;
    int DumpItems(const std::string& pattern, std::map<std::string, std::string>& out, bool objectsOnly) override;
    int DumpPersistItems(std::map<std::string, std::string>& out) override;
    int DumpItems(const std::string& pattern, std::map<std::string, SmartValue>& out, bool objectsOnly) override;
    int DumpChanges(std::map<std::string, int>& out, bool all) override;
    int TriggerChanged() override;
    int CheckChangeMark() override;
    void ResetChanges() override;
    bool IsProperty() const override { return true; }

    virtual void SimpleDeclaration(int value);
    virtual void SimpleDeclaration(double value);
    virtual void SimpleDeclaration(const char* value);
    virtual void SimpleDeclaration(const std::string& value);
    virtual void AnyDeclaration();
    virtual void ResetDefault();

    // Reads: the permission check and onRead first.
    bool TryGet();
    bool Selected(const std::string& pattern, bool objectsOnly, std::string& path);
    operator int();
    operator double();
    // The text stays valid until the value next changes; ReadText copies it.
    operator const char*();
    std::string ReadText();

    int InternalGetInt();
    double InternalGetDouble();
    std::string InternalGetString();
    bool InternalGetChanged();
    int GetType();
    int DeclaredType();

    Property& operator=(int value);
    Property& operator=(double value);
    Property& operator=(const char* value);
    Property& operator=(const std::string& value);

    void InternalSetInt(int value);
    void InternalSetDouble(double value);
    void InternalSetString(const char* value);
    void InternalSetChanged(bool value);

    // Pushes the value as a script sees it (read hook, ToTable); false for a type code
    // that has no Lua form, in which case nothing is pushed.
    bool PushValue(lua_State* L);
    // Writes a script value (string, number, boolean, nil); false for other kinds.
    bool AssignLua(lua_State* L, int index);

    bool Persistent();
    bool HasCallbacks() const { return m_callbacks != nullptr; }
    // The saved literal of the value; false when the property is not persistent.
    bool PersistLiteral(std::string& out);

protected:
    struct Callbacks {
        Prefvault::ScriptRef onRead;
        Prefvault::ScriptRef onWrite;
        Prefvault::ScriptRef onChanged;
    };

    template <class T>
    void Assign(T value);
    void Assign(const char* value);
    void AssignText(const char* value);
    template <class Pusher>
    bool CallOnWrite(Pusher pushValue);
    template <class PushOld, class PushNew>
    void CallOnChanged(PushOld pushOld, PushNew pushNew);
    bool Readable() const { return (m_access & 1) != 0; }
    bool Writable() const { return (m_access & 2) != 0; }
    bool HasCallback(Prefvault::ScriptRef Callbacks::*which) const
    {
        return m_callbacks && (m_callbacks.get()->*which).IsSet() && m_L != nullptr;
    }
    Callbacks& EnsureCallbacks();
    // A property declared "any" takes the type of each written value.
    void FollowWrittenType(std::uint8_t code);
    void PushSelfAndParent(lua_State* L);

    std::uint8_t m_declaredType;
    std::uint8_t m_currentType;
    std::uint8_t m_access;
    // The three flags share a byte (the size of a property is a memory target) and, like
    // the value, are read and written under m_lock once the property is declared.
    bool m_changed : 1;
    bool m_hasValue : 1;    // m_value was ever set: an unset text reads as nil, and a first
                            // write counts as a change whatever it writes
    bool m_hasDefault : 1;  // the declaration gave a value (ResetDefault brings it back)
    int m_changeMark;
    SmartValue m_value;
    SmartValue m_default;
    std::unique_ptr<Callbacks> m_callbacks;
};

class LuaConfigure::DummyProperty : public Property {
public:
    DummyProperty(const std::string& name, ConfigureItem* parent, lua_State* L);
    bool IsDummy() const override { return true; }
};

template <class Visit>
void LuaConfigure::Object::ForEachChild(Visit visit)
{
    CriticalLock::Scoped guard(m_lock);
    auto it = m_children.begin();
    while (it != m_children.end()) {
        ConfigureItem* child = it->second.get();
        if (child == nullptr) {
            ++it;
            continue;
        }
        bool scripted = child->IsObject() || (child->IsProperty() && static_cast<Property*>(child)->HasCallbacks());
        if (!scripted) {
            visit(child);
            ++it;
            continue;
        }
        RefCountedObjectPtr<ConfigureItem> hold(child);
        std::uint32_t generation = m_generation;
        visit(child);
        if (generation != m_generation) {
            it = m_children.upper_bound(std::string_view(hold->NameText()));
        } else {
            ++it;
        }
    }
}

}  // namespace VESPERLIB
