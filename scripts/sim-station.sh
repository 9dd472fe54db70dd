#!/usr/bin/env bash
# Starts the simulated calibration station: orx-servo-sim (the arm on a pseudo-terminal) plugged into a
# simulated USB bus (ORX_SIM_DIR) and a simulated camera whose chessboard follows the arm's joints.
# Without a command it prints what to export and serves until Ctrl-C; with one it runs the command in
# that environment and stops the station when the command ends (SIGINT or SIGTERM to this script, Ctrl-C
# in the terminal among them, reach the command once, as SIGTERM; the arm is stopped only after the
# command has ended and so has had the time to park it; a stop signal during that clean-up does not cut
# it short). With --board the camera's board comes up too (scripts/board-sim.sh), on the
# camera's USB network link, so an upload finds it as it finds a real one. It stops everything it
# started. Its own messages and any build output go to standard error, so standard output is the
# command's alone.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/sim-station.sh [options] [-- command [args...]]

  --dir DIR          the simulated USB bus (ORX_SIM_DIR) to plug into (relative to the current
                     folder); default: a fresh folder, removed again at the end
  --serial SERIAL    serial of the simulated camera (default ORX0000000000000001)
  --name NAME        name of the arm's USB serial adapter (default trovik-arm)
  --config FILE      station configuration to export as VELNOR_STATION_CONFIG
                     (default scripts/config.trovik.toml)
  --arm-flags FLAGS  more orx-servo-sim flags, e.g. "--time-scale 0.5" or "--fault no_reply"
  --board            also the camera's board (scripts/board-sim.sh) on the camera's USB network
                     link, and its ssh/scp first on PATH: an upload without board_host finds it
  --servo-sim PATH   an orx-servo-sim to use as it is; default: build/orx-servo-sim, built or
                     brought up to date first
  -h, --help         show this text

Examples: scripts/sim-station.sh -- build/dravolune-tool --no-window
          VELNOR_CORVEL_AUTORUN=1 VELNOR_CORVEL_AUTORUN_SERIAL=ORX0000000000000001 \
            scripts/sim-station.sh --board -- build/dravolune-tool --no-window
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="" serial="ORX0000000000000001" name="trovik-arm" config="$root/scripts/config.trovik.toml" arm_flags=""
servo_sim="" board=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="${2:?--dir takes a folder}"; shift 2 ;;
    --servo-sim) servo_sim="${2:?--servo-sim takes a program}"; shift 2 ;;
    --serial) serial="${2:?--serial takes a camera serial}"; shift 2 ;;
    --name) name="${2:?--name takes an adapter name}"; shift 2 ;;
    --config) config="${2:?--config takes a file}"; shift 2 ;;
    --arm-flags) arm_flags="${2?--arm-flags takes flags}"; shift 2 ;;
    --board) board=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    *) echo "sim-station: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$serial" in
  *[!A-Za-z0-9]*|"") echo "sim-station: --serial takes letters and digits only" >&2; exit 2 ;;
