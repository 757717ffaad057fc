#!/usr/bin/env bash
# The package helper (tools/lib/packages.sh) against stand-ins for dpkg-query, apt-get and id:
# what it asks apt for, as root and not, and that nothing else in the tree keeps a list.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # check WHAT CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

cat >"$tmp/packages" <<'EOF'
# a comment: ignored
base: python3 git
build: cmake @base
build: clang   # a second line of the same group adds to it
test: @build @runtime
runtime: libfoo
loop: @loop cmake
EOF
mkdir "$tmp/bin"
# Installed: python3, git, clang. apt-get notes each call; id gives the uid from FAKE_UID.
cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/bin/sh
for p in python3 git clang; do [ "$3" = "$p" ] && { printf installed; exit 0; }; done
exit 1
EOF
cat >"$tmp/bin/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$tmp/apt-calls"
EOF
cat >"$tmp/bin/id" <<'EOF'
#!/bin/sh
echo "$FAKE_UID"
EOF
chmod +x "$tmp/bin/"*

helper() {  # helper UID COMMAND...: runs COMMAND with the helper sourced; output in $tmp/out
  rm -f "$tmp/apt-calls"
  env -u QUORVEL_APT_UPDATED PATH="$tmp/bin:$PATH" FAKE_UID="$1" \
    QUORVEL_PACKAGES_FILE="$tmp/packages" \
    bash -c "source '$top/tools/lib/packages.sh'; ${*:2}" >"$tmp/out" 2>&1
}
has() { grep -q -- "$1" "$tmp/out"; }
calls() { cat "$tmp/apt-calls" 2>/dev/null; }

helper 0 'packages_of test'
check "groups name other groups; repeated lines add; each package once" \
  test "$(sort "$tmp/out" | tr '\n' ' ')" = "clang cmake git libfoo python3 "
helper 0 'packages_of loop'
check "a group that names itself ends" test "$(cat "$tmp/out")" = cmake
helper 0 'packages_of nosuch'; status=$?
check "an unknown group is refused (exit 2) by name" test $status = 2
check "  ... and the message names it" has '"nosuch"'

helper 0 'need_packages test; echo returned'; status=$?
check "as root: one update, then one install of only the missing packages" \
  test "$(calls)" = "$(printf '%s\n' '-o DPkg::Lock::Timeout=600 -y -q update' \
    '-o DPkg::Lock::Timeout=600 -y -q install --no-install-recommends cmake libfoo')"
check "  ... says what it installs and how long it took, and goes on" \
  bash -c "grep -q 'installing (test): cmake libfoo' '$tmp/out' &&
           grep -q 'installed 2 package(s) in' '$tmp/out' && grep -q returned '$tmp/out'"
helper 0 'need_packages build; need_packages runtime'
check "two calls in one run update once" test "$(calls | grep -c ' update')" = 1

helper 1000 'need_packages test; echo returned'; status=$?
check "not root: exit 1 without calling apt-get" test "$status:$(calls)" = "1:"
check "  ... and prints the one line to run" \
  has 'sudo apt-get install -y --no-install-recommends cmake libfoo'
helper 1000 'need_packages base; echo returned'
check "nothing missing: nothing said, nothing run" \
  test "$(cat "$tmp/out"):$(calls)" = "returned:"

# One list: no other script or runner names packages to install.
others=$(cd "$top" && git ls-files -co --exclude-standard | grep -v '^build/' |
  grep -vE '^(tools/packages|tools/lib/packages.sh|tools/lib/Test/packages-test.sh|README.md)$' |
  xargs grep -lE 'apt-get install|apt install' 2>/dev/null)
check "no other file keeps an install list${others:+ (found: $others)}" test -z "$others"

[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
