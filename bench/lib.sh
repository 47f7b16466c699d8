# Helpers of bench/run, sourced by it. Needs $here (the repository) and $TARN_DB_ROOT.

# The index server on ADDRESS, running with the harness's own options followed by extra
# mariadbd options (later options win): scripts/db restarts a server that runs with
# other ones, and creates the data directory, schema and users on first use.
db_restart() {  # $1 = address; the rest = extra mariadbd options
  "$here/scripts/db" start "$1" -- "${@:2}" && return 0
  echo "bench: the server on $1 did not start with: ${*:2}" >&2
  return 1
}
