/*
 * Holds one typed value of a configuration tree and carries its reads and writes between native
 * code, Lua scripts and dumps. An assignment checks the write bit, then compares and stores the
 * value or leaves storing to onWrite, and ends with onChanged. Ordinary reads pass through TryGet,
 * which checks the read bit and runs onRead. The Internal functions skip permissions and
 * callbacks. m_lock guards the value, its current type and the change flag, and is released here
 * before a script runs, except while a dummy is assigned. Declaration comes first: it sets up the
 * types, access bits and callbacks that later calls read without the lock.
 */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Declaration.h"
#include "Object.h"
#include "LuaCode.h"
#include "PathPattern.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;
using Prefvault::RefCountedObjectPtr;
using Property = LuaConfigure::Property;

namespace {

// Values compare as the kind being written; a NaN written over a NaN is no change.
bool Differs(int a, int b)
{
    return a != b;
}
bool Differs(double a, double b)
{
    // NaN compares unequal even to itself, so without the second test each rewrite of a NaN would
    // count as a change. NaN over 1.0 still differs, while -0.0 over 0.0 does not.
    return a != b && !(std::isnan(a) && std::isnan(b));
}

// strtol in base 10, saturated to the int range (so that 32- and 64-bit builds agree).
int TextToInt(const char* text)
{
    // Parsing stops at the first character that is no digit: "12abc" gives 12, and "abc" or an
    // empty text gives 0.
    long value = std::strtol(text, nullptr, 10);
    // With a 64-bit long, "3000000000" parses whole and is cut to 2147483647 here; with a 32-bit
    // long, strtol has already stopped at that limit.
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// Holds an item's lock for a whole assignment when asked to (dummy properties).
class OptionalLock {
public:
    // A null m_lock records that nothing was taken, so the destructor releases exactly what the
    // constructor acquired. The assignment inside locks m_lock again through Scoped, so
    // CriticalLock has to admit the thread that already holds it.
    OptionalLock(CriticalLock& lock, bool take) : m_lock(take ? &lock : nullptr)
    {
        if (m_lock != nullptr) {
            m_lock->Lock();
        }
    }
    ~OptionalLock()
    {
        if (m_lock != nullptr) {
            m_lock->Unlock();
        }
    }
    // A copy would unlock the same lock a second time.
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    CriticalLock* m_lock;
};

// The two overloads let Assign<T> be written once: an int reaches the callback as a Lua integer, a
// double as a Lua number.
void PushNumber(lua_State* L, int value)
{
    lua_pushinteger(L, static_cast<lua_Integer>(value));
}
void PushNumber(lua_State* L, double value)
{
    lua_pushnumber(L, static_cast<lua_Number>(value));
}

}  // namespace

// Access 3 is read (1) plus write (2), so a declaration that mentions neither leaves both allowed.
// The mark starts at 1 because CheckChangeMark uses 0 for "unchanged".
Property::Property(const std::string& name, ConfigureItem* parent, lua_State* L)
    : ConfigureItem(name, parent, L), m_declaredType(Prefvault::kTypeAny), m_currentType(Prefvault::kTypeAny),
      m_access(3), m_changed(false), m_hasValue(false), m_hasDefault(false), m_changeMark(1)
{}

Property::~Property()
{
    m_callbacks.reset();
}

// The callback block is allocated when the first callback is declared. A null m_callbacks is what
// lets Assign and PushValue take their short paths, so create it for a real callback and not in
// advance.
Property::Callbacks& Property::EnsureCallbacks()
{
    if (!m_callbacks) {
        m_callbacks.reset(new Callbacks);
    }
    return *m_callbacks;
}

// ---- declarations -------------------------------------------------------------------------

void Property::ParseDeclaration(lua_State* L, int index)
{
    using namespace Prefvault;
    // The pushes below would shift a relative index, so it is made absolute first.
    int declaration = lua_absindex(L, index);
    // Running out of stack is recorded as a parse failure and not raised, and the property keeps
    // its constructor state.
    if (!lua_checkstack(L, 8)) {
        RecordFailure("stack overflow in declaration");
        return;
    }
    int code = kTypeAny;
    GetField(L, declaration, "type");
    // A missing type, one that is not a string, or an unknown word all end up as "any".
    if (lua_type(L, -1) == LUA_TSTRING && !TypeOfWord(lua_tostring(L, -1), code)) {
        code = kTypeAny;
    }
    lua_pop(L, 1);
    m_declaredType = static_cast<std::uint8_t>(code);
    // "any" has no written value to follow yet, so it starts out as text.
    m_currentType = static_cast<std::uint8_t>(code == kTypeAny ? kTypeString : code);

    GetField(L, declaration, "value");
    int valueType = lua_type(L, -1);
    if (valueType == LUA_TNUMBER || valueType == LUA_TSTRING) {
        // Bools are stored as integers, so both kinds share this branch. If the conversion fails,
        // m_hasValue stays false, and so does m_hasDefault below.
        if (code == kTypeInt || code == kTypeBool) {
            lua_Integer whole = 0;
            if (ToInteger(L, -1, whole, {this, "value"})) {
                m_value = static_cast<int>(whole);
                m_hasValue = true;
            }
        } else if (code == kTypeDouble) {
            double number = 0;
            if (ToNumber(L, -1, number, {this, "value"})) {
                m_value = number;
                m_hasValue = true;
            }
        } else {
            std::string text;
            // Reached for text and for "any": a number given as the value of an "any" property is
            // kept as text, matching the string type set above.
            TextOf(L, -1, text);
            m_value = text;
            m_hasValue = true;
        }
        // The default is copied from the converted value, so ResetDefault brings back the same
        // kind of value that the declaration stored.
        m_default = m_value;
        m_hasDefault = m_hasValue;
    }
    lua_pop(L, 1);

    GetField(L, declaration, "readEnable");
    if (!lua_isnil(L, -1)) {
        // An absent field leaves its bit alone. With access 3, readEnable = false gives 3 & ~1 =
        // 2, a write-only property.
        m_access = static_cast<std::uint8_t>(lua_toboolean(L, -1) ? (m_access | 1) : (m_access & ~1));
    }
    lua_pop(L, 1);
    GetField(L, declaration, "writeEnable");
    if (!lua_isnil(L, -1)) {
        // The same for bit 2: writeEnable = false turns 3 into 1, a read-only property.
        m_access = static_cast<std::uint8_t>(lua_toboolean(L, -1) ? (m_access | 2) : (m_access & ~2));
    }
    lua_pop(L, 1);

    GetField(L, declaration, "changeMark");
    if (!lua_isnil(L, -1)) {
        lua_Integer mark = 0;
        if (ToInteger(L, -1, mark, {this, "changeMark"})) {
            // A mark of 0 would make a changed property look unchanged to callers of
            // CheckChangeMark.
            m_changeMark = static_cast<int>(mark);
        }
    }
    lua_pop(L, 1);

    static const char* const names[] = {"onRead", "onWrite", "onChanged"};
    // Paired with names by position, so both arrays must keep the same order.
    ScriptRef Callbacks::*slots[] = {&Callbacks::onRead, &Callbacks::onWrite, &Callbacks::onChanged};
    for (int i = 0; i < 3; ++i) {
        GetField(L, declaration, names[i]);
        // Anything but a function is skipped, and a property without functions never allocates the
        // block.
        if (lua_isfunction(L, -1)) {
            Callbacks& callbacks = EnsureCallbacks();
            (callbacks.*slots[i]).~ScriptRef();
            new (&(callbacks.*slots[i])) ScriptRef(L, -1);
        }
        lua_pop(L, 1);
    }

    GetField(L, declaration, "noPersist");
    if (!lua_isnil(L, -1)) {
        m_noPersist = lua_toboolean(L, -1) != 0;
    }
    lua_pop(L, 1);
}

// Sets type, value and default together and leaves m_changed alone, so a declared value does not
// count as a change.
void Property::SimpleDeclaration(int value)
{
    m_declaredType = m_currentType = Prefvault::kTypeInt;
    m_value = value;
    m_default = value;
    m_hasValue = m_hasDefault = true;
}

void Property::SimpleDeclaration(double value)
{
    m_declaredType = m_currentType = Prefvault::kTypeDouble;
    m_value = value;
    m_default = value;
    m_hasValue = m_hasDefault = true;
}

void Property::SimpleDeclaration(const char* value)
{
    m_declaredType = m_currentType = Prefvault::kTypeString;
    Prefvault::SetText(m_value, value);
    Prefvault::SetText(m_default, value);
    m_hasValue = m_hasDefault = true;
}

void Property::SimpleDeclaration(const std::string& value)
{
    // Passing through c_str() ends the text at its first zero byte.
    SimpleDeclaration(value.c_str());
}

// No value is set, so a script reads nil from the property until something is written or a default
// exists.
void Property::AnyDeclaration()
{
    m_declaredType = Prefvault::kTypeAny;
    m_currentType = Prefvault::kTypeString;
}

// Works on the members directly: no write check, no callbacks, and m_changed stays as it was. For
// an "any" property declared without a value and later set to 5, the type returns to text and
// m_hasValue to false, so a script reads nil again.
void Property::ResetDefault()
{
    CriticalLock::Scoped guard(m_lock);
    m_currentType = m_declaredType == Prefvault::kTypeAny ? static_cast<std::uint8_t>(Prefvault::kTypeString)
                                                          : m_declaredType;
    m_value = m_default;
    m_hasValue = m_hasDefault;
}

// ---- callbacks ----------------------------------------------------------------------------

// The arguments are pushed inside the protected call: they allocate, and the native frames
// around hold objects and texts that an error raised out here would leave behind.
template <class PushArgs>
bool Property::CallScript(lua_State* L, const Prefvault::ScriptRef& callback, int count, PushArgs pushArgs)
{
    // Both references are held for the whole call, since the script may drop the last ones the
    // tree has.
    const RefCountedObjectPtr<Object> parent = GetParent();
    const RefCountedObjectPtr<Property> self(this);
    callback.Push(L);
    return LuaBinding::protectedCall(L, 1, 1, [&parent, &self, count, &pushArgs](lua_State* S) {
        LuaBinding::Stack<RefCountedObjectPtr<Object>>::push(S, parent);
        LuaBinding::Stack<RefCountedObjectPtr<Property>>::push(S, self);
        pushArgs(S);
        // The callback was passed in as the single argument and lies below the values pushed here.
        // onWrite has count 1, so it is called with three arguments: parent, property and new
        // value.
        lua_call(S, 2 + count, 1);
        return 1;
    });
}

// Returns false just for a missing read permission. A failing onRead is logged and the read goes
// on with the stored value.
bool Property::TryGet()
{
    if (!Readable()) {
        VL_LOG(0, luabinding_module_name, "Write-only property of '%s', can't read.\n", m_name.c_str());
        return false;
    }
    if (HasCallback(&Callbacks::onRead)) {
        // The callback may replace this property in its object (the last reference the
        // tree held): it stays alive until the read is done.
        RefCountedObjectPtr<Property> self(this);
        lua_State* L = m_L;
        lua_checkstack(L, 4);
        if (!CallScript(L, m_callbacks->onRead, 0, [](lua_State*) {})) {
            // An error object that is neither string nor number gives a null pointer, which must
            // not reach %s.
            const char* message = lua_tostring(L, -1);
            VL_LOG(-1, luabinding_module_name, "Property of '%s' onRead callback fail!(%s)\n", m_name.c_str(),
                   message != nullptr ? message : "");
        }
        // Success leaves the callback's result and failure its error, one slot either way. The
        // result is dropped, so onRead can supply a value only by storing it in the property.
        lua_pop(L, 1);
    }
    return true;
}

// The answer is the truth value of what the script returns. An error counts as a refusal, as do
// nil and false.
template <class Pusher>
bool Property::CallOnWrite(Pusher pushValue)
{
    lua_State* L = m_L;
    lua_checkstack(L, 5);
    bool accepted = false;
    if (!CallScript(L, m_callbacks->onWrite, 1, pushValue)) {
        VL_LOG(-1, luabinding_module_name, "Property of '%s' onWrite callback fail!\n", m_name.c_str());
    } else {
        accepted = lua_toboolean(L, -1) != 0;
    }
    lua_pop(L, 1);
    return accepted;
}

// The test is on m_changed, not on the present write. The flag stays set until it is reset, so
// while an earlier change is pending, a write of an equal value runs onChanged as well.
template <class PushOld, class PushNew>
void Property::CallOnChanged(PushOld pushOld, PushNew pushNew)
{
    bool changed;
    {
        // The flag is copied out so that this guard is gone before the script runs.
        CriticalLock::Scoped guard(m_lock);
        changed = m_changed;
    }
    if (!changed || !HasCallback(&Callbacks::onChanged)) {
        return;
    }
    lua_State* L = m_L;
    lua_checkstack(L, 6);
    if (!CallScript(L, m_callbacks->onChanged, 2, [&pushOld, &pushNew](lua_State* S) {
            pushOld(S);
            pushNew(S);
        })) {
        const char* message = lua_tostring(L, -1);
        VL_LOG(-1, luabinding_module_name, "Property of '%s' onChanged callback fail: %s\n", m_name.c_str(),
               message != nullptr ? message : "");
    }
    lua_pop(L, 1);
}

// ---- writes -------------------------------------------------------------------------------

template <class T>
void Property::Assign(T value)
{
    if (!Writable()) {
        VL_LOG(0, luabinding_module_name, "Write readonly property of '%s', ignored.\n", m_name.c_str());
        return;
    }
    if (!m_callbacks) {
        // No script involved: read, compare and store under one lock.
        CriticalLock::Scoped guard(m_lock);
        // Writing 5 over 5 leaves m_changed alone and 6 over 5 sets it. The m_hasValue test
        // catches a first write that equals what an unset value converts to.
        if (Differs(static_cast<T>(m_value), value) || !m_hasValue) {
            m_changed = true;
            m_value = value;
            m_hasValue = true;
        }
        return;
    }
    // Taken before onWrite runs, because that callback may already store the new value and
    // onChanged must still be given the previous one.
    T old;
    {
        CriticalLock::Scoped guard(m_lock);
        old = static_cast<T>(m_value);
    }
    if (!HasCallback(&Callbacks::onWrite)) {
        CriticalLock::Scoped guard(m_lock);
        if (Differs(static_cast<T>(m_value), value) || !m_hasValue) {
            m_changed = true;
            m_value = value;
            m_hasValue = true;
        }
    } else if (CallOnWrite([value](lua_State* L) { PushNumber(L, value); })) {
        // With onWrite declared, storing is the script's task: acceptance marks the change, and
        // m_value holds whatever the callback put there.
        CriticalLock::Scoped guard(m_lock);
        m_changed = true;
    }
    CallOnChanged([old](lua_State* L) { PushNumber(L, old); },
                  [value](lua_State* L) { PushNumber(L, value); });
}

void Property::AssignText(const char* value)
{
    if (!Writable()) {
        VL_LOG(0, luabinding_module_name, "Write readonly property of '%s', ignored.\n", m_name.c_str());
        return;
    }
    // A copy, because a pointer into m_value would not outlive the store below. The internal
    // getter is used so that a write does not trigger onRead.
    std::string old = InternalGetString();
    if (!HasCallback(&Callbacks::onWrite)) {
        CriticalLock::Scoped guard(m_lock);
        const char* text = value != nullptr ? value : "";
        if (!m_hasValue || std::strcmp(Prefvault::Text(m_value), text) != 0) {
            m_changed = true;
            Prefvault::SetText(m_value, text);
            m_hasValue = true;
        }
    } else if (CallOnWrite([value](lua_State* L) {
                   // onWrite can tell nil from an empty text, whereas the stored value and the one
                   // given to onChanged are "" for both.
                   if (value == nullptr) {
                       lua_pushnil(L);
                   } else {
                       lua_pushstring(L, value);
                   }
               })) {
        CriticalLock::Scoped guard(m_lock);
        m_changed = true;
    }
    const char* now = value != nullptr ? value : "";
    CallOnChanged([&old](lua_State* L) { lua_pushlstring(L, old.data(), old.size()); },
                  [now](lua_State* L) { lua_pushstring(L, now); });
}

// Converts text to the declared type, not the current one, so an "any" property keeps the text as
// written even when it looks like a number.
void Property::Assign(const char* value)
{
    switch (m_declaredType) {
    case Prefvault::kTypeAny:
    case Prefvault::kTypeString:
        AssignText(value);
        break;
    case Prefvault::kTypeDouble:
        // A leading number is enough: "1.5x" stores 1.5, and text with no number in front stores
        // 0.
        Assign<double>(std::strtod(value != nullptr ? value : "0", nullptr));
        break;
    case Prefvault::kTypeBool:
        if (value == nullptr) {
            Assign<int>(0);
        } else if (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 ||
                   strcasecmp(value, "y") == 0 || strcasecmp(value, "t") == 0) {
            Assign<int>(1);
        } else {
            // Other words go through the integer parser: "no" and "false" become 0, while "2" is
            // stored as 2 and a script reads it as true.
            Assign<int>(TextToInt(value));
        }
        break;
    default:
        Assign<int>(TextToInt(value != nullptr ? value : "0"));
        break;
    }
}

void Property::FollowWrittenType(std::uint8_t code)
{
    // Under the lock: a native dump reads the type from another thread.
    if (m_declaredType == Prefvault::kTypeAny) {
        // m_declaredType was tested without the lock, as only the constructor and the declaration
        // functions write it.
        CriticalLock::Scoped guard(m_lock);
        m_currentType = code;
    }
}

Property& Property::operator=(int value)
{
    // Held for a dummy across the type change, the store and the callbacks, so no other thread
    // sees the new type with the old value.
    OptionalLock guard(m_lock, IsDummy());
    // The type goes first: a callback run by Assign that reads this property gets it in the form
    // of m_currentType.
    FollowWrittenType(Prefvault::kTypeInt);
    Assign<int>(value);
    return *this;
}

Property& Property::operator=(double value)
{
    OptionalLock guard(m_lock, IsDummy());
    FollowWrittenType(Prefvault::kTypeDouble);
    Assign<double>(value);
    return *this;
}

Property& Property::operator=(const char* value)
{
    OptionalLock guard(m_lock, IsDummy());
    FollowWrittenType(Prefvault::kTypeString);
    Assign(value);
    return *this;
}

Property& Property::operator=(const std::string& value)
{
    return operator=(value.c_str());
}

// The internal setters skip the write check and callbacks and leave m_changed and m_currentType
// alone. A callback can therefore store through them without being called again.
void Property::InternalSetInt(int value)
{
    CriticalLock::Scoped guard(m_lock);
    m_value = value;
    m_hasValue = true;
}

void Property::InternalSetDouble(double value)
{
    CriticalLock::Scoped guard(m_lock);
    m_value = value;
    m_hasValue = true;
}

void Property::InternalSetString(const char* value)
{
    // A nil from a script arrives as a null pointer and is kept as the empty text.
    CriticalLock::Scoped guard(m_lock);
    Prefvault::SetText(m_value, value);
    m_hasValue = true;
}

void Property::InternalSetChanged(bool value)
{
    CriticalLock::Scoped guard(m_lock);
    m_changed = value;
}

// ---- reads --------------------------------------------------------------------------------

int Property::InternalGetInt()
{
    CriticalLock::Scoped guard(m_lock);
    return Prefvault::IntOf(m_value);
}

double Property::InternalGetDouble()
{
    CriticalLock::Scoped guard(m_lock);
    return Prefvault::DoubleOf(m_value);
}

std::string Property::InternalGetString()
{
    CriticalLock::Scoped guard(m_lock);
    return Prefvault::StringOf(m_value);
}

bool Property::InternalGetChanged()
{
    CriticalLock::Scoped guard(m_lock);
    return m_changed;
}

int Property::GetType()
{
    CriticalLock::Scoped guard(m_lock);
    return m_currentType;
}

int Property::DeclaredType()
{
    return m_declaredType;
}

// An unreadable property gives 0, which the caller cannot tell from a stored 0; TryGet tells the
// two apart.
Property::operator int()
{
    if (!TryGet()) {
        return 0;
    }
    return InternalGetInt();
}

Property::operator double()
{
    if (!TryGet()) {
        return 0.0;
    }
    return InternalGetDouble();
}

Property::operator const char*()
{
    if (!TryGet()) {
        return "";
    }
    CriticalLock::Scoped guard(m_lock);
    return Prefvault::Text(m_value);
}

std::string Property::ReadText()
{
    if (!TryGet()) {
        return std::string();
    }
    return InternalGetString();
}

bool Property::PushValue(lua_State* L)
{
    // Text is not handled in this branch: it falls through to the general path, where an
    // allocation failure can be unwound.
    if (!m_callbacks && Readable()) {
        // The common case: no script to run, numbers straight from the value.
        int type;
        int whole = 0;
        double number = 0.0;
        {
            // Values are copied out under the lock and pushed after it, so that no Lua error can
            // be raised while the lock is held.
            CriticalLock::Scoped guard(m_lock);
            type = m_currentType;
            if (type == Prefvault::kTypeInt || type == Prefvault::kTypeBool) {
                whole = Prefvault::IntOf(m_value);
            } else if (type == Prefvault::kTypeDouble) {
                number = Prefvault::DoubleOf(m_value);
            }
        }
        if (type == Prefvault::kTypeInt) {
            lua_pushinteger(L, static_cast<lua_Integer>(whole));
            return true;
        }
        if (type == Prefvault::kTypeDouble) {
            lua_pushnumber(L, static_cast<lua_Number>(number));
            return true;
        }
        if (type == Prefvault::kTypeBool) {
            lua_pushboolean(L, whole != 0);
            return true;
        }
    }
    // onRead may replace this property (TryGet): the value is taken from it all the same.
    RefCountedObjectPtr<Property> self(m_callbacks ? this : nullptr);
    // When this is false, the defaults below are pushed by type: 0, 0.0, false or "". Since
    // `empty` stays false too, unreadable text gives "" and not nil.
    bool readable = TryGet();
    int type;
    int whole = 0;
    double number = 0.0;
    bool empty = false;
    std::string text;
    {
        CriticalLock::Scoped guard(m_lock);
        // Read after onRead, which may have written to an "any" property and so changed its type.
        type = m_currentType;
        if (readable) {
            switch (type) {
            case Prefvault::kTypeInt:
            case Prefvault::kTypeBool:
                whole = Prefvault::IntOf(m_value);
                break;
            case Prefvault::kTypeDouble:
                number = Prefvault::DoubleOf(m_value);
                break;
            default:
                empty = !m_hasValue;
                if (!empty) {
                    text = Prefvault::Text(m_value);
                }
                break;
            }
        }
    }
    switch (type) {
    // The constructor leaves kTypeAny as the current type, and a declaration replaces it; until
    // then the property reads as text.
    case Prefvault::kTypeAny:
    case Prefvault::kTypeString:
        if (empty) {
            lua_pushnil(L);
        } else {
            // Callers run inside the layer's protected call: out of memory, the text and the
            // hold on this property go before the error is raised.
            LuaBinding::pushOrUnwind<std::string>(L, text);
        }
        return true;
    case Prefvault::kTypeInt:
        lua_pushinteger(L, static_cast<lua_Integer>(whole));
        return true;
    case Prefvault::kTypeDouble:
        lua_pushnumber(L, static_cast<lua_Number>(number));
        return true;
    case Prefvault::kTypeBool:
        lua_pushboolean(L, whole != 0);
        return true;
    default:
        return false;
    }
}

// Script values take the same route as native writes, with permissions and callbacks, except nil,
// which goes to ResetDefault.
bool Property::AssignLua(lua_State* L, int index)
{
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
        *this = lua_tostring(L, index);
        return true;
    case LUA_TNUMBER:
        *this = static_cast<double>(lua_tonumber(L, index));
        // Numbers arrive as double whatever the declared type, so an "any" property set to 5
        // becomes kTypeDouble. For other declared types, reads convert the stored number back.
        return true;
    case LUA_TBOOLEAN:
        *this = lua_toboolean(L, index) ? 1 : 0;
        // A property declared bool reads back as a boolean, whereas an "any" property becomes an
        // integer and reads back as 1 or 0.
        return true;
    case LUA_TNIL:
        ResetDefault();
        return true;
    default:
        return false;
    }
}

