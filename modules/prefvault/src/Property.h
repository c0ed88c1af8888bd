// Properties: typed values (integer, double, boolean, text, or "any", which follows each
// written value) with their access flags, change marks and script callbacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Item.h"

namespace VESPERLIB {

class LuaConfigure::Property : public ConfigureItem {
public:
    Property(const std::string& name, ConfigureItem* parent, lua_State* L);
    ~Property() override;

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
    // Both DumpItems: the value, rendered for the map's value type, under its path.
    template <class Map>
    int DumpInto(const std::string& pattern, Map& out, bool objectsOnly);
    void Render(SmartValue& slot);   // under m_lock
    void Render(std::string& slot);  // under m_lock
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
    // Calls `callback` with the parent, this property and the values `pushArgs` pushes
    // (`count` of them), leaving its one result, or the error on top when it failed (out of
    // memory while the arguments were made included).
    template <class PushArgs>
    bool CallScript(lua_State* L, const Prefvault::ScriptRef& callback, int count, PushArgs pushArgs);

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

}  // namespace VESPERLIB
