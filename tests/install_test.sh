#!/bin/sh
# Installs the build three ways into temporary places and loads every installable module
# from there only, as a script author's interpreter would:
#   1. `cmake --install` of the build folder into a prefix (modules in lib/lua/5.3, programs
#      in bin, each program must answer --help; their manual pages, the package's documents
#      and service examples; the native interface: headers, archive, CMake and pkg-config
#      files), and (host builds) a small native host built against that prefix twice, with
#      find_package(VesperNative CONFIG) and with pkg-config, that must run;
#   2. `cpack -G DEB` of the build folder: the package of the build's architecture, holding
#      the Runtime files under /usr and none of the Development ones;
#   3. (host builds: the rock is built by the machine that runs it) the source tarball
#      (CPackSourceConfig.cmake), unpacked in another folder, and `luarocks make` of the
#      LuaRocks description at its top into a LuaRocks tree, as a user who downloaded it.
# Environment: BUILD_DIR, SOURCE_DIR, LUA (interpreter command, possibly under an
# emulator), MODULES and PROGRAMS (comma lists), DEB_ARCH, VERSION, ROCK (0 or 1, also
# whether the native host is built), JOBS.
set -eu
EMULATOR=${EMULATOR:-}

fail() { echo "install test: $*" >&2; exit 1; }
step() { echo "== $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesper-install.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

modules=$(echo "$MODULES" | tr ',' ' ')
programs=$(echo "$PROGRAMS" | tr ',' ' ')
[ -n "$modules" ] || fail "no installable module in this build"

# The global each module fills (a module not listed here only has to load).
global_of() {
  case "$1" in
    prefvault) echo CONFIGS ;;
    interactions) echo INTERACTIONS ;;
    vproc) echo VPROC ;;
    capgate) echo AVIN ;;
    linkmesh) echo LINKMESH ;;
    *) echo "" ;;
  esac
}

# require_all <lib/lua/5.3 folder>: each module loads from that folder and nowhere else.
require_all() {
  dir=$1
  for m in $modules; do
    [ -f "$dir/$m.so" ] || fail "$m.so is not in $dir"
    g=$(global_of "$m")
    out=$(cd "$work" && LUA_CPATH="$dir/?.so" LUA_PATH="" $LUA -e "
      local value = require('$m')
      local where = package.searchpath('$m', package.cpath)
      assert(where == '$dir/$m.so', 'loaded from ' .. tostring(where))
      local g = '$g'
      if g ~= '' then assert(type(_G[g]) == 'table', g .. ' is not a table') end
      print('loaded $m from ' .. where)" 2>&1) || fail "require('$m') from $dir failed: $out"
    echo "$out"
  done
}

step "cmake --install into a prefix"
prefix="$work/prefix"
cmake --install "$BUILD_DIR" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
require_all "$prefix/lib/lua/5.3"
for p in $programs; do
  [ -x "$prefix/bin/$p" ] || fail "program $p is not in $prefix/bin"
  status=0
  out=$($EMULATOR "$prefix/bin/$p" --help 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "$p --help exited with $status: $out"
  case "$out" in *Usage:*) ;; *) fail "$p --help printed no usage: $out" ;; esac
  echo "$p --help: usage, status 0"
  out=$($EMULATOR "$prefix/bin/$p" --version 2>&1) || fail "$p --version exited with $?: $out"
  [ "$out" = "$p $VERSION" ] || fail "$p --version printed '$out', expected '$p $VERSION'"
