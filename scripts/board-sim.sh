#!/usr/bin/env bash
# The simulated camera board on loopback: a real OpenSSH sshd on 127.0.0.1 (a free port, keys made for it,
# the current user), a board root whose systemctl, pgrep, mv, cp and sha256sum are small scripts with faults
# chosen by control files, ssh/scp shims that add -F <our config> and refuse every destination that is not
# loopback, and fake ip/nmcli that record their arguments. Nothing here touches the host's network.
#
#   scripts/board-sim.sh start DIR    start, print what to export, return (sshd keeps running)
#   scripts/board-sim.sh stop DIR     stop everything started for DIR
#   scripts/board-sim.sh drop DIR     stop only sshd (the board "goes away"); resume DIR starts it again
#   scripts/board-sim.sh [DIR]        start, print the exports, wait for Ctrl-C, stop
#
# The board's absolute paths (/opt/dravolune-q218, /root/calib-backup-*, /tmp/station_capture_mode.log)
# live under DIR/board: the ssh shim maps them in the remote command and maps them back in its output, the
# scp shim maps the remote path. What the program passed is recorded unmapped in DIR/calls/.
#
# Faults: files in DIR/faults (see the board scripts below for each one's meaning):
#   copy-fail-at N       the Nth file copy (sftp session) is refused
#   checksum-corrupt F   sha256sum reports a wrong digest for the file named F
#   checksum-fails       sha256sum exits 1
#   cp-fail-at N         the Nth cp on the board fails
#   cp-truncate-at N     the Nth cp on the board writes only half of the file and reports success
#   mv-fail-at N         the Nth mv on the board fails
#   mv-hold-at N         the Nth mv on the board waits (state/held appears) until this file is removed, then
#                        runs (cp-hold-at the same for cp): a command held between two of its steps
#   restart-fails        systemctl restart exits 1 and leaves the unit failed
#   app-crashes          the application exits right after starting (the unit ends up failed)
#   restart-noop         systemctl restart keeps the old process (pid set unchanged)
#   drop-before TEXT     the connection drops before a command containing TEXT runs
#   drop-after TEXT      the connection drops after a command containing TEXT ran
#   hold-before TEXT     a command containing TEXT waits (state/held appears) until this file is removed; as on
#                        a slow board, it still runs afterwards when its client has gone meanwhile
#
# A restart asked for over ssh runs detached from its session, as on the board: until it has been carried
# out it is a file in DIR/jobs, so a test can wait for it to end instead of guessing how long it takes.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

die() { echo "board-sim: $*" >&2; exit 1; }

