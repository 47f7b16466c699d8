# shellcheck shell=bash
# Shell helpers shared by the scripts of scripts/, bench/ and tests/. Sourced, not run:
#
#   source "$here/scripts/lib.sh"
#
#   ensure_packages PACKAGE...        install the Debian packages that are missing
#   port_open ADDRESS PORT            something accepts connections there
#   wait_port ADDRESS PORT SECONDS [PID]
#   alive PID                         the process runs (and is not a zombie)
#   tarn_start [OPTIONS] BINARY [RES_CSV] / tarn_stop / tarn_running
#   start_databases ADDRESS... / stop_started_databases
#   in_private_network SCRIPT ARGS... re-run the script in its own network namespace
#   e2e_lock / e2e_unlock / with_e2e_lock COMMAND...
#
# Defines only these functions and the variables named in their comments.

tarn_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ---- packages ----------------------------------------------------------------------

# ensure_packages PACKAGE...: installs those of the Debian packages that are not
# installed (apt-get, through sudo when not root) and says which; does nothing when all
# are there. Fails when they cannot be installed (no network). A package that starts a
# system server when installed has it stopped again: the harness runs its own on the
# same ports (MariaDB on 127.0.0.1:3306, nginx beside the benchmarks).
ensure_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  # Another install may be running on this machine: wait for its lock rather than fail.
  local apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=600)
  "${apt[@]}" update || echo "apt-get update failed; installing from the package lists there are" >&2
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" || return 1
  local service
  for p in "${missing[@]}"; do
    case "$p" in
      mariadb-server) service=mariadb ;;
      nginx) service=nginx ;;
      *) continue ;;
    esac
    "${as_root[@]}" service "$service" stop >/dev/null 2>&1 || true
  done
}

# ---- processes and ports -----------------------------------------------------------

port_open() {  # $1 = address, $2 = port
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# A child that has exited stays a zombie until it is waited for, and kill -0 still
# reaches a zombie.
alive() {  # $1 = pid
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null
}

# wait_port ADDRESS PORT SECONDS [PID]: until ADDRESS:PORT accepts connections; fails
# after SECONDS, or as soon as PID (the server that is to listen there) has ended.
wait_port() {
  local addr=$1 port=$2 tenths=$(($3 * 10)) pid=${4:-} i
  for ((i = 0; i < tenths; i++)); do
    port_open "$addr" "$port" && return 0
    if [ -n "$pid" ] && ! alive "$pid"; then return 1; fi
    sleep 0.1
  done
  return 1
}

# ---- Tarn --------------------------------------------------------------------------

# tarn_start [--link-assets] [--terminal] BINARY [RES_CSV]: starts the server BINARY
# (build/tarn) in a new working directory $TARN_WORK holding coreassets/ and, when
# RES_CSV is not empty, res.csv with that text; sets TARN_PID and returns once
# 127.0.0.1:8080 answers. coreassets/ is a copy, so that what is tested is the templates
# of the start; --link-assets links it instead, so that an edited template shows at
# once. The server's output goes to $TARN_WORK/stdout.txt and stderr.txt, or with
# --terminal to this script's own. Fails, saying why, when port 8080 is taken already
# (another program would answer instead), or the server exits or does not listen.
tarn_start() {
  local link=0 terminal=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --link-assets) link=1 ;;
      --terminal) terminal=1 ;;
      *) break ;;
    esac
    shift
  done
  local binary=$1 res=${2:-}
  tarn_stop
  if [ ! -x "$binary" ]; then
    echo "not an executable: $binary" >&2
    return 1
  fi
  if port_open 127.0.0.1 8080; then
    echo "port 8080 on 127.0.0.1 is already taken by another program" >&2
    return 1
  fi
  binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
  TARN_WORK=$(mktemp -d /tmp/tarn-XXXXXX)
  if [ "$link" -eq 1 ]; then
    ln -s "$tarn_repo/coreassets" "$TARN_WORK/coreassets"
  else
    cp -r "$tarn_repo/coreassets" "$TARN_WORK/coreassets"
  fi
  [ -n "$res" ] && printf '%s' "$res" > "$TARN_WORK/res.csv"
  : > "$TARN_WORK/stdout.txt"
  : > "$TARN_WORK/stderr.txt"
  (
    # The server must not keep the e2e lock after this script has let it go.
    if [ -n "${tarn_lock_fd:-}" ]; then exec {tarn_lock_fd}>&-; fi
    cd "$TARN_WORK" || exit 1
    if [ "$terminal" -eq 1 ]; then exec "$binary"; fi
    exec "$binary" > stdout.txt 2> stderr.txt
  ) &
  TARN_PID=$!
  if wait_port 127.0.0.1 8080 20 "$TARN_PID"; then return 0; fi
  if alive "$TARN_PID"; then
    echo "the server did not listen on 127.0.0.1:8080" >&2
  else
    echo "the server exited at start" >&2
  fi
  cat "$TARN_WORK/stderr.txt" >&2
  tarn_stop
  return 1
}

