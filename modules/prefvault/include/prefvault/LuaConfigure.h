// Native interface of the configuration database (prefvault).
//
// Scripts declare configuration trees with CONFIGS.InstanceOf and use them as plain fields;
// native code of the host process uses the functions below to be told of changes and to
// exchange values with the trees as flat parameter maps keyed by item path
// ("enc.video.width", "enc.streams[2].port", "enc.streams['main'].url").
//
// Linking: a host that wants this interface links the static library `prefvault_static`
// (prefvault_core and the entry point) and makes `luaopen_prefvault` available to
// `require` itself (for example through package.preload), so that the scripts and the
// native code share one registry of trees.
//
// Threads: every function may be called from any thread. Submit and the parameter exchange
// run script callbacks and chunks in the trees' Lua state, so the thread that runs that
// state must not be inside it at the same time (call them from the script thread, or from
// another thread while the script thread is idle).
#pragma once

#include <map>
#include <string>

#include "vesper_support/SmartValue.h"

struct lua_State;

namespace VESPERLIB {

class LuaConfigure {
public:
    class ConfigureItem;
    class Object;
    class Array;
    class DummyObject;
    class Property;
    class DummyProperty;

    // Receives, at every Submit, the map of changed object paths to their change marks.
    // The map lives for the call only: copy what you keep.
    using ChangedCallback = void (*)(std::map<std::string, int>& changes, void* user);

    // Registers the script interface "CONFIGS" in L (the module's entry point calls it).
    static int Init(lua_State* L);

    // Replaces the change subscriber; a null function stops the notifications.
    static void RegisterChangedCallback(ChangedCallback callback, void* user);

    // Opens a group of writes (nothing to do: writes are tracked as they happen).
    static void BeginUpdate();

    // Closes a group of writes: runs the objects' change callbacks, rewrites the file of
    // every tree that changed, clears the changed flags and calls the subscriber.
    static void Submit();

    // Adds the readable properties (or, with objectsOnly, the object paths mapped to
    // "~object~") whose paths the pattern selects. Returns the map's size afterwards.
    static int DumpConfiguresToParameters(const std::string& pattern, std::map<std::string, SmartValue>& out,
                                          bool objectsOnly);

    // Reads every requested path (path -> default) from the trees registered by L's state,
    // through the same member reads as scripts, and adds path -> value, or the default where
    // the value is nil or false. A key whose root is no such tree ends the reads. Returns the
    // result map's size. Keys that are not item paths are left out.
    static int GetToParameters(lua_State* L, std::map<std::string, SmartValue>& request,
                               std::map<std::string, SmartValue>& result);

    // Writes every path -> value into the trees registered by L's state, through the same
    // member writes as scripts. Returns the number of entries of the map, or 0 when a key
    // could not be written (its root is no such tree; the entries before it stay written).
    // Keys that are not item paths are left out.
    static int SetFromParameters(lua_State* L, std::map<std::string, SmartValue>& values);

    // Script functions of "CONFIGS" (raw Lua functions).
    static int InstanceOf(lua_State* L);
    static int DumpConfiguresToTable(lua_State* L);

    // Drops the registry's entry of that name, if any.
    static void Release(const std::string& name);

    // Logs every registered root with its reference count.
    static void ShowRefs();
};

}  // namespace VESPERLIB

extern "C" __attribute__((visibility("default"))) int luaopen_prefvault(lua_State* L);
