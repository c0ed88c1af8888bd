// The module-wide state: the registry of roots, the change subscriber, and the trees that
// left the registry or their parent and wait to be freed.
//
// Freeing rule: a tree whose root left the registry (Release, or a new InstanceOf of its
// name), or a subtree taken out of its parent (a member replaced by a write), is kept in a
// waiting list. At every InstanceOf, Release and Submit the waiting trees are checked: a
// tree none of whose items is held from outside the tree (by a script, by native code, by
// another waiting tree) is dismantled and freed. A script that still holds a replaced root,
// or any item of it, keeps the whole tree working. When a Lua state closes, every tree of
// that state is dismantled.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Object.h"

namespace VESPERLIB {
namespace Prefvault {

struct ModuleState {
    CriticalLock lock;  // the registry and the subscriber
    std::map<std::string, RefCountedObjectPtr<LuaConfigure::Object>> roots;
    LuaConfigure::ChangedCallback subscriber = nullptr;
    void* subscriberUser = nullptr;
};

ModuleState& Module();

// The registered roots, or those of one Lua state (its main thread), held: the registry
// lock is taken only to copy the list, so that a walk of the trees never holds it while
// it waits for an item's lock (a script write holds an item's lock while its callback
// calls Submit, which takes the registry lock).
std::vector<RefCountedObjectPtr<LuaConfigure::Object>> Roots(lua_State* main = nullptr);

// The registered root of that name in the state of L, or null.
RefCountedObjectPtr<LuaConfigure::Object> FindRoot(lua_State* L, const std::string& name);

// Puts a tree that left the registry or its parent on the waiting list.
void Detach(LuaConfigure::Object* object);

// Frees the waiting trees that nothing outside holds.
void Sweep();

// Counts the script writes in progress on this thread (the write hook, FromTable). When
// the outermost one ends, no native frame of a write holds an item any more, and the
// waiting trees are swept if their list has grown since the last sweep: a loop that writes
// tables over members without ever calling Submit stays flat.
class WriteScope {
public:
    WriteScope();
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
};

// Sweeps when the waiting list has doubled (and grown by a few dozen trees) since the last
// sweep, so that the cost of sweeping stays in proportion to the writes that filled it.
void SweepIfGrown();

// Dismantles every tree whose items belong to the state of L (its main thread).
void ForgetState(lua_State* L);

// Trees waiting to be freed (for tests and diagnostics).
std::size_t WaitingTrees();

}  // namespace Prefvault
}  // namespace VESPERLIB
