# shellcheck shell=bash
# What the end-to-end benchmark scripts share: their messages and stopping what they
# started, by PID and bounded in time. Sourced; the script's own name prefixes its lines.

log() { echo "${0##*/}: $*" >&2; }
die() {
  log "$*"
  exit 1
}

# Stops one process: SIGTERM, up to STOP_WAIT tenths of a second (default 50), then SIGKILL.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq "${STOP_WAIT:-50}"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
