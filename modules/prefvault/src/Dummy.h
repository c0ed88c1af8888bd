// Dummies: the members made on the fly when a script reads or writes a name its object does
// not declare. They are never saved.
#pragma once

#include <string>

#include "Object.h"
#include "Property.h"

namespace VESPERLIB {

class LuaConfigure::DummyObject : public Object {
public:
    DummyObject(const std::string& name, ConfigureItem* parent, lua_State* L);
    bool IsDummy() const override { return true; }
};

class LuaConfigure::DummyProperty : public Property {
public:
    DummyProperty(const std::string& name, ConfigureItem* parent, lua_State* L);
    bool IsDummy() const override { return true; }
};

}  // namespace VESPERLIB