// ---- change tracking and dumps ------------------------------------------------------------

int Property::TriggerChanged()
{
    // Reports the flag and runs no script: onChanged was already called at the time of the write.
    CriticalLock::Scoped guard(m_lock);
    return m_changed ? 1 : 0;
}

int Property::CheckChangeMark()
{
    CriticalLock::Scoped guard(m_lock);
    return m_changed ? m_changeMark : 0;
}

void Property::ResetChanges()
{
    CriticalLock::Scoped guard(m_lock);
    m_changed = false;
}

int Property::DumpChanges(std::map<std::string, int>& out, bool all)
{
    // A property lists itself only on request; with `all` false it adds nothing, changed or not.
    if (!all) {
        return 0;
    }
    CriticalLock::Scoped guard(m_lock);
    if (!m_changed) {
        return 0;
    }
    std::string path;
    WhoAmI(path);
    out[path] = m_changeMark;
    return 1;
}

bool Property::Persistent()
{
    // TryGet stands last because it may run onRead: a property marked noPersist or read-only is
    // ruled out without calling a script.
    return !m_noPersist && Writable() && TryGet();
}

bool Property::PersistLiteral(std::string& out)
{
    // Comes before the lock, so that onRead does not run while it is held.
    if (!Persistent()) {
        return false;
    }
    CriticalLock::Scoped guard(m_lock);
    switch (m_currentType) {
    case Prefvault::kTypeInt:
    case Prefvault::kTypeBool:
        // Bools are saved as integers, so true is written as 1.
        out = LuaCode::IntegerLiteral(Prefvault::IntOf(m_value));
        break;
    case Prefvault::kTypeDouble:
        out = LuaCode::DoubleLiteral(Prefvault::DoubleOf(m_value));
        break;
    default:
        out = LuaCode::TextLiteral(Prefvault::Text(m_value));
        break;
    }
    return true;
}

