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
picture=$(mktemp -u "${TMPDIR:-/tmp}/vesper-demo-picture.XXXXXX.png")
trap 'rm -f "$out" "$picture"' EXIT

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
)

# The parts of the modules in this build, and the summary line naming what ran.
ran="prefvault, interactions, portrelay, modemchat"
has_picture=0
has_capgate=0
# The bonded link runs after the modem, before the session's parts.
if [ -e "$build_dir/lua/linkmesh.so" ]; then
  ran="$ran, linkmesh"
  expected+=(
    "linkmesh  receiving test listening on 127.0.0.1:"
    "linkmesh  sending test: pipe 1 and pipe 2 (bound to 127.0.0.1) towards 127.0.0.1:"
    "linkmesh  speed test running, encrypted (a password made for this run)"
    "linkmesh  sender reported "
    "linkmesh  receiver reported "
    "linkmesh  speed test stopped, both test objects released"
    "linkmesh  TUN link skipped: the TUN link needs "
  )
fi
if [ -e "$build_dir/lua/vproc.so" ] && [ -e "$build_dir/platform/libchipsim.so" ]; then
  ran="$ran, vproc"
  expected+=(
    "vproc     scaler chip up on "
    "vproc     source VIDSRC_1920x1080p60, output VIDOUT_1920x1080p30: 1920x1080 at 30 fps"
    "vproc     prompt shown: 'Vesper demo encoder' / 'H264 1920x1080 30fps 4000k'"
  )
  # The picture comes from the simulated chip's test-only controls.
  if [ -e "$build_dir/lua/vproc_chipsim.so" ]; then
    has_picture=1
    expected+=("vproc     picture of the output: ")
  else
    expected+=("vproc     no picture: ")
  fi
fi
if [ -e "$build_dir/lua/capgate.so" ]; then
  has_capgate=1
  ran="$ran, capgate"
  expected+=(
    "driver    simulated capture drivers read "
    "capgate   opening the VIN arguments file (the open hands over the default record): "
    "driver    VIN record 1 (152 bytes): video_src=\"unknown\""
    "driver    VIN record 2 (152 bytes), changed: video_src=\"mdin3xx\""
    "capgate   VIN record handed over: 1920x1080p30, frame_rate 17066667 (AMBA_VIDEO_FPS_30)"
    "capgate   AIN record handed over: 48000 Hz, 2 channels, 16 bits: "
    "driver    AIN record 1 (44 bytes): "
    "driver    VIN arguments file closed after 2 record(s)"
    "driver    AIN arguments file closed after 1 record(s)"
    "capgate   arguments files closed"
    "driver    hand-over complete: 3 record(s), every one well formed"
  )
fi
expected+=("script    done: $ran ran")

# The simulated drivers' lines joined into one per record (a record's fields run on over
# lines of their own, and other actors' lines may come between).
driver_lines() {
  awk '/\] driver        /{ sub(/^.*\] driver        /, ""); line = line " " $0; next }
       /\] driver    /{ if (line != "") print line; line = $0; sub(/^.*\] driver    /, "", line) }
       END { if (line != "") print line }' "$out"
}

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
"$source_dir/examples/run-demo" --keep-picture "$picture" "$build_dir" >"$out" 2>&1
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
# The actors share the terminal: every line is whole, a timeline line or one of run-demo's.
stray='^(\[ *[0-9]+\.[0-9][0-9]s\] [a-z]+ +[^ ]|demo: )'
[ "$(grep -Evc "$stray" "$out")" -eq 0 ] ||
  fail "lines that are neither timeline nor demo lines: $(grep -Evn "$stray" "$out" | head -n 3)"
cut=$(grep -E '.\[ *[0-9]+\.[0-9][0-9]s\] ' "$out" | head -n 3)
[ -z "$cut" ] || fail "a line cut by another actor's: $cut"

# The bonded link moved traffic: every sender window and at least one receiver window above 0.
if [ -e "$build_dir/lua/linkmesh.so" ]; then
  sent=$(sed -n 's/^.*\] linkmesh  sender reported [0-9]* window(s): \(.*\) Kbps$/\1/p' "$out")
  received=$(sed -n 's/^.*\] linkmesh  receiver reported [0-9]* window(s): \(.*\) Kbps$/\1/p' "$out")
  [[ $sent =~ ^[1-9][0-9]*(, [1-9][0-9]*)*$ ]] || fail "the sender's rates are not all above 0: '$sent'"
  [[ $received =~ (^|, )[1-9] ]] || fail "the receiver reported no traffic: '$received'"
fi

