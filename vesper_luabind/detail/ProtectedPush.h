// Pushing a native value while native frames own something.
//
// With Lua built as C a Lua error is a longjmp: raised below a C++ frame, it skips that
// frame's destructors. A push that allocates (a string, a new object userdata) raises a memory
// error when the allocator refuses, and the value being pushed (a counted pointer, a string)
// or anything else the wrapper owns then stays alive for ever. tryPush runs the push inside
// lua_pcall instead: the error stops there, its object is left on top of the stack, and the
// caller unwinds its own frames before raising it again (RaisedError, which callProtected
// turns back into the Lua error once every frame is gone).
#pragma once

#include "../LuaInclude.h"
#include "../RefCountedObject.h"
#include "../Stack.h"
#include "LuaHelpers.h"

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace VESPERLIB {
namespace LuaBinding {
namespace detail {

// Whether Stack<V>::push can never raise: it pushes a number, a boolean or nil, in a slot
// that Lua guarantees to a native function.
template <class V>
constexpr bool pushNeverRaises()
{
    return std::is_arithmetic<V>::value || std::is_enum<V>::value;
}

// What protectedCall hands to its C function: the steps to run, and a C++ exception they
// threw (it may not cross Lua's frames, so it is kept and thrown again afterwards).
template <class Fn>
struct ProtectedSteps {
    Fn* steps;
    std::exception_ptr thrown;

    // Runs under lua_pcall with the request as light userdata above the arguments.
    static int run(lua_State* L)
    {
        ProtectedSteps* request = static_cast<ProtectedSteps*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        try {
            return (*request->steps)(L);
        } catch (...) {
            request->thrown = std::current_exception();
            return 0;
        }
    }
};

// Runs `steps` (int (lua_State*), as a lua_CFunction: arguments from slot 1, returns how many
// results it pushed) under lua_pcall with the `nargs` values on top as arguments, leaving
// `nresults` results. True when it ran through; false when it raised, with the error object
// on top instead of the results. A C++ exception of the steps is thrown again. The steps are
// what may raise: they must not own anything themselves (an error skips their frame too),
// only use what the caller's frames own.
template <class Fn>
bool protectedCall(lua_State* L, int nargs, int nresults, Fn&& steps)
{
    using Request = ProtectedSteps<std::remove_reference_t<Fn>>;
    Request request{std::addressof(steps), nullptr};
    lua_pushcfunction(L, &Request::run);
    lua_insert(L, -nargs - 1);
    lua_pushlightuserdata(L, &request);
    if (lua_pcall(L, nargs + 1, nresults, 0) != LUA_OK) {
        return false;
    }
    if (request.thrown) {
        lua_pop(L, nresults);
        std::rethrow_exception(request.thrown);
    }
    return true;
}

// Pushes `value` as Stack<V> does. Returns true with the value on top; false when the push
// raised a Lua error, whose object is then on top instead. An exception of the push is thrown
// again.
template <class V, class Held>
bool tryPush(lua_State* L, const Held& value)
{
    return protectedCall(L, 0, 1, [&value](lua_State* S) {
        Stack<V>::push(S, value);
        return 1;
    });
}

// The push of a native call's result, from inside callProtected: a push that raises lets the
// result and every frame up to callProtected go before its error is raised.
template <class V, class Held>
void pushResult(lua_State* L, const Held& value)
{
    if (!tryPush<V>(L, value)) {
        throw RaisedError();
    }
}

}  // namespace detail

// For native code that runs inside callProtected (a bound function, a wrapper's hook): the
// steps or the push of protectedCall / tryPush, and when they raise, the native frames up to
// callProtected unwind (RaisedError) before it raises the error.
template <class Fn>
void callOrUnwind(lua_State* L, int nargs, int nresults, Fn&& steps)
{
    if (!detail::protectedCall(L, nargs, nresults, std::forward<Fn>(steps))) {
        throw detail::RaisedError();
    }
}

template <class V, class Held>
void pushOrUnwind(lua_State* L, const Held& value)
{
    detail::pushResult<V>(L, value);
}

using detail::protectedCall;

// For raw functions that hold a native object while they push it: pushes `value` as Stack<V>
// does and returns true, or returns false with the Lua error object on top when the push
// failed (out of memory). The caller lets its objects go, then raises it with lua_error.
using detail::tryPush;

// For raw functions that hand a counted object over: pushes it and returns 1. When the push
// fails, the object goes (unless something else holds it) before the error is raised, so
// nothing with a destructor may be alive in the caller's frames.
template <class T>
int pushCounted(lua_State* L, T* object)
{
    bool pushed = false;
    {
        const RefCountedObjectPtr<T> held(object);
        pushed = tryPush<RefCountedObjectPtr<T>>(L, held);
    }
    return pushed ? 1 : lua_error(L);
}

}  // namespace LuaBinding
}  // namespace VESPERLIB