int Property::DumpPersistItems(std::map<std::string, std::string>& out)
{
    std::string literal;
    // A property that is not saved leaves the map untouched; the result is the number of entries
    // written.
    if (!PersistLiteral(literal)) {
        return 0;
    }
    std::string reference;
    LuaReference(reference);
    out[reference] = literal;
    return 1;
}

// A dump takes this property when it asks for more than objects, the value is readable and
// the path matches the pattern; `path` receives the item path.
bool Property::Selected(const std::string& pattern, bool objectsOnly, std::string& path)
{
    // Reading comes before matching, so onRead also runs for a property whose path the pattern
    // then leaves out.
    if (objectsOnly || !TryGet()) {
        return false;
    }
    WhoAmI(path);
    return Prefvault::SelectsEverything(pattern) || Prefvault::MatchPath(path, pattern, false);
}

// The value as a dump into parameters holds it: a number as a number, anything else as its
// text.
void Property::Render(SmartValue& slot)
{
    switch (m_currentType) {
    case Prefvault::kTypeInt:
    case Prefvault::kTypeBool:
        slot = Prefvault::IntOf(m_value);
        break;
    case Prefvault::kTypeDouble:
        slot = Prefvault::DoubleOf(m_value);
        break;
    default:
        slot = Prefvault::StringOf(m_value);
        break;
    }
}

