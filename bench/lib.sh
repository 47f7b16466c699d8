# Helpers of bench/run, sourced by it. Needs $here (the repository) and $TARN_DB_ROOT.

# The index server on ADDRESS, restarted with the harness's own options (a copy of
# scripts/db's line, which takes no extra ones) followed by extra mariadbd options
# (later options win). The data directory, schema and users
# come from scripts/db, which creates them on first use.
db_restart() {  # $1 = address; the rest = extra mariadbd options
  local addr=$1; shift
  local dir=$TARN_DB_ROOT/$addr
  "$here/scripts/db" start "$addr"
  "$here/scripts/db" stop "$addr"
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  # Appended to, so that the log of a server that crashed is still there.
  echo "---- bench: starting with: $*" >> "$dir/error.log"
  mkdir -p "$dir/tmp"
  mariadbd --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
    --bind-address="$addr" --port=3306 --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/error.log" --tmpdir="$dir/tmp" --skip-name-resolve --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --ft-min-word-len=2 --ft-stopword-file='' \
    --innodb-ft-min-token-size=2 --innodb-ft-enable-stopword=0 \
    --max-connections=4096 --thread-cache-size=256 --max-connect-errors=1000000000 \
    --thread-handling=pool-of-threads \
    --innodb-buffer-pool-size=64M --key-buffer-size=64M \
    "$@" > /dev/null 2>&1 &
  local i
  for i in $(seq 1 600); do
    if [ -S "$dir/mysqld.sock" ] && "$here/scripts/db" sql "$addr" -e "select 1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  cat "$dir/error.log" >&2
  echo "bench: the server on $addr did not start with: $*" >&2
  return 1
}
