// Twin test modules: built twice (luabind_twin_a, luabind_twin_b) from this one source, so
// both bind the very same C++ class names, each in a namespace of its own. Loaded into one
// Lua state they must share no table and no registry key.
#include <vesper_luabind/LuaBind.h>

using namespace VESPERLIB::LuaBinding;

// Deliberately not in an anonymous namespace: both modules define twin::Widget with the same
// mangled name, and only the modules' hidden visibility keeps their statics apart.
namespace Twin {

class Widget : public RefCountedObjectType<int> {
public:
    int Get() const { return TWIN_VALUE; }
    static RefCountedObjectPtr<Widget> Make() { return RefCountedObjectPtr<Widget>(new Widget()); }
    static int Check(const Widget* widget) { return widget ? widget->Get() : 0; }
};

class Gadget : public Widget {
public:
    static RefCountedObjectPtr<Gadget> Make() { return RefCountedObjectPtr<Gadget>(new Gadget()); }
};

}  // namespace Twin

namespace {

int registerTwin(lua_State* L)
{
    {
        // clang-format off
        getGlobalNamespace(L)
            .beginNamespace(TWIN_NS)
                .beginClass<Twin::Widget>("Widget")
                    .addFunction("Get", &Twin::Widget::Get)
                    .addStaticFunction("Make", &Twin::Widget::Make)
                    .addStaticFunction("Check", &Twin::Widget::Check)
                .endClass()
                .deriveClass<Twin::Gadget, Twin::Widget>("Gadget")
                    .addStaticFunction("Make", &Twin::Gadget::Make)
                .endClass()
            .endNamespace();
        // clang-format on
    }
    return 0;
}

}  // namespace

VESPER_LUA_MODULE(TWIN_NAME, registerTwin)