// The value as a dump into texts shows it: a string quoted, a number as its literal.
void Property::Render(std::string& slot)
{
    switch (m_currentType) {
    case Prefvault::kTypeAny:
    case Prefvault::kTypeString:
        // The quotes are put around the text as it stands, without escaping; the literal for
        // saving comes from PersistLiteral.
        slot = std::string("\"") + Prefvault::Text(m_value) + "\"";
        break;
    case Prefvault::kTypeDouble:
        slot = Prefvault::Text(m_value);
        break;
    default:
        // Integers and bools both land here, so a true bool shows as 1.
        slot = Prefvault::IntegerText(Prefvault::IntOf(m_value));
        break;
    }
}

template <class Map>
int Property::DumpInto(const std::string& pattern, Map& out, bool objectsOnly)
{
    std::string path;
    // Must precede the lock, since it may call onRead.
    if (!Selected(pattern, objectsOnly, path)) {
        return 0;
    }
    CriticalLock::Scoped guard(m_lock);
    // The map's value type picks the Render overload, and an entry already under this path is
    // overwritten.
    Render(out[path]);
    return 1;
}

int Property::DumpItems(const std::string& pattern, std::map<std::string, SmartValue>& out, bool objectsOnly)
{
    return DumpInto(pattern, out, objectsOnly);
}

int Property::DumpItems(const std::string& pattern, std::map<std::string, std::string>& out, bool objectsOnly)
{
    return DumpInto(pattern, out, objectsOnly);
}

}  // namespace VESPERLIB
