#!/bin/sh
# Checks of the Debian package beyond its content (the install test has that):
#   package_test.sh lintian   the package of this build (cpack -G DEB into a temporary folder)
#                             passes lintian with no error and no warning;
#   package_test.sh service   the relay's systemd unit example, pointed at this build's
#                             program, passes `systemd-analyze verify` without a complaint.
# Exits 77 (ctest: skipped), saying why, where the tool is missing.
# Environment: BUILD_DIR, SOURCE_DIR, DEB_ARCH, VERSION, PORTRELAY (the built program).
set -eu
fail() { echo "package test: $*" >&2; exit 1; }
skip() { echo "package test skipped: $*"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vesper-package.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

case "${1:-}" in
  lintian)
    command -v lintian >/dev/null || skip "lintian is not installed (scripts/packages/optional/lintian.txt)"
    cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log"; fail "cpack failed"; }
    deb="$work/package/vesper-native_${VERSION}_${DEB_ARCH}.deb"
    [ -f "$deb" ] || fail "no package $deb"
    # Every tag at every level, so that the log shows what lintian saw; only E: and W: fail.
    lintian --display-level '>=pedantic' --show-overrides "$deb" >"$work/lintian.log" 2>&1 || true
    cat "$work/lintian.log"
    if grep -q '^[EW]: ' "$work/lintian.log"; then
      fail "lintian reports errors or warnings on $(basename "$deb")"
    fi
    # Missing hardening and missing documents fail at every level lintian gives them (it
    # reports lacking BIND_NOW and fortification as information only).
    missing='hardening-[a-z-]*|no-manual-page|no-copyright-file|no-changelog|debian-changelog-file-missing|extended-description-line-too-long'
    if grep -Eq "^[A-Z]: vesper-native[^:]*: ($missing)( |$)" "$work/lintian.log"; then
      fail "lintian finds missing hardening or documents in $(basename "$deb")"
    fi
    grep -q '^[EW]: \|^I: \|^P: \|^N: \|^X: \|^O: \|^C: ' "$work/lintian.log" ||
      echo "lintian: no tag at all on $(basename "$deb")"
    ;;
  service)
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (package systemd)"
    # The unit as installed, with ExecStart on this build's program (verify checks that it
    # is executable); the manual page is checked by the install test instead.
    mkdir "$work/units"
    sed "s|/usr/bin/portrelay|$PORTRELAY|" "$SOURCE_DIR/packaging/portrelay.service" >"$work/units/portrelay.service"
    grep -q "^ExecStart=$PORTRELAY " "$work/units/portrelay.service" || fail "the unit has no ExecStart of /usr/bin/portrelay"
    status=0
    (cd "$work/units" && systemd-analyze verify --man=no ./portrelay.service) >"$work/verify.log" 2>&1 || status=$?
    cat "$work/verify.log"
    [ "$status" -eq 0 ] || fail "systemd-analyze verify exited with $status"
    # verify reports a key it does not know or a value it cannot read on its output and still
    # exits 0: any line about the unit file is a complaint.
    if grep -q 'portrelay.service' "$work/verify.log"; then
      fail "systemd-analyze verify complains about the unit"
    fi
    echo "systemd-analyze verify: the unit example is clean"
    ;;
  *) fail "usage: package_test.sh lintian|service" ;;
esac