# True while PID runs: an ended process that its new parent has not reaped yet no longer counts.
running() {
  local state
  state="$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Waits until sshd (PID) listens on PORT: true, or false once it has ended without.
wait_listening() {
  local pid="$1" port="$2"
  until grep -q "Server listening on 127.0.0.1 port $port" "$3"; do
    running "$pid" || { grep -q "Server listening on 127.0.0.1 port $port" "$3"; return; }
    sleep 0.05
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

write_board() {
  local dir="$1" board="$1/board"
  mkdir -p "$board/bin" "$board/opt/dravolune-q218/current/data" "$board/opt/dravolune-q218/current/bin" \
    "$board/root" "$board/tmp" "$board/run" "$dir/faults" "$dir/calls" "$dir/net" "$dir/state" "$dir/jobs"

  # The remote side of every ssh session: the board's PATH, the sftp server for scp, faults that drop the
  # connection. The session's parent is sshd's per-connection process; killing it drops the connection.
  cat >"$board/board-shell" <<EOF
#!/bin/bash
DIR='$dir'
BOARD='$board'
export BOARD DIR
PATH="\$BOARD/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
export PATH
cmd="\${SSH_ORIGINAL_COMMAND:-}"
case "\$cmd" in
  internal-sftp|*sftp-server*)
    n=\$(( \$(cat "\$DIR/state/sftp-count" 2>/dev/null || echo 0) + 1 ))
    echo "\$n" >"\$DIR/state/sftp-count"
    if [ -f "\$DIR/faults/copy-fail-at" ] && [ "\$(cat "\$DIR/faults/copy-fail-at")" = "\$n" ]; then
      echo "board: the copy was refused (fault copy-fail-at \$n)" >&2
      exit 1
    fi
    for s in /usr/lib/openssh/sftp-server /usr/libexec/openssh/sftp-server /usr/libexec/sftp-server; do
      [ -x "\$s" ] && exec "\$s"
    done
    echo "board: no sftp-server" >&2; exit 1 ;;
esac
printf '%s\n' "\$cmd" >>"\$DIR/state/commands.log"
drop_if() {
  local f="\$DIR/faults/\$1"
  if [ -f "\$f" ] && [[ "\$cmd" == *"\$(cat "\$f")"* ]]; then
    rm -f "\$f"
    kill -9 "\$PPID"
    exit 255
  fi
}
drop_if drop-before
if [ -f "\$DIR/faults/hold-before" ] && [[ "\$cmd" == *"\$(cat "\$DIR/faults/hold-before")"* ]]; then
  : >"\$DIR/state/held"
  while [ -f "\$DIR/faults/hold-before" ]; do sleep 0.05; done
fi
case "\$cmd" in
  *"systemctl restart"*)
    BOARD_JOB="restart-\$\$-\$(date +%s%N)"
    export BOARD_JOB
    : >"\$DIR/jobs/\$BOARD_JOB" ;;
esac
/bin/sh -c "\$cmd"
status=\$?
# A command that failed launched no restart (the one that would have run it removes the job when it ends):
# so does one that ended at its check that the session is still there.
if [ \$status -ne 0 ] && [ -n "\${BOARD_JOB:-}" ]; then rm -f "\$DIR/jobs/\$BOARD_JOB"; fi
drop_if drop-after
exit \$status
EOF

  # Whether a process runs. One that has ended but was not reaped yet (its parent is gone, and whoever
  # inherited it reaps when it gets round to it) is a zombie: kill -0 still reaches it, but it runs no more.
  cat >"$board/bin/.proc" <<'EOF'
# sourced: running PID -> true while that process exists and has not ended
running() {
  local state
  state="$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
# sourced: stop_group PID -> TERM to the process's group, KILL after 30 s, back once it has ended
stop_group() {
  local pid="$1" n=0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || return 0
  while running "$pid"; do
    n=$((n + 1))
    [ "$n" = 600 ] && { kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null; }
    sleep 0.05
  done
}
EOF

  # A fault that fires on the Nth call of a board program.
  cat >"$board/bin/.fault-at" <<'EOF'
# sourced: fault_at NAME -> true when this call is the one the control file names
fault_at() {
  local n
  n=$(( $(cat "$DIR/state/$1-count" 2>/dev/null || echo 0) + 1 ))
  echo "$n" >"$DIR/state/$1-count"
  [ -f "$DIR/faults/$1-fail-at" ] && [ "$(cat "$DIR/faults/$1-fail-at")" = "$n" ]
}
EOF

  for prog in mv cp; do
    cat >"$board/bin/$prog" <<EOF
#!/bin/bash
. "\$BOARD/bin/.fault-at"
if fault_at $prog; then echo "$prog: simulated failure (fault $prog-fail-at)" >&2; exit 1; fi
if [ "\$(cat "\$DIR/faults/$prog-hold-at" 2>/dev/null)" = "\$(cat "\$DIR/state/$prog-count")" ]; then
  # A slow board in the middle of a command: this call waits, then runs as it would have.
  : >"\$DIR/state/held"
  while [ -f "\$DIR/faults/$prog-hold-at" ]; do sleep 0.05; done
fi
if [ "\$(cat "\$DIR/faults/$prog-truncate-at" 2>/dev/null)" = "\$(cat "\$DIR/state/$prog-count")" ]; then
  # A copy cut short that still reports success: half of the source reaches the destination.
  src="\${@: -2:1}"; dst="\${@: -1}"; [ -d "\$dst" ] && dst="\$dst/\$(basename "\$src")"
  head -c \$(( \$(stat -c %s "\$src") / 2 )) "\$src" >"\$dst"; exit 0
fi
exec /bin/$prog "\$@"
EOF
  done

  cat >"$board/bin/sha256sum" <<'EOF'
#!/bin/bash
[ -f "$DIR/faults/checksum-fails" ] && { echo "sha256sum: simulated failure" >&2; exit 1; }
bad="$(cat "$DIR/faults/checksum-corrupt" 2>/dev/null || true)"
/usr/bin/sha256sum "$@" | while read -r digest name; do
  if [ -n "$bad" ] && [ "$name" = "$bad" ]; then digest=$(printf '%064d' 0); fi
  printf '%s  %s\n' "$digest" "$name"
done
EOF

  # The depth application: loads the four calibration files it finds and runs until stopped.
  cat >"$board/opt/dravolune-q218/current/bin/vorn_stereo_depth_live" <<'EOF'
#!/bin/bash
data="$BOARD/opt/dravolune-q218/current/data"
(cd "$data" && /usr/bin/sha256sum stereo_calib.ini stereo_calib_left_mesh.bin stereo_calib_right_mesh.bin manifest.json 2>/dev/null) >"$BOARD/run/loaded.$$" || true
mv -f "$BOARD/run/loaded.$$" "$BOARD/run/loaded"
[ -f "$DIR/faults/app-crashes" ] && exit 1
trap 'exit 0' TERM
while :; do sleep 1 & wait $!; done
EOF

  # systemd for one unit (both names the board uses map to the same application).
  cat >"$board/bin/systemctl" <<'EOF'
#!/bin/bash
. "$BOARD/bin/.proc"
pidfile="$BOARD/run/app.pid"
alive() { [ -f "$pidfile" ] && running "$(cat "$pidfile")"; }
echo "systemctl $*" >>"$DIR/state/systemctl.log"
# The job the board shell filed for this restart is done when this ends, however it ends.
if [ "$1" = restart ] && [ -n "${BOARD_JOB:-}" ]; then trap 'rm -f "$DIR/jobs/$BOARD_JOB"' EXIT; fi
# As with systemd, one job on the unit at a time: a restart never interleaves with another or a stop.
case "$1" in restart | stop) exec 9>"$BOARD/run/unit.lock" && flock 9 ;; esac
case "$1" in
  restart)
    if [ -f "$DIR/faults/restart-noop" ] && alive; then exit 0; fi
    if alive; then stop_group "$(cat "$pidfile")"; fi
    rm -f "$pidfile"
    if [ -f "$DIR/faults/restart-fails" ]; then
      echo failed >"$BOARD/run/unit"; echo "Job for $2 failed (simulated)." >&2; exit 1
    fi
    if [ -f "$DIR/faults/app-crashes" ]; then
      # A simple unit whose process dies at once: restart itself succeeds, the unit ends up failed.
      "$BOARD/opt/dravolune-q218/current/bin/vorn_stereo_depth_live" </dev/null >/dev/null 2>&1 9>&- || true
      echo failed >"$BOARD/run/unit"; exit 0
    fi
    # Like a unit whose start-up reads its files before it reports ready: active only once the
    # application has loaded the calibration, so whoever sees it active sees what it loaded.
    rm -f "$BOARD/run/loaded"
    setsid "$BOARD/opt/dravolune-q218/current/bin/vorn_stereo_depth_live" </dev/null >/dev/null 2>&1 9>&- &
    app=$!
    while [ ! -f "$BOARD/run/loaded" ] && running "$app"; do sleep 0.05; done
    echo "$app" >"$pidfile"
    echo active >"$BOARD/run/unit"
    ;;
  is-active)
    if [ "$(cat "$BOARD/run/unit" 2>/dev/null)" = active ] && alive; then echo active; exit 0; fi
    if [ -f "$pidfile" ] || [ "$(cat "$BOARD/run/unit" 2>/dev/null)" = failed ]; then echo failed; else echo inactive; fi
    exit 3 ;;
  stop)
    if alive; then stop_group "$(cat "$pidfile")"; fi
    rm -f "$pidfile"; echo inactive >"$BOARD/run/unit" ;;
  *) echo "systemctl: unsupported: $*" >&2; exit 1 ;;
