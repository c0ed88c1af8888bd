#!/bin/bash
# Ctrl-C on the demo (examples/run-demo): a terminal sends SIGINT to its foreground process
# group. Here the demo runs in a session of its own, so that its process group is
# the one a terminal would signal and every process it starts can be found by its session.
# At several moments of the timeline the group gets SIGINT; the demo must end within a
# bound, with status 130, say that it was interrupted and cleaned up, show no traceback,
# and leave no process of its session and no work folder behind.
# Usage: demo_interrupt_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1
build_dir=$2
failures=0
fail() { echo "demo interrupt test: $*" >&2; failures=$((failures + 1)); }
# Ctrl-C ends the demo within a second; the bound leaves room for a loaded machine.
bound_ms=2000

out=$(mktemp)
trap 'rm -f "$out"' EXIT

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# Processes of session $1, zombies aside, one per line.
session_processes() {
  ps -e -o sid=,stat=,pid=,args= | awk -v sid="$1" '$1 == sid && $2 !~ /^Z/'
}

# The moments: a line of the output after which the interrupt comes.
moments=(
  "demo: started the simulated management server"
  "] script    loaded prefvault"
  "] server    login from box"
)
[ ! -e "$build_dir/lua/linkmesh.so" ] || moments+=("] linkmesh  speed test running")

for moment in "${moments[@]}"; do
  echo "---- SIGINT after: $moment"
  : >"$out"
  # A background command of a script starts with SIGINT ignored, and a shell cannot trap a
  # signal ignored when it started: the demo gets it back as a terminal would give it.
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$source_dir/examples/run-demo" "$build_dir" >"$out" 2>&1 </dev/null &
  demo=$!  # the leader of its own session and process group
  # Wait for the moment's line (the demo would end by itself within a minute).
  seen=0
  for _ in $(seq 3000); do
    if grep -qF -- "$moment" "$out"; then seen=1; break; fi
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.01
  done
  if [ $seen -eq 0 ]; then
    fail "the line '$moment' did not come"
    kill -TERM -- "-$demo" 2>/dev/null
    wait "$demo"
    continue
  fi
  start=$(now_ms)
  kill -INT -- "-$demo" || fail "could not signal the demo's process group"
  # Bounded: whichever ends first, the demo or a 20 s timer.
  sleep 20 &
  timer=$!
  ended=""
  wait -n -p ended "$demo" "$timer"
  status=$?
  elapsed=$(($(now_ms) - start))
  if [ "$ended" = "$demo" ]; then
    kill "$timer" 2>/dev/null
  else
    fail "after '$moment': the demo did not end within 20 s"
    status=-1
  fi
  wait "$timer" 2>/dev/null
  left=$(session_processes "$demo")
  cat "$out"
  echo "(ended $elapsed ms after the interrupt, status $status)"
  [ $elapsed -le $bound_ms ] || fail "after '$moment': the demo ended $elapsed ms after the interrupt"
  [ $status -eq 130 ] || fail "after '$moment': the demo ended with status $status, not 130"
  grep -q "^demo: interrupted" "$out" || fail "after '$moment': no interrupted line"
  grep -q "^demo: cleaned up" "$out" || fail "after '$moment': no clean-up line"
  ! grep -q "^demo: finished" "$out" || fail "after '$moment': the interrupted demo says finished"
  ! grep -q "Traceback" "$out" || fail "after '$moment': a traceback: $(grep -A3 Traceback "$out" | head -n 4)"
  [ -z "$left" ] || fail "after '$moment': processes of the demo are left: $left"
  folder=$(sed -n 's/^demo: work folder //p' "$out")
  [ -n "$folder" ] || fail "after '$moment': no work folder reported"
  [ -z "$folder" ] || [ ! -e "$folder" ] || fail "after '$moment': the work folder $folder is left"
  # What is left is stopped here, so that the next round and the suite start clean.
  for pid in $(session_processes "$demo" | awk '{ print $3 }'); do kill -KILL "$pid" 2>/dev/null; done
  wait "$demo" 2>/dev/null
done

[ $failures -eq 0 ] || { echo "demo interrupt test: $failures failure(s)" >&2; exit 1; }
echo "demo interrupt test: passed"
