// A small module: one counted class, one free function, one read-only property.
#include <vesper_luabind/LuaBind.h>

#include <string>
#include <utility>

namespace {

using namespace VESPERLIB::LuaBinding;

// A named counter that scripts create, step and read.
class Counter : public RefCountedObjectType<int> {
public:
    explicit Counter(std::string name) : m_name(std::move(name)) {}

    // Adds `step` (a script's integer) and returns the new count.
    int Add(int step) { return m_count += step; }
    int GetCount() const { return m_count; }
    std::string GetName() const { return m_name; }

private:
    std::string m_name;
    int m_count = 0;
};

// EXAMPLE.create(name): a new counter, held by the script as long as it keeps it.
RefCountedObjectPtr<Counter> Create(const std::string& name)
{
    return RefCountedObjectPtr<Counter>(new Counter(name));
}

const char* GetVersion()
{
    return "1.0";
}

int Register(lua_State* L)
{
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("EXAMPLE")
            .addFunction("create", &Create)
            .addProperty("version", &GetVersion)          // no setter: read-only
            .beginClass<Counter>("Counter")
                .addFunction("Add", &Counter::Add)
                .addProperty("count", &Counter::GetCount)
                .addProperty("name", &Counter::GetName)
            .endClass()
        .endNamespace();
    // clang-format on
    lua_getglobal(L, "EXAMPLE");  // what `require` returns
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(luabind_example, Register)