esac
EOF

  # The board's process table, as far as the application goes.
  cat >"$board/bin/pgrep" <<'EOF'
#!/bin/bash
. "$BOARD/bin/.proc"
pidfile="$BOARD/run/app.pid"
if [ -f "$pidfile" ] && running "$(cat "$pidfile")"; then cat "$pidfile"; exit 0; fi
exit 1
EOF
  chmod +x "$board/board-shell" "$board"/bin/* "$board/opt/dravolune-q218/current/bin/vorn_stereo_depth_live"
}

write_shims() {
  local dir="$1" board="$1/board" shims="$1/shims"
  mkdir -p "$shims"
  local real_ssh real_scp
  real_ssh="$(PATH=/usr/bin:/bin command -v ssh)" || die "ssh is not installed"
  real_scp="$(PATH=/usr/bin:/bin command -v scp)" || die "scp is not installed"

  # Shared by the shims: recording and the loopback check.
  cat >"$shims/.common" <<EOF
DIR='$dir'
BOARD='$board'
record() {
  local f
  f="\$DIR/calls/\$(date +%s%N)-\$\$"
  printf '%s\0' "\$@" >"\$f"
}
is_loopback() {
  local h="\${1#[}"; h="\${h%]}"
  [[ "\$h" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\$ || "\$h" == "::1" || "\$h" == "localhost" ]]
}
map_paths() {
  local t="\$1" p
  for p in /opt/dravolune-q218 /root/calib-backup- /tmp/station_capture_mode.log; do t="\${t//"\$p"/"\$BOARD\$p"}"; done
  printf '%s' "\$t"
}
local_user() {
  # An unprivileged sshd accepts only the user running it: the board's "root" is that user.
  local u="\$1"
  if [ "\$(id -u)" != 0 ] && [[ "\$u" == root@* ]]; then u="\$(id -un)@\${u#root@}"; fi
  printf '%s' "\$u"
}
EOF

  cat >"$shims/ssh" <<EOF
#!/bin/bash
. "\$(dirname "\$0")/.common"
record ssh "\$@"
args=("\$@"); i=0; dest=-1
while [ \$i -lt \${#args[@]} ]; do
  a="\${args[\$i]}"
  case "\$a" in
    --) dest=\$((i + 1)); break ;;
    -[BbcDEeFIiJLlmOopQRSWw]) i=\$((i + 2)); continue ;;
    -*) i=\$((i + 1)); continue ;;
    *) dest=\$i; break ;;
  esac
done
[ \$dest -ge 0 ] && [ \$dest -lt \${#args[@]} ] || { echo "board-sim ssh: no destination" >&2; exit 255; }
for a in "\${args[@]:0:\$dest}"; do
  case "\$a" in -J|*ProxyCommand*|*ProxyJump*) echo "board-sim ssh: refusing a proxy" >&2; exit 255 ;; esac
done
target="\${args[\$dest]}"
if ! is_loopback "\${target##*@}"; then
  echo "board-sim ssh: refusing non-loopback destination \${target##*@}" >&2; exit 255
fi
args[\$dest]="\$(local_user "\$target")"
last=\$(( \${#args[@]} - 1 ))
[ \$last -gt \$dest ] && args[\$last]="\$(map_paths "\${args[\$last]}")"
set -o pipefail
# Both streams are mapped back by filters this script waits for (a process substitution would be left
# running after the script, holding the caller's stderr open).
{ '$real_ssh' -F "\$DIR/ssh/config" "\${args[@]}" 2>&1 1>&3 3>&- | sed -e "s#\$BOARD##g" >&2 3>&-; } 3>&1 |
  sed -e "s#\$BOARD##g"
EOF

  cat >"$shims/scp" <<EOF
#!/bin/bash
. "\$(dirname "\$0")/.common"
record scp "\$@"
args=(); ended=0
for a in "\$@"; do
  if [ \$ended = 1 ] || [[ "\$a" != -* ]]; then
    if [[ "\$a" == *:* && "\${a%%/*}" == *:* ]]; then
      hostpart="\${a%%:*}"; path="\${a#*:}"
      if ! is_loopback "\${hostpart##*@}"; then
        echo "board-sim scp: refusing non-loopback destination \${hostpart##*@}" >&2; exit 1
      fi
      a="\$(local_user "\$hostpart"):\$(map_paths "\$path")"
    fi
  fi
  [ "\$a" = -- ] && ended=1
  args+=("\$a")
done
for a in "\${args[@]}"; do
  case "\$a" in -J|*ProxyCommand*|*ProxyJump*) echo "board-sim scp: refusing a proxy" >&2; exit 1 ;; esac
done
exec '$real_scp' -F "\$DIR/ssh/config" "\${args[@]}"
EOF

  # Fake ip: listings come from DIR/net (addr.json, link.json, addr-<dev>.json); "addr add" is only recorded
  # (and, when DIR/net/addr-add-works exists, makes addr-<dev>.after.json the device's listing).
  cat >"$shims/ip" <<'EOF'
#!/bin/bash
. "$(dirname "$0")/.common"
record ip "$@"
args=" $* "
case "$args" in
  *" addr show dev "*) dev="${args##* dev }"; dev="${dev%% *}"; cat "$DIR/net/addr-$dev.json" 2>/dev/null || echo '[]' ;;
  *" addr show "*) cat "$DIR/net/addr.json" 2>/dev/null || echo '[]' ;;
  *" link show "*) cat "$DIR/net/link.json" 2>/dev/null || echo '[]' ;;
  *" addr add "*)
    if [ -f "$DIR/net/addr-add-works" ]; then dev="${args##* dev }"; dev="${dev%% *}"
      cp "$DIR/net/addr-$dev.after.json" "$DIR/net/addr-$dev.json"; exit 0; fi
    echo "RTNETLINK answers: Operation not permitted" >&2; exit 2 ;;
  *) echo "ip (board-sim): unsupported: $*" >&2; exit 1 ;;
esac
EOF

  # Fake nmcli: everything fails as on a host without NetworkManager, unless DIR/net/nmcli-status says otherwise.
  cat >"$shims/nmcli" <<'EOF'
#!/bin/bash
. "$(dirname "$0")/.common"
record nmcli "$@"
status="$(cat "$DIR/net/nmcli-status" 2>/dev/null || echo 8)"
[ "$status" = 0 ] && exit 0
echo "Error: NetworkManager is not running." >&2
exit "$status"
EOF
  chmod +x "$shims/ssh" "$shims/scp" "$shims/ip" "$shims/nmcli"
}

start_sshd() {
  local dir="$1" ssh="$1/ssh" user port
  user="$(id -un)"
  [ -x /usr/sbin/sshd ] || die "sshd is not installed (scripts/install-deps.sh installs openssh-server)"
  if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd && chmod 0755 /run/sshd; fi
  for _ in 1 2 3 4 5; do
    port="$(free_port)"
    cat >"$ssh/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh/host_ed25519
PidFile $ssh/sshd.pid
AuthorizedKeysFile $ssh/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PermitTunnel no
Subsystem sftp internal-sftp
ForceCommand $dir/board/board-shell
# The board's own home: the user's login files (a slow ~/.bashrc) stay out of the board.
SetEnv HOME=$dir/board/root
LogLevel INFO
EOF
    : >"$ssh/sshd.log"
    setsid /usr/sbin/sshd -D -e -f "$ssh/sshd_config" </dev/null >>"$ssh/sshd.log" 2>&1 &
    echo $! >"$ssh/sshd.pid.launch"
    local pid=$!
    if wait_listening "$pid" "$port" "$ssh/sshd.log"; then
      echo "$port" >"$ssh/port"
      cat >"$ssh/config" <<EOF
Host *
  Port $port
  IdentityFile $ssh/client_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile $ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  CheckHostIP no
  LogLevel ERROR
  ControlMaster no
  ControlPath none
EOF
      printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$ssh/host_ed25519.pub")" >"$ssh/known_hosts"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    grep -q "Bind to port\|Address already in use" "$ssh/sshd.log" || { cat "$ssh/sshd.log" >&2; die "sshd did not start"; }
  done
  die "sshd could not bind a free port"
}

start() {
  local dir="$1"
  mkdir -p "$dir/ssh"
  dir="$(cd "$dir" && pwd)"
  case "$dir" in *[!A-Za-z0-9/._-]*) die "DIR must be a plain path (letters, digits, / . _ -): $dir" ;; esac
  write_board "$dir"
  write_shims "$dir"
  local ssh="$dir/ssh"
  [ -f "$ssh/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C board-sim-host -f "$ssh/host_ed25519"
  [ -f "$ssh/client_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C board-sim-client -f "$ssh/client_ed25519"
  cp "$ssh/client_ed25519.pub" "$ssh/authorized_keys"
  chmod 600 "$ssh/authorized_keys" "$ssh/host_ed25519" "$ssh/client_ed25519"
  start_sshd "$dir"
  # The application runs from the start, as on a powered board.
  BOARD="$dir/board" DIR="$dir" "$dir/board/bin/systemctl" restart stereo-pipeline.service
  cat >"$dir/env" <<EOF
export PATH='$dir/shims':"\$PATH"
export BOARD_SIM_DIR='$dir'
export BOARD_SIM_HOST=127.0.0.1
EOF
  cat "$dir/env"
}

stop() {
  local dir="$1"
  [ -d "$dir/ssh" ] || return 0
  stop_sshd "$dir"
  local pidfile="$dir/board/run/app.pid"
  if [ -f "$pidfile" ]; then
    local pid; pid="$(cat "$pidfile")"
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  fi
}

stop_sshd() {
  local dir="$1" pid
  pid="$(cat "$dir/ssh/sshd.pid.launch" 2>/dev/null || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    # The listener's group holds it and any session still open. Back only once it has ended, so the
    # board is gone for whoever asks next and its port is free for resume.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    local n=0
    while running "$pid"; do
      n=$((n + 1))
      [ "$n" = 600 ] && { kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null; }
      sleep 0.05
    done
  fi
  rm -f "$dir/ssh/sshd.pid.launch"
}

resume() {
  local dir="$1" port
  port="$(cat "$dir/ssh/port")"
  : >"$dir/ssh/sshd.log"
  setsid /usr/sbin/sshd -D -e -f "$dir/ssh/sshd_config" </dev/null >>"$dir/ssh/sshd.log" 2>&1 &
  echo $! >"$dir/ssh/sshd.pid.launch"
  wait_listening $! "$port" "$dir/ssh/sshd.log" || { cat "$dir/ssh/sshd.log" >&2; die "sshd did not come back on port $port"; }
}

case "${1:-}" in
  start) [ -n "${2:-}" ] || die "usage: $0 start DIR"; start "$2" ;;
  stop) [ -n "${2:-}" ] || die "usage: $0 stop DIR"; stop "$2" ;;
  drop) [ -n "${2:-}" ] || die "usage: $0 drop DIR"; stop_sshd "$2" ;;
  resume) [ -n "${2:-}" ] || die "usage: $0 resume DIR"; resume "$2" ;;
  *)
    dir="${1:-$(mktemp -d /tmp/board-sim.XXXXXX)}"
    start "$dir"
    echo "# board-sim running in $dir; Ctrl-C stops it" >&2
    trap 'stop "$dir"; exit 0' INT TERM
    while :; do sleep 3600 & wait $!; done ;;
esac
