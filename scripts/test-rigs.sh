# Sourced by the test scripts: a virtual display and a private PulseAudio server
# with a null sink whose monitor is the default source (a "microphone" that hears
# whatever is played into the sink). Both live in a temporary folder.

rig_dir="$(mktemp -d /tmp/vellumark-rigs.XXXXXX)"

start_display() {
  if [ -n "${VM_KEEP_DISPLAY:-}" ] && [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n=87
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >"$rig_dir/xvfb.log" 2>&1 &
  echo $! >"$rig_dir/xvfb.pid"
  export DISPLAY=":$n"
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
}

start_sound_server() {
  mkdir -p "$rig_dir/pulse" "$rig_dir/home"
  export XDG_RUNTIME_DIR="$rig_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  cat >"$rig_dir/custom.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$rig_dir/pulse/native
load-module module-null-sink sink_name=vsink rate=48000 channels=2
load-module module-null-source source_name=silence max_latency_msec=10
load-module module-loopback source=silence sink=vsink latency_msec=10 source_dont_move=true sink_dont_move=true
set-default-sink vsink
set-default-source vsink.monitor
PA
  export PULSE_SERVER="unix:$rig_dir/pulse/native"
  export VM_PULSE_CONFIG="$rig_dir/custom.pa"
  HOME="$rig_dir/home" pulseaudio -D -n --exit-idle-time=-1 --system=false -F "$rig_dir/custom.pa" \
    >"$rig_dir/pulse.log" 2>&1 || { echo "could not start the sound server"; return 0; }
  for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  timeout 5 bash -c 'parec --raw | head -c 1920 >/dev/null' 2>/dev/null || true
}

# A private PostgreSQL server; the service's tests run against it as well as
# against SQLite. VMS_TEST_POSTGRES is its connection string.
start_postgres() {
  local here_rigs
  here_rigs="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  pg_rig_dir="$(mktemp -d /tmp/vellumark-postgres.XXXXXX)"
  if VMS_TEST_POSTGRES="$("$here_rigs/postgres-rig.sh" start "$pg_rig_dir")"; then
    export VMS_TEST_POSTGRES
    export VMS_TEST_POSTGRES_RIG="$here_rigs/postgres-rig.sh"
  else
    echo "could not start PostgreSQL; the service's PostgreSQL tests will fail"
  fi
}

stop_rigs() {
  if [ -n "${pg_rig_dir:-}" ]; then
    "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/postgres-rig.sh" stop "$pg_rig_dir" || true
    rm -rf "$pg_rig_dir"
  fi
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -f "$XDG_RUNTIME_DIR/pulse/pid" ]; then
    kill "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null || true
  fi
  if [ -f "$rig_dir/xvfb.pid" ]; then kill "$(cat "$rig_dir/xvfb.pid")" 2>/dev/null || true; fi
  rm -rf "$rig_dir"
}
