#!/bin/bash
# Runs the demo (examples/run-demo) on a build folder and checks its timeline: every part
# that exists ran and said what it did, the parts of modules not built say so, the server's
# scenario completed, the settings were saved with the server's changes, and nothing the
# demo started or made is left. A second run with a server that expects another login key
# must fail, say so, and clean up just the same.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1
build_dir=$2
failures=0
fail() { echo "demo test: $*" >&2; failures=$((failures + 1)); }

out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Lines that must appear (fixed text); those of one actor also in this order.
expected=(
  "script    loaded prefvault (CONFIGS) and interactions (INTERACTIONS)"
  "config    loaded appliance.conf: video 1920x1080 at 30 fps, 4000 kbit/s"
  "modem     AT+CSQ -> +CSQ: 23,99 | OK"
  "modemchat maker VESPER-SIM, signal 23 (ber 99), operator Demo Mobile"
  "portrelay relaying 127.0.0.1:"
  "script    connected to the server through the relay (session 1)"
  "server    login from box 'VESPER-DEMO-0001': secret key accepted"
  "script    login accepted (iRetCode 0)"
  "script    push request: type 1 to rtmp://127.0.0.1/live/vesper-demo"
  "server    got  S2C_START_PUSH_RES cVideoFormat=H264 cVideoDimension=1920x1080 cVideoFPS=30.00 cVideoBitrate=4000 cAudioFormat=AAC iRetCode=0"
  "script    overlay 7 'Hello from ZORVAN' at 64,48"
  "server    got  S2C_OVERLAY_ADD_RES iResourcesID=7 iRetCode=0"
  "script    command 3 (2500): done"
  "server    got  S2C_CMD_RES iRetCode=0"
  "server    got  C2S_HEARTBEAT_REQ iStatus=1 iCpu=12 iMemory=34 iStorage=5 iNetwork=23"
  "script    heartbeat answered (iRetCode 0)"
  "server    got  S2C_STOP_PUSH_RES iRetCode=0"
  "script    push stopped, answered S2C_STOP_PUSH_RES"
  "script    logged out (client stopped)"
  "server    scenario complete"
  "portrelay stopped"
  "config    onChanged: appliance.video changed"
  "config    submitted and saved appliance.conf: 21 settings, 10 changed:"
  "config      appliance.modem.signal = 23"
  "config      appliance.overlay.text = \"Hello from ZORVAN\""
  "config      appliance.push.url = \"rtmp://127.0.0.1/live/vesper-demo\""
  "config      appliance.video.bitrate = 2500"
  "script    done: prefvault, interactions, portrelay, modemchat ran"
)

# The pids and the work folder the run reported, all gone afterwards.
check_cleaned() {
  local folder
  folder=$(sed -n 's/^demo: work folder //p' "$out")
  [ -n "$folder" ] || fail "no work folder reported"
  [ -z "$folder" ] || [ ! -e "$folder" ] || fail "work folder $folder is left"
  grep -q "^demo: cleaned up" "$out" || fail "no clean-up line"
  for pid in $(grep -o '(pid [0-9]*)' "$out" | tr -dc '0-9\n'); do
    if [ -d "/proc/$pid" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$pid/stat" 2>/dev/null; then
      fail "process $pid is still running: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
    fi
  done
}

# ---- the normal run ------------------------------------------------------------------------
start=$SECONDS
"$source_dir/examples/run-demo" "$build_dir" >"$out" 2>&1
status=$?
elapsed=$((SECONDS - start))
cat "$out"
[ $status -eq 0 ] || fail "run-demo exited with $status"
[ $elapsed -le 60 ] || fail "the demo took $elapsed s"
declare -A last
for line in "${expected[@]}"; do
  n=$(grep -nF -- "] $line" "$out" | head -n 1 | cut -d: -f1)
  if [ -z "$n" ]; then fail "missing timeline line: $line"; continue; fi
  actor=${line%% *}
  if [ -n "${last[$actor]:-}" ] && [ "$n" -lt "${last[$actor]}" ]; then
    fail "out of order for $actor: $line"
  fi
  last[$actor]=$n
done
# A part whose module is not built says so; once the module is built, it no longer does.
for module in vproc capgate linkmesh; do
  if [ -e "$build_dir/lua/$module.so" ]; then
    ! grep -qF "SKIP $module: module not built yet" "$out" || fail "$module is built but its part was skipped"
  else
    grep -qF "script    skipped $module: module not built yet" "$out" || fail "no skip line for $module"
  fi
done
grep -q "^demo: finished" "$out" || fail "no finished line"
check_cleaned

# ---- a refused login: the demo fails, says why, and still cleans up -------------------------
DEMO_SECRET_KEY=not-the-box-key "$source_dir/examples/run-demo" "$build_dir" >"$out" 2>&1
status=$?
cat "$out"
[ $status -ne 0 ] || fail "a refused login ended the demo with status 0"
grep -qF "server    login from box 'VESPER-DEMO-0001': secret key refused" "$out" || fail "no refused-login line"
grep -q "^demo: FAILED: the control script ended with status" "$out" || fail "no FAILED line for the script"
grep -q "login refused" "$out" || fail "the reason is not shown"
! grep -q "^demo: finished" "$out" || fail "a failed demo says finished"
check_cleaned

[ $failures -eq 0 ] || { echo "demo test: $failures failure(s)" >&2; exit 1; }
echo "demo test: passed"
