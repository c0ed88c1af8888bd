#include <algorithm>

#include "Declaration.h"
#include "Dummy.h"
#include "Object.h"
#include "LuaCode.h"
#include "PathPattern.h"
#include "Registry.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;
using Prefvault::RefCountedObjectPtr;
using Object = LuaConfigure::Object;
using ItemPtr = RefCountedObjectPtr<LuaConfigure::ConfigureItem>;

namespace {

// Enters a property member declared by a plain value (or by nothing): `declare` sets its
// type and default before it joins the tree.
template <class Declare>
void AddPropertyMember(Object& owner, const std::string& name, lua_State* itemState, Declare declare)
{
    // This reference keeps the property alive while declare runs and until the map holds its own.
    RefCountedObjectPtr<LuaConfigure::Property> member(new LuaConfigure::Property(name, &owner, itemState));
    declare(*member);
    owner.SetChild(member.get());
}

// Keeps a declaration table on the parse context's list of open declarations while the
// item it declares is being built.
class OpenDeclaration {
public:
    // Without a parse in progress the context is null; nothing is tracked then, and
    // IsOpenDeclaration answers false.
    OpenDeclaration(lua_State* L, int declaration) : m_context(Prefvault::CurrentParse())
    {
        if (m_context != nullptr) {
            // The table's address is its identity, so a table met again under another name is
            // still recognised.
            m_context->open.push_back(lua_topointer(L, declaration));
        }
    }
    // Runs on every way out of ParseDeclaration. Nested declarations have removed their entries by
    // then, so the last entry is this one's own.
    ~OpenDeclaration()
    {
        if (m_context != nullptr) {
            m_context->open.pop_back();
        }
    }
    // A copy would remove a second entry in its destructor.
    OpenDeclaration(const OpenDeclaration&) = delete;
    OpenDeclaration& operator=(const OpenDeclaration&) = delete;

private:
    Prefvault::ParseContext* m_context;
};

// Finds only tables whose items are still being built, that is, the enclosing ones. Two sibling
// members may share one table, since the first has closed it before the second starts.
bool IsOpenDeclaration(lua_State* L, int declaration)
{
    Prefvault::ParseContext* context = Prefvault::CurrentParse();
    if (context == nullptr) {
        return false;
    }
    const void* table = lua_topointer(L, declaration);
    return std::find(context->open.begin(), context->open.end(), table) != context->open.end();
}

// The next entry of a declaration table; false at the end or after recording the error of
// a table changed under the traversal.
bool NextDeclarationEntry(lua_State* L, int table)
{
    // A positive step leaves key and value on the stack, as lua_next does. A negative one leaves
    // the error there, which is popped below once its text has been recorded.
    int step = Prefvault::ProtectedNext(L, table);
    if (step < 0) {
        const char* message = lua_tostring(L, -1);
        Prefvault::RecordFailure(message != nullptr ? message : "error in a declaration table");
        lua_pop(L, 1);
    }
    return step > 0;
}

}  // namespace

// Called before a member declared by a table is created. The new member would sit one level below
// this object, hence m_depth + 1. Either refusal records a failure, which also ends the loops of
// the enclosing declarations.
bool Object::MayDeclareMember(lua_State* L, int declaration, const std::string& name)
{
    if (Prefvault::TooDeepFor(m_depth + 1)) {
        Prefvault::RecordFailure("declaration of member '" + m_name + "." + name + "' lies deeper than " +
                                 std::to_string(Prefvault::kMaxDepth) + " levels");
        return false;
    }
    // A table that lists itself among its own members would otherwise be built level by level
    // until the depth limit stopped it, with a less helpful message.
    if (IsOpenDeclaration(L, declaration)) {
        Prefvault::RecordFailure("declaration of member '" + m_name + "." + name + "' contains itself");
        return false;
    }
    return true;
}

