// Objects: items with named members, kept in name order; arrays, objects whose members are
// instances of one declaration. Object.cpp holds the tree plumbing and declarations,
// Dynamic.cpp the field access of scripts (the read and write hooks), Persistence.cpp saving
// and loading, Exchange.cpp the flat parameter maps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Item.h"
#include "Property.h"

namespace VESPERLIB {
namespace Prefvault {

// True when an item at `depth` levels below its root would be too deep (Dynamic.cpp, like
// the next).
bool TooDeepFor(int depth);

// Pushes the weak table that maps objects to their live userdata.
void PushUserdataCache(lua_State* L);

// A member read and a member write of `object` as its read and write hooks do them (the
// key in slot 2, the written value in slot 3), without the methods of the classes: what
// the parameter exchange and loaded files reach (Dynamic.cpp). The read pushes the value;
// the write raises "no member named '...'" where the hook did not take the value. Both
// raise script errors: call them with nothing that has a destructor alive.
int ReadMemberOf(lua_State* L, LuaConfigure::Object* object);
int WriteMemberOf(lua_State* L, LuaConfigure::Object* object);

}  // namespace Prefvault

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
using ChildMap =
    std::map<std::string_view, Prefvault::RefCountedObjectPtr<LuaConfigure::ConfigureItem>, NameOrder>;

class LuaConfigure::Object : public ConfigureItem {
public:
    Object(const std::string& name, ConfigureItem* parent, lua_State* L);
    ~Object() override;

    using ConfigureItem::ParseDeclaration;

    void ParseDeclaration(lua_State* L, int index) override;
    int DumpItems(const std::string& pattern, std::map<std::string, std::string>& out,
                  bool objectsOnly) override;
    int DumpPersistItems(std::map<std::string, std::string>& out) override;
    int DumpItems(const std::string& pattern, std::map<std::string, SmartValue>& out,
                  bool objectsOnly) override;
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
    void PushTable(lua_State* L);              // DumpTable's table
    bool AssignFrom(lua_State* L, int index);  // AssignTable of the table at index
    // Enters a child under its name, replacing (and detaching) one of the same name.
    void SetChild(ConfigureItem* child);
    ConfigureItem* FindChild(std::string_view name);
    // Takes every member out (children first), breaking the parent links of the subtree.
    void Dismantle();
    // True when nothing outside the tree holds this object or an item below it; `held` is
    // how many references the caller itself holds on this object.
    bool Unreachable(int held);
    std::size_t ChildCount();
    // The children in name order, held, copied under the lock.
    std::vector<Prefvault::RefCountedObjectPtr<ConfigureItem>> HeldChildren();
    void SetNoPersist(bool value) { m_noPersist = value; }
    // The persistent items below an object whose own expression is `reference`, as
    // (expression, literal) pairs in the order of the children.
    struct PersistSink {
        virtual ~PersistSink() = default;
        virtual void Add(std::string& expression, const std::string& literal) = 0;
    };
    int CollectPersist(const std::string& reference, PersistSink& out);
    // A member's place in the order the object made its members (pairs). Members made
    // together from one table (the declaration, FromTable, a table written to a member) share
    // one place; the members an object made first, while it had none, have place 0.
    std::uint32_t PlaceOf(std::string_view name);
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
    // Both DumpItems: this object (when selected) and then its children into `out`.
    template <class Map>
    int DumpInto(const std::string& pattern, Map& out, bool objectsOnly);

    void ParseMembers(lua_State* L, int declaration);
    // Creates a member for a written value (write hook and new members); refused, with a
    // log line, below the depth limit.
    void CreateMember(lua_State* L, const std::string& name, int valueIndex, bool logInvalid);
    void LogTooDeep(const std::string& name);
    // Declarations: a nested member is refused (a script error of InstanceOf) when it would
    // lie below the depth limit or when its declaration is one of those it lies in.
    bool MayDeclareMember(lua_State* L, int declaration, const std::string& name);
    bool MayHoldMembers();

    // While it lives, every member the object makes takes one shared place: 0 for an object
    // without members (a declaration), else the next place.
    class SharedPlace {
    public:
        explicit SharedPlace(Object& object);
        ~SharedPlace();
        SharedPlace(const SharedPlace&) = delete;
        SharedPlace& operator=(const SharedPlace&) = delete;

    private:
        Object& m_object;
        std::uint32_t m_previous;
    };
    // The place of a member made now.
    std::uint32_t NextPlace();
    // Forgets the place of a member leaving the children map (under the lock).
    void ForgetPlace(std::string_view name);

    ChildMap m_children;
    std::uint32_t m_generation = 0;  // counts changes of the children map
    std::uint32_t m_lastPlace = 0;   // the place last given out
    static constexpr std::uint32_t kNoSharedPlace = UINT32_MAX;
    std::uint32_t m_sharedPlace = kNoSharedPlace;  // or the place of the live SharedPlace
    // The places other than 0, by name: declared trees need none (the key views the child's
    // name, as in the children map).
    std::unique_ptr<std::map<std::string_view, std::uint32_t, NameOrder>> m_places;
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
        bool scripted =
            child->IsObject() || (child->IsProperty() && static_cast<Property*>(child)->HasCallbacks());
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
