// Registry keys of the binding layer.
//
// Every key is the address of a static that belongs to the module that instantiates the
// template: modules are built with hidden visibility and export only their entry point, so
// two modules that bind classes of the same name in one Lua state get different keys and
// never share a table.
#pragma once

namespace VESPERLIB {
namespace LuaBinding {

// The key under which the layer marks its class and const tables (value: true). A
// userdata whose metatable carries it is one of ours.
inline const void* getIdentityKey()
{
    static char value;
    return &value;
}

// The key of a registry table whose keys are the class tables of the classes with method
// tables (Class::setPlainMethodLookup; value: true). Kept out of the class tables, so that
// no script can make or move the mark.
inline const void* getMethodTablesKey()
{
    static char value;
    return &value;
}

// Keys of the three tables of class T in the registry. The statics are writable so that no
// linker may fold them into one.
template <class T>
class ClassInfo {
public:
    static const void* getStaticKey()
    {
        static char value;
        return &value;
    }
    static const void* getClassKey()
    {
        static char value;
        return &value;
    }
    static const void* getConstKey()
    {
        static char value;
        return &value;
    }
};

// Layer-wide settings: one flag, on from the start. While it is on the builders write nil to
// "__metatable" of every table they build, which leaves the field absent, so scripts can
// reach the tables with getmetatable.
class Security {
public:
    struct Settings {
        bool hideMetatables = true;
    };

    static Settings& getSettings()
    {
        static Settings settings;
        return settings;
    }
};

}  // namespace LuaBinding
}  // namespace VESPERLIB