// Asked once before the entries are read. It also covers members declared by plain values, which
// never pass through MayDeclareMember.
bool Object::MayHoldMembers()
{
    if (!Prefvault::TooDeepFor(m_depth + 1)) {
        return true;
    }
    Prefvault::RecordFailure("declaration of members of '" + m_name + "' lies deeper than " +
                             std::to_string(Prefvault::kMaxDepth) + " levels");
    return false;
}

Object::Object(const std::string& name, ConfigureItem* parent, lua_State* L) : ConfigureItem(name, parent, L)
{}

Object::~Object()
{
    {
        CriticalLock::Scoped guard(m_lock);
        m_places.reset();
        m_children.clear();
    }
    m_fileName.clear();
    m_onChanged.reset();
}

// ---- children -----------------------------------------------------------------------------

void Object::SetChild(ConfigureItem* child)
{
    ItemPtr keep(child);
    ItemPtr replaced;
    {
        CriticalLock::Scoped guard(m_lock);
        std::string_view name(child->NameText());
        auto found = m_children.find(name);
        std::uint32_t place = 0;
        if (found != m_children.end()) {
            place = PlaceOf(name);  // a member replaced under its name keeps its place
            ForgetPlace(name);
            replaced = std::move(found->second);
            m_children.erase(found);
        } else {
            place = NextPlace();
        }
        m_children.emplace(name, keep);
        if (place != 0) {
            if (!m_places) {
                m_places.reset(new std::map<std::string_view, std::uint32_t, NameOrder>());
            }
            m_places->emplace(name, place);
        }
        ++m_generation;
    }
    if (replaced && replaced->IsObject()) {
        Prefvault::Detach(static_cast<Object*>(replaced.get()));
    }
}

std::uint32_t Object::NextPlace()
{
    if (m_sharedPlace != kNoSharedPlace) {
        return m_sharedPlace;
    }
    if (m_children.empty()) {
        return 0;
    }
    if (m_lastPlace < kNoSharedPlace - 1) {
        ++m_lastPlace;
    }
    return m_lastPlace;
}

std::uint32_t Object::PlaceOf(std::string_view name)
{
    CriticalLock::Scoped guard(m_lock);
    if (!m_places) {
        return 0;
    }
    auto found = m_places->find(name);
    return found == m_places->end() ? 0 : found->second;
}

void Object::ForgetPlace(std::string_view name)
{
    if (m_places) {
        m_places->erase(name);
    }
}

Object::SharedPlace::SharedPlace(Object& object) : m_object(object)
{
    CriticalLock::Scoped guard(m_object.m_lock);
    m_previous = m_object.m_sharedPlace;
    m_object.m_sharedPlace = kNoSharedPlace;
    m_object.m_sharedPlace = m_object.NextPlace();
}

Object::SharedPlace::~SharedPlace()
{
    CriticalLock::Scoped guard(m_object.m_lock);
    m_object.m_sharedPlace = m_previous;
}

// Returns a plain pointer without a reference of its own, or null for an unknown name. It is good
// only as long as something else keeps the child alive; GetPropertyObject returns a counted
// pointer instead.
LuaConfigure::ConfigureItem* Object::FindChild(std::string_view name)
{
    CriticalLock::Scoped guard(m_lock);
    auto found = m_children.find(name);
    return found == m_children.end() ? nullptr : found->second.get();
}

std::vector<ItemPtr> Object::HeldChildren()
{
    std::vector<ItemPtr> children;
    CriticalLock::Scoped guard(m_lock);
    children.reserve(m_children.size());
    for (auto& entry : m_children) {
        if (entry.second) {
            children.push_back(entry.second);
        }
    }
    return children;
}

std::size_t Object::ChildCount()
{
    CriticalLock::Scoped guard(m_lock);
    return m_children.size();
}

void Object::Dismantle()
{
    std::vector<ItemPtr> members;
    {
        CriticalLock::Scoped guard(m_lock);
        members.reserve(m_children.size());
        for (auto& entry : m_children) {
            members.push_back(std::move(entry.second));
        }
        m_places.reset();
        m_children.clear();
        ++m_generation;
    }
    for (ItemPtr& member : members) {
        if (member && member->IsObject()) {
            static_cast<Object*>(member.get())->Dismantle();
        }
    }
}

