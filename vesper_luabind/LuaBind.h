// The Lua class binding layer: namespaces, classes, functions and properties bound to Lua
// 5.3, counted and by-value object userdata, and LuaRef handles on script values.
//
//   #include <vesper_luabind/LuaBind.h>
//   using namespace VESPERLIB::LuaBinding;
//   getGlobalNamespace(L)
//     .beginNamespace("CONFIGS")
//       .addFunction("Submit", &Submit)
//       .addProperty("p", &getP, &setP)
//       .beginClass<Base>("Base")
//         .addFunction("Get", &Base::Get)
//         .addCFunction("__dynamic_index", &Base::DynIndex)
//       .endClass()
//       .deriveClass<Derived, Base>("Derived")
//       .endClass()
//     .endNamespace();
//
// Everything is header-only and instantiated per module; modules are built with hidden
// visibility, so each module has its own registry keys.
#pragma once

#include "CallWrappers.h"
#include "Lookup.h"
#include "ClassInfo.h"
#include "Errors.h"
#include "LuaInclude.h"
#include "LuaRef.h"
#include "Namespace.h"
#include "RefCountedObject.h"
#include "Stack.h"
#include "Userdata.h"
#include "Module.h"
