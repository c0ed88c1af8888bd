-- The LuaRocks description of the installable Lua modules, built with the project's CMake
-- (build.type "cmake") and installed into a LuaRocks tree: `luarocks make` of it builds the
-- tree it is run in, a checkout (`make rock`) or the source tarball (`make dist`) wherever
-- that was unpacked. Tests, benchmarks and the programs are left out. Its file name and
-- version follow the project's version (configuring checks them).
-- CMAKE_BUILD_PARALLEL_LEVEL in the environment sets the parallel jobs of the build.
rockspec_format = "3.0"
package = "vesper-native"
version = "0.1.0-1"
source = {
  url = "vesper-native-0.1.0.tar.gz",
  dir = "vesper-native-0.1.0",
}
description = {
  summary = "Native Lua 5.3 modules of the Vesper network video encoder",
  detailed = [[
The configuration database (prefvault), the management server client (interactions), the
scaler (vproc), capture hand-over (capgate) and bonded link (linkmesh) modules, as the
appliance's scripts load them with require.
]],
  license = "Proprietary",
}
dependencies = {
  "lua >= 5.3, < 5.4",
}
-- The C libraries the modules and the platform stand-ins they are built with link: c-ares
-- (interactions' name lookups), libev, libsodium and libuuid (the bonding engine under
-- linkmesh). The Lua headers are LuaRocks' own LUA_INCDIR.
external_dependencies = {
  CARES = { header = "ares.h", library = "cares" },
  LIBEV = { header = "ev.h", library = "ev" },
  LIBSODIUM = { header = "sodium.h", library = "sodium" },
  LIBUUID = { header = "uuid/uuid.h", library = "uuid" },
}
build_dependencies = {}
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    CMAKE_PREFIX_PATH = "$(CARES_DIR);$(LIBEV_DIR);$(LIBSODIUM_DIR);$(LIBUUID_DIR)",
    LUA_INCLUDE_DIR = "$(LUA_INCDIR)",
    VESPER_LUA_INSTALL_DIR = "$(LIBDIR)",
    VESPER_BUILD_TESTS = "OFF",
    VESPER_BUILD_BENCH = "OFF",
    VESPER_BUILD_TOOLS = "OFF",
  },
}