// Tells whether nothing outside the subtree refers to it. The caller passes the number of
// references it knows of, and each child is expected to hold one on its parent: with 3 children
// and held 1 the count must be 4, and a 5 means somebody else holds the object.
bool Object::Unreachable(int held)
{
    CriticalLock::Scoped guard(m_lock);
    if (getReferenceCount() != held + static_cast<int>(m_children.size())) {
        return false;
    }
    for (auto& entry : m_children) {
        ConfigureItem* child = entry.second.get();
        if (child == nullptr) {
            continue;
        }
        // A child object is held once by this map and also by its own children, so it does its own
        // sum. Any other child must have exactly the map's reference.
        if (child->IsObject()) {
            if (!static_cast<Object*>(child)->Unreachable(1)) {
                return false;
            }
        } else if (child->getReferenceCount() != 1) {
            return false;
        }
    }
    return true;
}

// The counted pointer is made while the lock is held, so the property cannot vanish between lookup
// and return. A null name, an unknown name and a child that is no property all give an empty
// pointer.
RefCountedObjectPtr<LuaConfigure::Property> Object::GetPropertyObject(const char* name)
{
    if (name == nullptr) {
        return RefCountedObjectPtr<Property>();
    }
    CriticalLock::Scoped guard(m_lock);
    auto found = m_children.find(std::string_view(name));
    if (found == m_children.end() || !found->second || !found->second->IsProperty()) {
        return RefCountedObjectPtr<Property>();
    }
    return RefCountedObjectPtr<Property>(static_cast<Property*>(found->second.get()));
}

// ---- declarations -------------------------------------------------------------------------

void Object::ParseDeclaration(lua_State* L, int index)
{
    using namespace Prefvault;
    // Made absolute because the pushes below would shift a relative index.
    int declaration = lua_absindex(L, index);
    if (lua_type(L, declaration) != LUA_TTABLE) {
        VL_LOG(0, luabinding_module_name, "Create object of '%s' but invalid declaration passed.\n",
               m_name.c_str());
        return;
    }
    if (!lua_checkstack(L, 8)) {
        RecordFailure("stack overflow in declaration");
        return;
    }
    // Marks the table as open until this method returns, so that a member declared by the same
    // table is noticed.
    OpenDeclaration open(L, declaration);
    GetField(L, declaration, "onChanged");
    // Anything but a function is ignored, and an earlier callback then stays.
    if (lua_isfunction(L, -1)) {
        m_onChanged.reset(new ScriptRef(L, -1));
    }
    lua_pop(L, 1);
    GetField(L, declaration, "noPersist");
    // An absent field leaves the flag as it was. Lua's truth rules apply, so noPersist = 0 turns
    // the flag on.
    if (!lua_isnil(L, -1)) {
        m_noPersist = lua_toboolean(L, -1) != 0;
    }
    lua_pop(L, 1);

    GetField(L, declaration, "members");
    if (lua_type(L, -1) != LUA_TTABLE) {
        lua_pop(L, 1);
        // If reading the field itself failed, that error is already recorded and the message about
        // missing members would mislead.
        if (!ParseFailed()) {
            VL_LOG(0, luabinding_module_name, "The object of '%s' without any members.\n", m_name.c_str());
        }
        return;
    }
    VL_LOG(3, luabinding_module_name, "Creating object '%s' from declaration...\n", m_name.c_str());
    ParseMembers(L, lua_gettop(L));
    lua_pop(L, 1);
}