done
# The reference pages, one per module and program that has one written, and the scripts
# of their worked examples (doc/examples/).
pages=$(cd "$SOURCE_DIR/doc" && ls *.md examples/*.lua)
[ -n "$pages" ] || fail "no reference page in doc/"
for page in $pages; do
  cmp -s "$SOURCE_DIR/doc/$page" "$prefix/share/doc/vesper-native/$page" ||
    fail "$page is not installed under share/doc/vesper-native"
done
# Exactly these files land in the prefix: no test module, no test program, no private header.
doc=share/doc/vesper-native
expected=$( {
  for m in $modules; do echo "./lib/lua/5.3/$m.so"; done
  for p in $programs; do echo "./bin/$p"; echo "./share/man/man1/$p.1.gz"; done
  echo "./$doc/copyright"; echo "./$doc/changelog.gz"
  for page in $pages; do echo "./$doc/$page"; done
  case " $programs " in
    *" portrelay "*) for e in portrelay.service portrelay.init portrelay.default; do echo "./$doc/examples/$e"; done ;;
  esac
  case " $modules " in
    *" prefvault "*)
      echo ./include/prefvault/LuaConfigure.h; echo ./include/vesper_support/SmartValue.h
      echo ./lib/libprefvault_static.a; echo ./lib/pkgconfig/vesper-native.pc
      echo ./lib/cmake/VesperNative/VesperNativeConfig.cmake
      echo ./lib/cmake/VesperNative/VesperNativeConfigVersion.cmake ;;
  esac
} | sort)
found=$(cd "$prefix" && find . -type f | sort)
[ "$found" = "$expected" ] || fail "installed files differ from the expected ones:
$(printf '%s\n' "$expected" >"$work/expected"; printf '%s\n' "$found" | diff "$work/expected" - || true)"
for p in $programs; do
  what=$(zcat "$prefix/share/man/man1/$p.1.gz" | sed -n 's/^\.TH "*\([^" ]*\)"* "*\([0-9]\).*/\1(\2)/p')
  [ "$what" = "$p(1)" ] || fail "the manual page of $p names itself '$what'"
done

# The native host, against the installed tree only (the source and build folders are not
# on any path it is given).
if [ "$ROCK" = 1 ] && [ -f "$prefix/lib/libprefvault_static.a" ]; then
  step "a native host built against the prefix (CMake package)"
  cmake -S "$SOURCE_DIR/tests/host" -B "$work/host-cmake" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_PREFIX_PATH=$prefix" >"$work/host.log" 2>&1 &&
    cmake --build "$work/host-cmake" >>"$work/host.log" 2>&1 ||
    { cat "$work/host.log"; fail "the host does not build with find_package(VesperNative)"; }
  out=$(cd "$work" && "$work/host-cmake/prefvault_host" 2>&1) || fail "the CMake-built host failed: $out"
  echo "$out"
  step "a native host built against the prefix (pkg-config)"
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vesper-native lua5.3) ||
    fail "pkg-config does not know vesper-native in $prefix/lib/pkgconfig"
  # shellcheck disable=SC2086
  ${CXX:-c++} -std=c++17 -o "$work/host-pc" "$SOURCE_DIR/tests/host/host.cpp" $flags >"$work/host.log" 2>&1 ||
    { cat "$work/host.log"; fail "the host does not build with pkg-config's flags: $flags"; }
  out=$(cd "$work" && "$work/host-pc" 2>&1) || fail "the pkg-config-built host failed: $out"
  echo "$out"
fi

step "cpack -G DEB"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/package/vesper-native_${VERSION}_${DEB_ARCH}.deb"
[ -f "$deb" ] || fail "no package $deb"
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$arch" = "$DEB_ARCH" ] || fail "package architecture $arch, expected $DEB_ARCH"
dpkg-deb -x "$deb" "$work/unpacked"
require_all "$work/unpacked/usr/lib/lua/5.3"
for p in $programs; do
  [ -x "$work/unpacked/usr/bin/$p" ] || fail "package lacks usr/bin/$p"
  [ -f "$work/unpacked/usr/share/man/man1/$p.1.gz" ] || fail "package lacks the manual page of $p"
done
for page in $pages; do
  [ -f "$work/unpacked/usr/share/doc/vesper-native/$page" ] || fail "package lacks usr/share/doc/vesper-native/$page"
done
for f in copyright changelog.gz; do
  [ -f "$work/unpacked/usr/$doc/$f" ] || fail "package lacks usr/$doc/$f"
done
dev=$(cd "$work/unpacked" && find . -path ./usr/include -o -name '*.a' -o -name '*.pc' -o -path '*/cmake/*' | head -n 5)
[ -z "$dev" ] || fail "the package holds files of the Development component: $dev"
echo "$(basename "$deb"): $arch, $(dpkg-deb -f "$deb" Depends)"

if [ "$ROCK" = 1 ]; then
  step "source tarball, unpacked elsewhere, luarocks make into a tree"
  cpack --config "$BUILD_DIR/CPackSourceConfig.cmake" -B "$work/dist" >"$work/dist.log" 2>&1 ||
    { cat "$work/dist.log"; fail "cpack of the source failed"; }
  tarball="$work/dist/vesper-native-$VERSION.tar.gz"
  [ -f "$tarball" ] || fail "no source tarball $tarball"
  mkdir "$work/download"
  tar -xzf "$tarball" -C "$work/download"
  unpacked="$work/download/vesper-native-$VERSION"
  description="vesper-native-$VERSION-1.rockspec"
  [ -f "$unpacked/$description" ] || fail "the tarball has no $description at its top"
  ! grep -n "$SOURCE_DIR\|$BUILD_DIR" "$unpacked/$description" || fail "$description names the checkout or the build folder"
  grep -q '^  type = "cmake",' "$unpacked/$description" || fail "$description does not build with cmake"
  for d in build build-x .git; do
    [ ! -e "$unpacked/$d" ] || fail "the tarball holds $d"
  done
  tree="$work/tree"
  (cd "$unpacked" && CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-4}" \
    luarocks --lua-version 5.3 --tree "$tree" make "$description") >"$work/rock.log" 2>&1 ||
    { cat "$work/rock.log"; fail "luarocks make failed"; }
  require_all "$tree/lib/lua/5.3"
  others=$(cd "$tree/lib/lua/5.3" && find . -mindepth 1 ! -name '*.so' | head -n 5)
  [ -z "$others" ] || fail "the rock put more than the modules into the Lua tree: $others"
  luarocks --lua-version 5.3 --tree "$tree" list --porcelain | grep -q "^vesper-native	${VERSION}-1	installed" ||
    fail "luarocks does not list vesper-native ${VERSION}-1 in the tree"
fi
echo "install test: passed"
