#include "Registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Declaration.h"
#include "vesper_support/Log.h"

namespace VESPERLIB {

using LuaBinding::luabinding_module_name;
using LuaBinding::VL_LOG;
using Prefvault::RefCountedObjectPtr;
using Object = LuaConfigure::Object;
using ObjectPtr = RefCountedObjectPtr<Object>;

namespace Prefvault {

namespace {

// Trees that may wait before a write sweeps, on top of twice those the last sweep kept.
const std::size_t kSweepSlack = 64;

// The list owns a reference to each tree in it, so a detached tree stays alive until a sweep or
// the end of its Lua state removes it. After construction, both counters are stored only with the
// mutex held.
struct Waiting {
    std::mutex mutex;  // taken alone, never while waiting for another lock
    std::vector<ObjectPtr> trees;
    // The list's size and the size at which a write sweeps, readable without the mutex
    // (every script write looks at them).
    std::atomic<std::size_t> size{0};
    std::atomic<std::size_t> sweepAt{kSweepSlack};
};

// Depth of nested writes on this thread. A write that starts another one takes it through 1, 2, 1,
// 0, and only the return to 0 may sweep.
thread_local int t_writesInProgress = 0;

struct State {
    ModuleState module;
    Waiting waiting;

    ~State()
    {
        // The module is being unloaded: nothing can reach the trees any more.
        std::vector<ObjectPtr> all;
        // The references gathered here keep each tree alive until all of them are dismantled; they
        // are released together when the body ends, while module and waiting still exist.
        for (auto& root : module.roots) {
            all.push_back(root.second);
        }
        module.roots.clear();
        for (ObjectPtr& tree : waiting.trees) {
            all.push_back(tree);
        }
        waiting.trees.clear();
        for (ObjectPtr& tree : all) {
            tree->Dismantle();
        }
    }
};

State& Everything()
{
    // Built on the first call, from whichever thread makes it, and destroyed with the module's
    // other statics.
    static State state;
    return state;
}

}  // namespace

ModuleState& Module()
{
    return Everything().module;
}

std::vector<ObjectPtr> Roots(lua_State* main)
{
    ModuleState& module = Module();
    std::vector<ObjectPtr> roots;
    CriticalLock::Scoped guard(module.lock);
    roots.reserve(module.roots.size());
    for (auto& root : module.roots) {
        if (main == nullptr || root.second->State() == main) {
            roots.push_back(root.second);
        }
    }
    return roots;
}

ObjectPtr FindRoot(lua_State* L, const std::string& name)
{
    ModuleState& module = Module();
    lua_State* main = MainThread(L);
    CriticalLock::Scoped guard(module.lock);
    auto found = module.roots.find(name);
    if (found == module.roots.end() || found->second->State() != main) {
        return ObjectPtr();
    }
    return found->second;
}

void Detach(Object* object)
{
    if (object == nullptr) {
        return;
    }
    Waiting& waiting = Everything().waiting;
    // The list's reference is taken before the caller gives up its own, so the tree can't be freed
    // in between.
    ObjectPtr hold(object);
    std::lock_guard<std::mutex> guard(waiting.mutex);
    waiting.trees.push_back(std::move(hold));
    waiting.size.store(waiting.trees.size(), std::memory_order_relaxed);
}

// Trees that a sweep on another thread has taken out for checking are not counted.
std::size_t WaitingTrees()
{
    Waiting& waiting = Everything().waiting;
    std::lock_guard<std::mutex> guard(waiting.mutex);
    return waiting.trees.size();
}

void Sweep()
{
    Waiting& waiting = Everything().waiting;
    for (;;) {
        std::vector<ObjectPtr> candidates;
        {
            std::lock_guard<std::mutex> guard(waiting.mutex);
            // Taking the whole list out lets the checks and teardown below run without the mutex,
            // so a Detach in the meantime can still add to the list.
            candidates.swap(waiting.trees);
            waiting.size.store(0, std::memory_order_relaxed);
        }
        if (candidates.empty()) {
            return;
        }
        bool freed = false;
        std::vector<ObjectPtr> kept;
        for (ObjectPtr& tree : candidates) {
            // The 1 allows for the reference that candidates itself holds; anything beyond it
            // counts as an outside holder.
            if (tree->Unreachable(1)) {
                tree->Dismantle();
                // Dropped at once, so that a later candidate held only by this tree can go in the
                // same pass; an earlier one needs the next pass.
                tree = nullptr;
                freed = true;
            } else {
                kept.push_back(std::move(tree));
            }
        }
        candidates.clear();
        {
            std::lock_guard<std::mutex> guard(waiting.mutex);
            // Appends instead of assigning, because trees may have been detached while the mutex
            // was free.
            waiting.trees.insert(waiting.trees.end(), std::make_move_iterator(kept.begin()),
                                 std::make_move_iterator(kept.end()));
            waiting.size.store(waiting.trees.size(), std::memory_order_relaxed);
            // With 10 trees kept, the next write sweep waits for 2 * 10 + 64 = 84 trees; with none
            // kept, for 64.
            waiting.sweepAt.store(2 * waiting.trees.size() + kSweepSlack, std::memory_order_relaxed);
        }
        // Freeing a tree may have released the last outside holder of another one.
        if (!freed) {
            return;
        }
    }
}

void SweepIfGrown()
{
    Waiting& waiting = Everything().waiting;
    // The two loads may be slightly out of date, which only shifts the moment of a sweep: Sweep
    // reads the list itself under the mutex.
    if (waiting.size.load(std::memory_order_relaxed) < waiting.sweepAt.load(std::memory_order_relaxed)) {
        return;
    }
    Sweep();
}

WriteScope::WriteScope()
{
    ++t_writesInProgress;
}

WriteScope::~WriteScope()
{
    if (--t_writesInProgress == 0) {
        SweepIfGrown();
    }
}

void ForgetState(lua_State* L)
{
    // Items are matched by main thread, so a call from a coroutine finds the same trees.
    lua_State* main = MainThread(L);
    std::vector<ObjectPtr> doomed;
    {
        ModuleState& module = Module();
        CriticalLock::Scoped guard(module.lock);
        for (auto it = module.roots.begin(); it != module.roots.end();) {
            if (it->second->State() == main) {
                doomed.push_back(std::move(it->second));
                it = module.roots.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        Waiting& waiting = Everything().waiting;
        std::lock_guard<std::mutex> guard(waiting.mutex);
        for (auto it = waiting.trees.begin(); it != waiting.trees.end();) {
            if ((*it)->State() == main) {
                doomed.push_back(std::move(*it));
                it = waiting.trees.erase(it);
            } else {
                ++it;
            }
        }
        waiting.size.store(waiting.trees.size(), std::memory_order_relaxed);
    }
    // Dismantling waits until both locks are released, and doomed keeps every tree alive until the
    // last one is done.
    for (ObjectPtr& tree : doomed) {
        tree->Dismantle();
    }
}

}  // namespace Prefvault

// ---- registry operations ------------------------------------------------------------------

namespace {

// Installs a parse context for one InstanceOf and restores the previous one.
class ParseScope {
public:
    // The previous context is remembered so that an InstanceOf running inside another parse hands
    // the outer one back intact.
    ParseScope() : m_previous(Prefvault::CurrentParse()) { Prefvault::SetCurrentParse(&m_context); }
    ~ParseScope() { Prefvault::SetCurrentParse(m_previous); }
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;
    Prefvault::ParseContext& Context() { return m_context; }

private:
    Prefvault::ParseContext m_context;
    Prefvault::ParseContext* m_previous;
};

}  // namespace

int LuaConfigure::InstanceOf(lua_State* L)
{
    char failure[1024];  // the message of a failed build, with its field path
    failure[0] = '\0';
    bool pushFailed = false;  // its error object on top
    {
        if (lua_type(L, 1) != LUA_TTABLE || lua_type(L, 2) != LUA_TSTRING) {
            VL_LOG(-1, luabinding_module_name,
                   "InstanceOf() with invalid meta configure or invalid object name.\n");
            lua_pushnil(L);
            return 1;
        }
        lua_settop(L, 2);
        std::size_t nameLength = 0;
        const char* nameText = lua_tolstring(L, 2, &nameLength);
        std::string name(nameText, nameLength);  // zero bytes included, as the global holding it
        ParseScope scope;
        Prefvault::GetField(L, 1, "type");
        ObjectPtr root;
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 1);
            if (!scope.Context().Failed()) {
                VL_LOG(-1, luabinding_module_name,
                       "InstanceOf() with invalid object type, it can only support 'object' or 'array'!\n");
            }
        } else {
            std::string word = lua_tostring(L, -1);
            lua_pop(L, 1);
            if (word == "object") {
                root = new Object(name, nullptr, L);
            } else if (word == "array") {
                root = new Array(name, nullptr, L);
            } else {
                VL_LOG(
                    -1, luabinding_module_name,
                    "InstanceOf() with invalid object type '%s', it can only support 'object' or 'array'!\n",
                    word.c_str());
            }
        }
        if (root) {
            root->ParseDeclaration(L, 1);
        }
        if (scope.Context().Failed()) {
            if (root) {
                root->Dismantle();
                root = nullptr;
            }
            std::snprintf(failure, sizeof failure, "%s", scope.Context().error.c_str());
        } else if (root) {
            ObjectPtr replaced;
            {
                Prefvault::ModuleState& module = Prefvault::Module();
                CriticalLock::Scoped guard(module.lock);
                ObjectPtr& slot = module.roots[name];
                replaced = std::move(slot);
                slot = root;
            }
            if (replaced) {
                Prefvault::Detach(replaced.get());
                replaced = nullptr;
            }
            Prefvault::Sweep();
            // Out of memory here, the tree stays registered, as if its userdata were dropped.
            pushFailed = !LuaBinding::tryPush<ObjectPtr>(L, root);
        } else {
            lua_pushnil(L);
        }
    }
    if (pushFailed) {
        return lua_error(L);
    }
    if (failure[0] != '\0') {
        return luaL_error(L, "%s", failure);
    }
    return 1;
}

void LuaConfigure::Release(const std::string& name)
{
    ObjectPtr released;
    {
        Prefvault::ModuleState& module = Prefvault::Module();
        CriticalLock::Scoped guard(module.lock);
        auto found = module.roots.find(name);
        if (found != module.roots.end()) {
            released = std::move(found->second);
            module.roots.erase(found);
        }
    }
    if (released) {
        Prefvault::Detach(released.get());
        released = nullptr;
    }
    Prefvault::Sweep();
}

// The printed count includes the registry's own reference.
void LuaConfigure::ShowRefs()
{
    Prefvault::ModuleState& module = Prefvault::Module();
    CriticalLock::Scoped guard(module.lock);
    for (auto& root : module.roots) {
        VL_LOG(1, luabinding_module_name, "%s:%d\n", root.first.c_str(), root.second->getReferenceCount());
    }
}

// There is one subscriber: a new call replaces the last, and a null callback turns reporting off.
// The lock keeps callback and user a matching pair.
void LuaConfigure::RegisterChangedCallback(ChangedCallback callback, void* user)
{
    Prefvault::ModuleState& module = Prefvault::Module();
    CriticalLock::Scoped guard(module.lock);
    module.subscriber = callback;
    module.subscriberUser = user;
}

void LuaConfigure::BeginUpdate() {}

void LuaConfigure::Submit()
{
    // The roots are copied under the registry lock and walked without it: Submit is called
    // from onChanged while the write holds its object's lock, and a walk that held the
    // registry lock while it takes the objects' locks would order the two both ways.
    // Callbacks may add or release roots meanwhile: the copy holds those it walks.
    std::vector<ObjectPtr> roots = Prefvault::Roots();
    for (ObjectPtr& root : roots) {
        root->TriggerChanged();
    }
    std::map<std::string, int> changes;
    for (ObjectPtr& root : roots) {
        // A tree whose file could not be written stays changed, so that the next Submit
        // writes it again.
        if (root->DumpChanges(changes, false) > 0 && root->SaveFile()) {
            root->ResetChanges();
        }
    }
    ChangedCallback subscriber;
    void* user;
    {
        Prefvault::ModuleState& module = Prefvault::Module();
        CriticalLock::Scoped guard(module.lock);
        subscriber = module.subscriber;
        user = module.subscriberUser;
    }
    if (subscriber != nullptr) {
        subscriber(changes, user);
    }
    roots.clear();
    Prefvault::Sweep();
}

}  // namespace VESPERLIB
