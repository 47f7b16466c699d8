# Shell helpers shared by the scripts of scripts/, bench/ and tests/. Sourced, not run:
#
#   source "$here/scripts/lib.sh"
#
#   ensure_packages PACKAGE...        install the Debian packages that are missing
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
