# Pieces shared by tests/load/run and scripts/reliability: the server under test and the
# sampler of its memory. Sourced, not run.

# start_tarn BUILD_DIR: build/tarn from a fresh working directory holding a copy of
# coreassets/, with the database passwords of the environment (scripts/db env). Sets
# TARN_PID and TARN_WORK; waits until 127.0.0.1:8080 answers (10 s at most).
start_tarn() {
  local build here
  build=$(cd "$1" && pwd) || return 1
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  TARN_WORK=$(mktemp -d /tmp/tarn-load-XXXXXX)
  cp -r "$here/coreassets" "$TARN_WORK/coreassets"
  # Bang redirects point at a closed loopback port: no client of the battery (sqlmap
  # follows redirects) ever reaches an outside address through them.
  local b
  (
    for b in G B GI BI GV BV GM BM; do export "TARN_BANG_$b=http://127.0.0.1:9"; done
    cd "$TARN_WORK" && exec "$build/tarn" > stdout.txt 2> stderr.txt
  ) &
  TARN_PID=$!
  local i
  for i in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then return 0; fi
    if ! kill -0 "$TARN_PID" 2>/dev/null; then
      echo "the server exited at start:" >&2; cat "$TARN_WORK/stderr.txt" >&2
      TARN_PID=""; return 1
    fi
    sleep 0.1
  done
  echo "the server did not listen on 127.0.0.1:8080" >&2
  stop_tarn; return 1
}

# stop_tarn: stops the server started by start_tarn (by its pid) and removes its
# working directory.
stop_tarn() {
  if [ -n "${TARN_PID:-}" ]; then
    kill -9 "$TARN_PID" 2>/dev/null || true
    wait "$TARN_PID" 2>/dev/null || true
    TARN_PID=""
  fi
  if [ -n "${TARN_WORK:-}" ]; then rm -rf "$TARN_WORK"; TARN_WORK=""; fi
}

tarn_alive() {
  [ -n "${TARN_PID:-}" ] && kill -0 "$TARN_PID" 2>/dev/null &&
    ! grep -q '^State:.*Z' "/proc/$TARN_PID/status" 2>/dev/null
}

# A field of /proc/PID/status as a number (VmRSS in KiB, Threads); 0 when unreadable.
proc_field() {  # $1 = pid, $2 = field
  awk -v f="$2:" '$1 == f { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0
}

proc_fds() {  # $1 = pid
  ls "/proc/$1/fd" 2>/dev/null | wc -l
}

# sampler_start PID FILE: every 0.2 s records the largest VmRSS (KiB) and thread count
# of PID in FILE as "RSS THREADS", for an hour at most; sampler_stop ends it.
sampler_start() {
  local pid=$1 file=$2
  echo "0 0" > "$file"
  (
    max_rss=0; max_threads=0
    for _ in $(seq 1 18000); do
      rss=$(proc_field "$pid" VmRSS); threads=$(proc_field "$pid" Threads)
      [ "$rss" -gt "$max_rss" ] && max_rss=$rss
      [ "$threads" -gt "$max_threads" ] && max_threads=$threads
      echo "$max_rss $max_threads" > "$file.tmp" && mv "$file.tmp" "$file"
      sleep 0.2
    done
  ) &
  SAMPLER_PID=$!
}

sampler_stop() {
  if [ -n "${SAMPLER_PID:-}" ]; then
    kill "$SAMPLER_PID" 2>/dev/null || true
    wait "$SAMPLER_PID" 2>/dev/null || true
    SAMPLER_PID=""
  fi
}