esac
[ -f "$config" ] || { echo "sim-station: no station configuration at $config" >&2; exit 2; }
config="$(cd "$(dirname "$config")" && pwd)/$(basename "$config")"
# Folders given on the command line are the caller's, as the configuration is.
if [ -n "$dir" ]; then
  case "$dir" in
    /*) ;;
    *) dir="$PWD/$dir" ;;
  esac
fi
if [ -n "$servo_sim" ]; then
  case "$servo_sim" in
    /*) ;;
    *) servo_sim="$PWD/$servo_sim" ;;
  esac
  [ -x "$servo_sim" ] || { echo "sim-station: $servo_sim is not a program" >&2; exit 2; }
fi
if [ -n "$dir" ] && [ -e "$dir/$serial.toml" ]; then
  echo "sim-station: a camera $serial is already plugged into $dir" >&2
  exit 1
fi
# The board's network link, named as the kernel names a USB network interface.
link_name="usb0"
if [ "$board" = 1 ] && [ -n "$dir" ] && [ -e "$dir/class/net/$link_name" ]; then
  echo "sim-station: a network link $link_name is already on $dir" >&2
  exit 1
fi

cd "$root"
if [ -z "$servo_sim" ]; then
  # Brought up to date every time: a program left from older sources would serve a different arm.
  if [ ! -f build/build.ninja ]; then
    bash scripts/install-deps.sh >&2
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  fi
  cmake --build build -j "$(nproc)" --target orx-servo-sim >&2
  servo_sim="$root/build/orx-servo-sim"
fi

made_dir=0 state_dir="" camera="" arm_pid="" command_pid="" board_dir="" link=""
# Waits until `pid` has ended: a trapped signal cuts a wait short.
reap() {
  while kill -0 "$1" 2>/dev/null; do wait "$1" 2>/dev/null || true; done
  wait "$1" 2>/dev/null || true
}
stop() {
  trap - EXIT
  # Ctrl-C pressed again during the clean-up must not end the script half-way, leaving the arm's
  # terminal and state in the bus: it is passed on to a command still running, else dropped.
  trap 'if [ -n "$command_pid" ]; then kill -TERM "$command_pid" 2>/dev/null || true; fi' INT TERM
  if [ -n "$command_pid" ]; then
    kill -TERM "$command_pid" 2>/dev/null || true
    reap "$command_pid"
    command_pid=""
  fi
  if [ -n "$board_dir" ]; then bash "$root/scripts/board-sim.sh" stop "$board_dir" >&2 || true; fi
  if [ -n "$arm_pid" ]; then
    kill -TERM "$arm_pid" 2>/dev/null || true
    reap "$arm_pid"
  fi
  if [ -n "$link" ]; then
    rm -rf "$link"
    rmdir "$dir/class/net" "$dir/class" 2>/dev/null || true
  fi
  if [ -n "$camera" ]; then rm -f "$camera" "$camera.tmp"; fi
  if [ -n "$state_dir" ]; then rm -rf "$state_dir"; fi
  if [ "$made_dir" = 1 ]; then rm -rf "$dir"; fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "$dir" ]; then
  dir="$(mktemp -d "${TMPDIR:-/tmp}/orx-sim-station.XXXXXX")"
  made_dir=1
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
# The arm's state file sits in a subfolder: every *.toml right inside the bus folder is a camera.
state_dir="$(mktemp -d "$dir/station.XXXXXX")"
state="$state_dir/arm-state.toml"

# The arm runs in a session of its own, as a real arm is a device of its own: Ctrl-C typed in this
# terminal goes to the command, which parks the arm on it, and never ends the arm under it. The arm is
# stopped below, after the command has ended. (This script is no process group leader, so setsid starts
# the arm in place and $! is the arm itself.)
# shellcheck disable=SC2086  # --arm-flags is a list of flags on purpose
ORX_SIM_DIR="$dir" setsid "$servo_sim" --name "$name" --state-file "$state" $arm_flags >"$state_dir/pty" &
arm_pid=$!
for _ in $(seq 1 200); do
  [ -s "$state_dir/pty" ] && break
  kill -0 "$arm_pid" 2>/dev/null || { echo "sim-station: orx-servo-sim did not start" >&2; exit 1; }
  sleep 0.05
done
pty="$(head -n 1 "$state_dir/pty")"
[ -n "$pty" ] || { echo "sim-station: orx-servo-sim did not report its terminal" >&2; exit 1; }

if [ -e "$dir/$serial.toml" ]; then
  echo "sim-station: a camera $serial is already plugged into $dir" >&2
  exit 1
fi
camera="$dir/$serial.toml"
cat >"$camera.tmp" <<EOF
# The simulated station's camera: its chessboard follows the arm of orx-servo-sim.
[target]
arm_state = "$(basename "$state_dir")/arm-state.toml"
EOF
mv "$camera.tmp" "$camera"

board_note=""
if [ "$board" = 1 ]; then
  board_dir="$state_dir/board"
  # Its exports are taken from its env file below; standard output stays the command's.
  bash "$root/scripts/board-sim.sh" start "$board_dir" >/dev/null
  # The camera's USB network link: its device reports the camera's serial, and the host holds
  # 127.0.0.2/24 on it, so the board is at 127.0.0.1 (where board-sim's sshd listens).
  link="$dir/class/net/$link_name"
  mkdir -p "$link/device"
  printf '%s\n' "$serial" >"$link/serial"
  cat >"$board_dir/net/addr.json" <<EOF
[{"ifindex":7,"ifname":"$link_name","parentbus":"usb","addr_info":[{"family":"inet","local":"127.0.0.2","prefixlen":24}]}]
EOF
  cat >"$board_dir/net/link.json" <<EOF
[{"ifindex":7,"ifname":"$link_name","driver":"cdc_ncm","parentbus":"usb"}]
EOF
  # shellcheck disable=SC1091  # written by board-sim.sh start
  . "$board_dir/env"
  board_note=", board at 127.0.0.1 on link $link_name ($board_dir)"
fi

export ORX_SIM_DIR="$dir"
export VELNOR_STATION_CONFIG="$config"
if [ $# -gt 0 ]; then
  echo "sim-station: arm on $pty (adapter $name), camera $serial in $dir$board_note" >&2
  # From here a stop signal goes on to the command, whose own exit code then ends this script; one that
  # comes before the command's id is known is passed on as soon as it is. The command runs in a process
  # group of its own, so Ctrl-C in the terminal reaches it only through this script: once, not as the
  # terminal's SIGINT and this script's SIGTERM, which the program would take for a second press. Its
  # standard input stays the empty file a background command gets without job control.
  stop_asked=0
  trap 'stop_asked=1; if [ -n "$command_pid" ]; then kill -TERM "$command_pid" 2>/dev/null || true; fi' INT TERM
  set -m
  "$@" </dev/null &
  command_pid=$!
  set +m
  if [ "$stop_asked" = 1 ]; then kill -TERM "$command_pid" 2>/dev/null || true; fi
  set +e
  # A trapped stop signal ends `wait` early with 128 + its number, and the command may end and be reaped
  # meanwhile: its own status is the one the shell kept, which a wait once it is gone gives.
  while kill -0 "$command_pid" 2>/dev/null; do wait "$command_pid"; done
  wait "$command_pid"
  code=$?
  set -e
  command_pid=""
  exit "$code"
fi

# Stopping is how this mode is meant to end: a success, as for the board. Set before the exports are
# printed, so a stop that follows them at once ends it so too.
trap 'exit 0' INT TERM
cat <<EOF
# The simulated station runs: arm on $pty (adapter $name), camera $serial with the chessboard$board_note.
export ORX_SIM_DIR=$dir
export VELNOR_STATION_CONFIG=$config
EOF
if [ "$board" = 1 ]; then cat "$board_dir/env"; fi
echo "# Ctrl-C stops it."
wait "$arm_pid"
