# Pieces shared by tests/load/run and scripts/reliability: the server under test and the
# sampler of its memory. Sourced, not run; brings scripts/lib.sh along.

# shellcheck source=scripts/lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib.sh"

# start_tarn BUILD_DIR: BUILD_DIR/tarn through tarn_start (scripts/lib.sh: TARN_PID,
# TARN_WORK, its output in $TARN_WORK/stderr.txt; tarn_stop stops it), with the
# database passwords of the environment (scripts/db env). Bang redirects point at a
# closed loopback port: no client of the battery (sqlmap follows redirects) ever
# reaches an outside address through them.
start_tarn() {
  local b
  for b in G B GI BI GV BV GM BM; do local -x "TARN_BANG_$b=http://127.0.0.1:9"; done
  tarn_start "$1/tarn"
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