void Object::ParseMembers(lua_State* L, int members)
{
    using namespace Prefvault;
    if (!MayHoldMembers()) {
        return;
    }
    SharedPlace shared(*this);
    std::string name;
    lua_pushnil(L);
    while (!ParseFailed() && NextDeclarationEntry(L, members)) {
        int keyType = lua_type(L, -2);
        if (keyType == LUA_TBOOLEAN) {
            int key = lua_absindex(L, -2);
            ToName(L, key, name, {this, "members", key});  // records the conversion error
            lua_pop(L, 2);
            return;
        }
        if (!TextOf(L, -2, name)) {
            lua_pop(L, 1);
            continue;
        }
        int value = lua_gettop(L);
        switch (lua_type(L, value)) {
        case LUA_TSTRING:
            AddPropertyMember(*this, name, m_L,
                              [&](Property& p) { p.SimpleDeclaration(lua_tostring(L, value)); });
            break;
        case LUA_TNUMBER:
            AddPropertyMember(*this, name, m_L, [&](Property& p) {
                p.SimpleDeclaration(static_cast<double>(lua_tonumber(L, value)));
            });
            break;
        case LUA_TBOOLEAN:
            AddPropertyMember(*this, name, m_L,
                              [&](Property& p) { p.SimpleDeclaration(lua_toboolean(L, value) ? 1 : 0); });
            break;
        case LUA_TTABLE: {
            GetField(L, value, "type");
            if (lua_type(L, -1) != LUA_TSTRING) {
                lua_pop(L, 1);
                if (!ParseFailed()) {
                    VL_LOG(0, luabinding_module_name,
                           "Invalid declaration information for member '%s.%s', ignored it.\n",
                           m_name.c_str(), name.c_str());
                }
                break;
            }
            std::string word = lua_tostring(L, -1);
            lua_pop(L, 1);
            if (!MayDeclareMember(L, value, name)) {
                break;
            }
            int code = 0;
            RefCountedObjectPtr<ConfigureItem> member;
            if (word == "array") {
                member = new Array(name, this, m_L);
            } else if (word == "object") {
                member = new Object(name, this, m_L);
            } else if (TypeOfWord(word.c_str(), code)) {
                member = new Property(name, this, m_L);
            } else {
                VL_LOG(0, luabinding_module_name, "Invalid member type of [%s.%s : %s], ignored it.\n",
                       m_name.c_str(), name.c_str(), word.c_str());
                break;
            }
            SetChild(member.get());
            member->ParseDeclaration(L, value);
            break;
        }
        default:
            break;
        }
        lua_settop(L, value - 1);  // keep the key for lua_next
    }
}

void LuaConfigure::Array::ParseDeclaration(lua_State* L, int index)
{
    using namespace Prefvault;
    int declaration = lua_absindex(L, index);
    if (lua_type(L, declaration) != LUA_TTABLE) {
        VL_LOG(0, luabinding_module_name, "Invalid array '%s' meta declaration, ignored it.\n",
               m_name.c_str());
        return;
    }
    if (!lua_checkstack(L, 8)) {
        RecordFailure("stack overflow in declaration");
        return;
    }
    OpenDeclaration open(L, declaration);
    GetField(L, declaration, "instances");
    int instances = lua_gettop(L);
    GetField(L, declaration, "item");
    int item = lua_gettop(L);
    GetField(L, declaration, "noPersist");
    if (!lua_isnil(L, -1)) {
        m_noPersist = lua_toboolean(L, -1) != 0;
    }
    lua_pop(L, 1);

    if (lua_type(L, instances) == LUA_TTABLE && !MayHoldMembers()) {
        lua_settop(L, instances - 1);
        return;
    }
    if (lua_type(L, instances) != LUA_TTABLE) {
        if (!ParseFailed()) {
            VL_LOG(0, luabinding_module_name, "Invalid array '%s' instances, ignored it.\n", m_name.c_str());
        }
    } else {
        SharedPlace shared(*this);
        std::string name;
        lua_pushnil(L);
        while (!ParseFailed() && NextDeclarationEntry(L, instances)) {
            if (!ToName(L, -1, name, {this, "instances", lua_absindex(L, -2)})) {
                lua_pop(L, 2);
                break;
            }
            CreateInstance(L, name, item);
            lua_pop(L, 1);
        }
    }
    lua_settop(L, instances - 1);
}