# The scaler's picture: written into the work folder, of the output's size, kept on request.
if [ $has_picture -eq 1 ]; then
  said=$(sed -n 's/^.*\] vproc     picture of the output: \(.*\) (\([0-9]*x[0-9]*\), \([0-9]*\) bytes)$/\1 \2 \3/p' "$out")
  read -r said_path said_size said_bytes <<<"$said"
  folder=$(sed -n 's/^demo: work folder //p' "$out")
  [ "${said_path:-}" = "$folder/scaler.png" ] || fail "the picture is not in the work folder: ${said_path:-none}"
  [ "${said_size:-}" = 1920x1080 ] || fail "the picture is said to be ${said_size:-of no size}, not 1920x1080"
  if [ ! -s "$picture" ]; then
    fail "--keep-picture kept no picture"
  else
    signature=$(head -c 8 "$picture" | od -An -tx1 | tr -d ' \n')
    [ "$signature" = 89504e470d0a1a0a ] || fail "the kept picture has no PNG signature ($signature)"
    [ "$(dd if="$picture" bs=1 skip=12 count=4 2>/dev/null)" = IHDR ] || fail "the kept picture has no IHDR first"
    header=$(dd if="$picture" bs=1 skip=16 count=8 2>/dev/null | od -An -tu1 | tr -s ' \n' ' ')
    read -r w3 w2 w1 w0 h3 h2 h1 h0 <<<"$header"
    size="$(((w3 << 24) | (w2 << 16) | (w1 << 8) | w0))x$(((h3 << 24) | (h2 << 16) | (h1 << 8) | h0))"
    [ "$size" = 1920x1080 ] || fail "the kept picture is $size, not 1920x1080"
    bytes=$(stat -c %s "$picture")
    [ "$bytes" = "${said_bytes:-}" ] || fail "the kept picture has $bytes bytes, the timeline said ${said_bytes:-none}"
    grep -qF "demo: kept the scaler's picture as $picture ($bytes bytes)" "$out" || fail "no line for the kept picture"
  fi
fi

# What the simulated drivers received, field by field.
if [ $has_capgate -eq 1 ]; then
  records=$(driver_lines)
  for want in \
    'VIN record 2 (152 bytes), changed: video_src="mdin3xx" cap_cap_w=1920 cap_cap_h=1080 frame_rate=17066667 (30.00 fps) aspect_ratio=2 input_type=6 line_width=1920 f0_height=1080 f1_height=1080 signal_locked=1 format_name="1920x1080p30"' \
    'AIN record 1 (44 bytes): audio_src="hdmi" audio_signal_type=2 sampling=48000 channels=2 bit_width=16'; do
    grep -qxF -- "$want" <<<"$records" || fail "the drivers did not receive: $want"
  done
  vin1=$(grep -F 'VIN record 1 (152 bytes):' <<<"$records")
  for field in 'video_src="unknown"' cap_cap_w=1280 cap_cap_h=720 'frame_rate=8533333 (60.00 fps)' \
               input_type=2 video_format=2 bit_resolution=16 input_format=2 line_width=1280 \
               f0_height=720 f1_height=720 pixel_freq=74250000 video_signal_type=3 \
               'format_name="unknown" (18 more fields, all 0)'; do
    grep -qF -- " $field" <<<"$vin1" || fail "the default VIN record lacks $field"
  done
  ! grep -q "FAULT" <<<"$records" || fail "the drivers found faults: $(grep FAULT <<<"$records")"
fi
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

# ---- the simulated drivers catch a malformed hand-over ---------------------------------------
# (so that the checks above can trust them): padding that is not 0, a piece shorter than a
# record, and the end once both files were opened and closed.
if [ $has_capgate -eq 1 ]; then
  sim=$(mktemp -d)
  mkfifo "$sim/ready"
  python3 "$source_dir/examples/sim_driver.py" --ready "$sim/ready" --vin "$sim/vin" --ain "$sim/ain" \
    --deadline 20 >"$out" 2>&1 &
  sim_pid=$!
  if read -r -t 10 ready <"$sim/ready" && [ "$ready" = ready ]; then
    {
      printf 'bad'                # video_src "bad" ...
      head -c 40 /dev/zero        # ... its zeros, up to byte 43
      printf '\001'               # padding byte 43 not 0
      head -c 108 /dev/zero       # the rest of the record
      head -c 10 /dev/zero        # and a piece of another
    } >"$sim/bytes"
    # Bounded: opening a FIFO for writing waits for a reader.
    timeout 10 dd if="$sim/bytes" of="$sim/vin" status=none || fail "could not write to the VIN FIFO"
    timeout 10 dd if=/dev/null of="$sim/ain" status=none || fail "could not open the AIN FIFO"
    wait "$sim_pid"
    sim_status=$?
  else
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid"
    sim_status=-1
    fail "the simulated drivers did not start"
  fi
  cat "$out"
  [ $sim_status -eq 1 ] || fail "the drivers ended with $sim_status after a malformed record"
  grep -qF "driver    VIN FAULT: padding at 43 is not 0" "$out" || fail "no fault for the padding"
  grep -qF "driver    VIN FAULT: 10 bytes left over, not a whole record" "$out" || fail "no fault for the piece"
  grep -qF 'driver    VIN record 1 (152 bytes): video_src="bad"' "$out" || fail "the record was not decoded"
  grep -qF "driver    hand-over FAILED: 1 record(s), 2 fault(s)" "$out" || fail "no failed hand-over line"
  rm -rf "$sim"
fi

# ---- a wrong option: the usage, before anything is started ----------------------------------
"$source_dir/examples/run-demo" --keep-picture >"$out" 2>&1
status=$?
[ $status -eq 2 ] || fail "--keep-picture without a path ended with $status, not 2"
grep -q "^usage: examples/run-demo" "$out" || fail "no usage line"
! grep -q "^demo: work folder" "$out" || fail "a wrong option still started the demo"

[ $failures -eq 0 ] || { echo "demo test: $failures failure(s)" >&2; exit 1; }
echo "demo test: passed"
