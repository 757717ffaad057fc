# Installs the Debian packages a tool needs, from the one list in tools/packages. Sourced by the
# scripts in tools/; needs only bash, dpkg-query and apt-get (it runs before python3 is there).
#
#   need_packages GROUP...    every package of those groups that is not installed: as root,
#                             one apt-get update and one apt-get install; otherwise the one
#                             command to run, and the script exits 1
#   packages_of GROUP...      the packages of those groups, one per line
#
# QUORVEL_APT_UPDATED=1 (exported after the first update) keeps nested tools from updating again.

QUORVEL_PACKAGES_FILE=${QUORVEL_PACKAGES_FILE:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/packages}

# packages_of GROUP...: a group's packages and those of the groups it names with @group.
packages_of() {
  local -A seen=()
  local -a queue=("$@") out=()
  local group line word found
  while [ ${#queue[@]} -gt 0 ]; do
    group=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$group]:-}" ] || continue
    seen[$group]=1
    found=0
    while IFS= read -r line; do
      line=${line%%#*}
      [[ "$line" == "$group:"* ]] || continue
      found=1
      for word in ${line#*:}; do
        if [[ "$word" == @* ]]; then queue+=("${word#@}"); else out+=("$word"); fi
      done
    done <"$QUORVEL_PACKAGES_FILE"
    if [ $found = 0 ]; then
      printf '%s: no package group "%s" in %s\n' "${0##*/}" "$group" "$QUORVEL_PACKAGES_FILE" >&2
      return 2
    fi
  done
  [ ${#out[@]} -eq 0 ] || printf '%s\n' "${out[@]}" | awk '!seen[$0]++'
}

# missing_packages PACKAGE...: those dpkg does not list as installed.
missing_packages() {
  local package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || printf '%s\n' "$package"
  done
}

need_packages() {
  local tool=${TOOL:-${0##*/}} list missing
  list=$(packages_of "$@") || exit 2
  if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    printf '%s: needs a Debian system (dpkg-query and apt-get); the packages are:\n  %s\n' \
      "$tool" "$(echo $list)" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  missing=$(missing_packages $list)
  [ -n "$missing" ] || return 0
  missing=$(echo $missing)
  local line="apt-get install -y --no-install-recommends $missing"
  if [ "$(id -u)" -ne 0 ]; then
    printf '%s: these Debian packages are missing (groups %s of tools/packages): %s\n' \
      "$tool" "$*" "$missing" >&2
    printf 'install them as root, or run %s as root, which installs them:\n' "$tool" >&2
    printf '  sudo %s\n' "$line" >&2
    exit 1
  fi
  local log started ms
  log=$(mktemp -t quorvel-apt.XXXXXX)
  started=$(date +%s%N)
  printf 'installing (%s): %s\n' "$*" "$missing"
  local apt=(apt-get -o DPkg::Lock::Timeout=600 -y -q)
  if [ "${QUORVEL_APT_UPDATED:-0}" != 1 ]; then
    if ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" update >"$log" 2>&1; then
      tail -20 "$log" >&2
      printf '%s: FAILED: apt-get update (above)\nnext step: %s; apt-get update\n' "$tool" \
        "check the network and /etc/apt/sources.list" >&2
      rm -f "$log"
      exit 1
    fi
    export QUORVEL_APT_UPDATED=1
  fi
  # shellcheck disable=SC2086
  if ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" install --no-install-recommends $missing \
      >>"$log" 2>&1; then
    tail -20 "$log" >&2
    printf '%s: FAILED: installing %s (above)\nnext step: %s\n' "$tool" "$missing" "$line" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  ms=$(( ($(date +%s%N) - started) / 1000000 ))
  printf 'installed %d package(s) in %d.%01d s\n' "$(wc -w <<<"$missing")" $((ms / 1000)) \
    $((ms % 1000 / 100))
}