# tarn_stop: stops the server of tarn_start, by its pid (a kill after 5 s), and removes
# its working directory.
tarn_stop() {
  if [ -n "${TARN_PID:-}" ]; then
    kill "$TARN_PID" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do alive "$TARN_PID" || break; sleep 0.1; done
    kill -9 "$TARN_PID" 2>/dev/null || true
    wait "$TARN_PID" 2>/dev/null || true
    TARN_PID=""
  fi
  if [ -n "${TARN_WORK:-}" ]; then rm -rf "$TARN_WORK"; TARN_WORK=""; fi
  return 0
}

tarn_running() { [ -n "${TARN_PID:-}" ] && alive "$TARN_PID"; }

# ---- databases ---------------------------------------------------------------------

# start_databases ADDRESS...: starts the private MariaDB servers of scripts/db (under
# $TARN_DB_ROOT) and adds those that were not running to DATABASES_STARTED, which
# stop_started_databases stops again: a developer's own servers stay up.
DATABASES_STARTED=()
start_databases() {
  local a
  for a in "$@"; do
    if ! "$tarn_repo/scripts/db" running "$a"; then DATABASES_STARTED+=("$a"); fi
    "$tarn_repo/scripts/db" start "$a" || return 1
  done
}

stop_started_databases() {
  local a
  for a in "${DATABASES_STARTED[@]}"; do "$tarn_repo/scripts/db" stop "$a"; done
  DATABASES_STARTED=()
}

# ---- isolation ---------------------------------------------------------------------

# in_private_network SCRIPT ARGS...: as root, runs SCRIPT ARGS again in a network
# namespace of its own with the loopback interface up, in place of this process (never
# returns), so that its servers on 127.x.y.z:3306 and :8080 meet nobody else's; there
# TARN_PRIVATE_NETWORK=1. Returns 0 when this already runs in such a namespace, 1 when
# none can be made (not root, no unshare).
in_private_network() {
  [ "${TARN_PRIVATE_NETWORK:-}" = 1 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
    export TARN_PRIVATE_NETWORK=1
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' "$(basename "$1")" "$@"
  fi
  return 1
}

# The lock the e2e tests take around port 8080 and the local index (tests/e2e/harness.cpp;
# TARN_E2E_LOCK names another file, as it does for them).
tarn_e2e_lock=${TARN_E2E_LOCK:-/tmp/tarn-e2e-harness.lock}

# e2e_lock: waits for the lock and holds it until e2e_unlock or the end of the script.
e2e_lock() {
  [ -n "${tarn_lock_fd:-}" ] && return 0
  exec {tarn_lock_fd}>>"$tarn_e2e_lock" || return 1
  flock "$tarn_lock_fd"
}

e2e_unlock() {
  [ -n "${tarn_lock_fd:-}" ] || return 0
  # Unlocks it for every process that inherited the descriptor, too.
  flock -u "$tarn_lock_fd"
  exec {tarn_lock_fd}>&-
  tarn_lock_fd=""
}

with_e2e_lock() {  # COMMAND...: runs it holding the lock
  local held=${tarn_lock_fd:-} rc=0
  e2e_lock || return 1
  "$@" || rc=$?
  if [ -z "$held" ]; then e2e_unlock; fi
  return $rc
}