// Works like a single entry of ParseMembers, except that a missing item is allowed and gives a
// property without a fixed declaration. A boolean item falls to the default branch and creates
// nothing.
void LuaConfigure::Array::CreateInstance(lua_State* L, const std::string& name, int item)
{
    using namespace Prefvault;
    switch (lua_type(L, item)) {
    case LUA_TNIL:
    case LUA_TNONE:
        AddPropertyMember(*this, name, m_L, [](Property& p) { p.AnyDeclaration(); });
        break;
    case LUA_TNUMBER:
        AddPropertyMember(*this, name, m_L, [&](Property& p) {
            p.SimpleDeclaration(static_cast<double>(lua_tonumber(L, item)));
        });
        break;
    case LUA_TSTRING:
        AddPropertyMember(*this, name, m_L, [&](Property& p) { p.SimpleDeclaration(lua_tostring(L, item)); });
        break;
    case LUA_TTABLE: {
        GetField(L, item, "type");
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 1);
            if (!ParseFailed()) {
                VL_LOG(0, luabinding_module_name, "Invalid array item declaration for '%s.%s', ignored it.\n",
                       m_name.c_str(), name.c_str());
            }
            break;
        }
        std::string word = lua_tostring(L, -1);
        lua_pop(L, 1);
        // The item table may serve many instances: each one closes it again before the next
        // begins, so only real nesting counts as containing itself.
        if (!MayDeclareMember(L, item, name)) {
            break;
        }
        RefCountedObjectPtr<ConfigureItem> instance;
        if (word == "array") {
            instance = new Array(name, this, m_L);
        } else if (word == "object") {
            instance = new Object(name, this, m_L);
        } else {
            // Any other word makes a property; unlike in ParseMembers, it is not checked against
            // the known types here.
            instance = new Property(name, this, m_L);
        }
        SetChild(instance.get());
        instance->ParseDeclaration(L, item);
        break;
    }
    default:
        break;
    }
}

// ---- change tracking ----------------------------------------------------------------------

int Object::TriggerChanged()
{
    int sum = 0;
    ForEachChild([&sum](ConfigureItem* member) { sum += member->TriggerChanged(); });
    if (sum > 0 && m_onChanged && m_L != nullptr) {
        lua_State* L = m_L;
        lua_checkstack(L, 3);
        // The object is pushed inside the protected call: out of memory, the native frames
        // (the walk's holds) stay intact and the failure is logged as the callback's.
        const RefCountedObjectPtr<Object> self(this);
        m_onChanged->Push(L);
        if (!LuaBinding::protectedCall(L, 1, 1, [&self](lua_State* S) {
                LuaBinding::Stack<RefCountedObjectPtr<Object>>::push(S, self);
                lua_call(S, 1, 1);
                return 1;
            })) {
            const char* message = lua_tostring(L, -1);
            VL_LOG(-1, luabinding_module_name, "Object of '%s' onChanged callback fail with message:%s\n",
                   m_name.c_str(), message != nullptr ? message : "");
        }
        lua_pop(L, 1);
        return 0;
    }
    return sum;
}

// Gives the highest mark in the subtree, or 0 for an object without children. The lock stays held
// during the descent, so locks are taken from parent to child.
int Object::CheckChangeMark()
{
    CriticalLock::Scoped guard(m_lock);
    int largest = 0;
    for (auto& entry : m_children) {
        largest = std::max(largest, entry.second->CheckChangeMark());
    }
    return largest;
}

void Object::ResetChanges()
{
    CriticalLock::Scoped guard(m_lock);
    for (auto& entry : m_children) {
        entry.second->ResetChanges();
    }
}

