#!/bin/sh
# Installs the build three ways into temporary places and loads every installable module
# from there only, as a script author's interpreter would:
#   1. `cmake --install` of the build folder into a prefix (modules in lib/lua/5.3, programs
#      in bin, each program must answer --help);
#   2. `cpack -G DEB` of the build folder: the package of the build's architecture, holding
#      exactly the installed files under /usr;
#   3. `luarocks make` of the LuaRocks description into a LuaRocks tree (host builds only: the rock is
#      built by the machine that runs it).
# Environment: BUILD_DIR, SOURCE_DIR, LUA (interpreter command, possibly under an
# emulator), MODULES and PROGRAMS (comma lists), DEB_ARCH, VERSION, ROCK (0 or 1), JOBS.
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
# Nothing else lands in the prefix: no test module, no test program, no static library.
extra=$(cd "$prefix" && find . -type f | sort | while read -r f; do
  keep=0
  for m in $modules; do [ "$f" = "./lib/lua/5.3/$m.so" ] && keep=1; done
  for p in $programs; do [ "$f" = "./bin/$p" ] && keep=1; done
  for page in $pages; do [ "$f" = "./share/doc/vesper-native/$page" ] && keep=1; done
  [ $keep -eq 1 ] || echo "$f"
done)
[ -z "$extra" ] || fail "unexpected installed files: $extra"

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
done
for page in $pages; do
  [ -f "$work/unpacked/usr/share/doc/vesper-native/$page" ] || fail "package lacks usr/share/doc/vesper-native/$page"
done
echo "$(basename "$deb"): $arch, $(dpkg-deb -f "$deb" Depends)"

if [ "$ROCK" = 1 ]; then
  step "luarocks make into a tree"
  tree="$work/tree"
  [ -f "$ROCK_FILE" ] || fail "no LuaRocks description $ROCK_FILE"
  (cd "$SOURCE_DIR" && VESPER_ROCK_BUILD="$work/rockbuild" VESPER_ROCK_JOBS="${JOBS:-4}" \
    luarocks --lua-version 5.3 --tree "$tree" make "$ROCK_FILE") >"$work/rock.log" 2>&1 ||
    { cat "$work/rock.log"; fail "luarocks make failed"; }
  require_all "$tree/lib/lua/5.3"
  luarocks --lua-version 5.3 --tree "$tree" list --porcelain | grep -q "^vesper-native	${VERSION}-1	installed" ||
    fail "luarocks does not list vesper-native ${VERSION}-1 in the tree"
fi
echo "install test: passed"
