// The dummies made for undeclared names: left out of saved files; a dummy property holds text.
#include "Dummy.h"

namespace VESPERLIB {

LuaConfigure::DummyObject::DummyObject(const std::string& name, ConfigureItem* parent, lua_State* L)
    : Object(name, parent, L)
{
    m_noPersist = true;
}

LuaConfigure::DummyProperty::DummyProperty(const std::string& name, ConfigureItem* parent, lua_State* L)
    : Property(name, parent, L)
{
    m_noPersist = true;
    m_currentType = Prefvault::kTypeString;
}

}  // namespace VESPERLIB