// Without all, changed properties are gathered under the path of the object that owns them; with
// it, they report themselves. The count is of changes, not of entries: two properties with marks 1
// and 2 add a single entry holding 2 and raise the count by 2.
int Object::DumpChanges(std::map<std::string, int>& out, bool all)
{
    CriticalLock::Scoped guard(m_lock);
    int count = 0;
    std::string path;
    bool havePath = false;
    for (auto& entry : m_children) {
        ConfigureItem* child = entry.second.get();
        if (child->IsObject()) {
            count += child->DumpChanges(out, all);
        } else if (all) {
            count += child->DumpChanges(out, true);
        } else {
            int mark = child->CheckChangeMark();
            if (mark > 0) {
                // The path is built at the first changed property, so unchanged objects don't pay
                // for it.
                if (!havePath) {
                    WhoAmI(path);
                    havePath = true;
                }
                auto found = out.find(path);
                if (found == out.end()) {
                    out.emplace(path, mark);
                } else {
                    found->second = std::max(found->second, mark);
                }
                ++count;
            }
        }
    }
    return count;
}

// ---- dumps --------------------------------------------------------------------------------

int Object::DumpPersistItems(std::map<std::string, std::string>& out)
{
    if (m_noPersist) {
        return 0;
    }
    std::string reference;
    // Worked out once at the top; CollectPersist extends it on the way down instead of asking each
    // item for its full path.
    LuaReference(reference);
    struct ToMap : PersistSink {
        explicit ToMap(std::map<std::string, std::string>& map) : items(map) {}
        void Add(std::string& expression, const std::string& literal) override
        {
            // Keyed by expression, so a second item with the same expression overwrites the first.
            items[expression] = literal;
        }
        std::map<std::string, std::string>& items;
    } sink(out);
    return CollectPersist(reference, sink);
}

int Object::CollectPersist(const std::string& reference, PersistSink& out)
{
    // Cuts off the whole subtree, whatever the settings of the objects inside it.
    if (m_noPersist) {
        return 0;
    }
    int count = 0;
    std::string literal;
    std::string path;
    bool array = IsArray();
    ForEachChild([&](ConfigureItem* member) {
        const std::string& name = member->NameText();
        // The buffer is reused and starts from the reference again for each member. That is also
        // needed because Add gets it by non-const reference and may change it.
        path.assign(reference);
        // An instance named 3 becomes [3] in an array, whereas a member of an object becomes .name
        // or a bracketed literal.
        if (array) {
            path += LuaCode::InstanceExpression(name);
        } else if (member->PlainName()) {
            path += '.';
            path += name;
        } else {
            path += LuaCode::MemberExpression(name);
        }
        if (member->IsObject()) {
            count += static_cast<Object*>(member)->CollectPersist(path, out);
        } else if (member->IsProperty() && static_cast<Property*>(member)->PersistLiteral(literal)) {
            // Only properties that supply a literal are counted, and literal is overwritten for
            // each of them.
            out.Add(path, literal);
            ++count;
        }
    });
    return count;
}

// One walk for both dumps: the map's value type says whether the dump is of parameters or of
// texts, and each property renders its value for it.
template <class Map>
int Object::DumpInto(const std::string& pattern, Map& out, bool objectsOnly)
{
    int count = 0;
    if (!Prefvault::SelectsEverything(pattern) || objectsOnly) {
        std::string path;
        WhoAmI(path);
        if (!Prefvault::SelectsEverything(pattern) && !Prefvault::MatchPath(path, pattern, true)) {
            return 0;
        }
        if (objectsOnly) {
            out[path] = "~object~";
            ++count;
        }
    }
    // Native dumps run on threads of the host while the script writes: the children are
    // taken under the lock and visited without it, so that a dump never holds one item's
    // lock while it waits for another's (a script write holds its object's lock while its
    // callbacks take others, in any order).
    for (ItemPtr& member : HeldChildren()) {
        count += member->DumpItems(pattern, out, objectsOnly);
    }
    return count;
}

int Object::DumpItems(const std::string& pattern, std::map<std::string, SmartValue>& out, bool objectsOnly)
{
    return DumpInto(pattern, out, objectsOnly);
}

int Object::DumpItems(const std::string& pattern, std::map<std::string, std::string>& out, bool objectsOnly)
{
    return DumpInto(pattern, out, objectsOnly);
}

}  // namespace VESPERLIB
