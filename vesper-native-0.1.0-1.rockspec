-- The installable Lua modules, built with the project's CMake and installed into a
-- LuaRocks tree: `luarocks --lua-version 5.3 make` at the top of the tree.
-- Tests, benchmarks and the programs are left out. The build folder is build/luarocks,
-- or $VESPER_ROCK_BUILD; VESPER_ROCK_JOBS sets the parallel jobs (default 4).
rockspec_format = "3.0"
package = "vesper-native"
version = "0.1.0-1"
source = {
  url = "git+file://.",
}
description = {
  summary = "Native Lua 5.3 modules of the Vesper network video encoder",
  detailed = [[
The configuration database (prefvault), the management server client (interactions) and,
as they are built, the scaler (vproc), capture hand-over (capgate) and bonded link
(linkmesh) modules, as the appliance's scripts load them with require.
]],
  license = "Proprietary",
}
dependencies = {
  "lua >= 5.3, < 5.4",
}
build_dependencies = {}
build = {
  type = "command",
  build_command = [[
    cmake -S . -B "${VESPER_ROCK_BUILD:-build/luarocks}" -DCMAKE_BUILD_TYPE=Release \
      -DVESPER_BUILD_TESTS=OFF -DVESPER_BUILD_BENCH=OFF -DVESPER_BUILD_TOOLS=OFF \
      "-DLUA_INCLUDE_DIR=$(LUA_INCDIR)" "-DCMAKE_INSTALL_PREFIX=$(PREFIX)" \
      "-DVESPER_LUA_INSTALL_DIR=$(LIBDIR)" &&
    cmake --build "${VESPER_ROCK_BUILD:-build/luarocks}" --parallel "${VESPER_ROCK_JOBS:-4}"
  ]],
  install_command = [[cmake --install "${VESPER_ROCK_BUILD:-build/luarocks}"]],
}
