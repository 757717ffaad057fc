# What the scripts in tools/ share: timed steps, failures with a next step, builds whose output
# goes to a log (the first errors are shown when they fail), a lock around the builds of the
# shared build folders, and interruption. Sourced after `cd` to the top of the checkout.
#
# Every long command runs through run_job: in a session of its own, so that Ctrl-C (SIGINT to
# the terminal's process group) and a signal to the script alone take the same path: the trap
# here passes it to the job's whole process group, waits for it to end, prints "interrupted"
# once and exits 130.

TOOL=${TOOL:-tools/${0##*/}}

say() { printf '\n== %s\n' "$*"; }
# since START_NS: the time since START_NS (date +%s%N) as "12.3 s".
since() {
  local ms=$(( ($(date +%s%N) - $1) / 1000000 ))
  printf '%d.%01d s' $((ms / 1000)) $((ms % 1000 / 100))
}
fail() { printf '\n%s: FAILED: %s\nnext step: %s\n' "$TOOL" "$1" "$2" >&2; exit 1; }
# usage_error MESSAGE: a bad command line; the usage is one --help away.
usage_error() { printf '%s: %s (%s --help shows the usage)\n' "$TOOL" "$1" "$TOOL" >&2; exit 2; }

# The script's own stderr, kept for the trap: a signal can arrive while a step's output goes
# to its log, and "interrupted" belongs on the terminal.
exec {_stderr}>&2
_job=""
# Set to 1 by a caller whose job prints "interrupted" itself (the Python runners do).
job_says_interrupted=0
# Processes a script starts in the background itself (tools/fuzz --ci); a signal ends them too.
job_pids=()

_on_signal() {
  trap '' INT TERM HUP
  local status=130 tries
  if [ -n "$_job" ]; then
    kill -INT -- "-$_job" 2>/dev/null || true
    # A job that ignores SIGINT (a program started in the background by a script inherits it
    # ignored) gets SIGTERM after a moment, and SIGKILL after another.
    for signal in TERM KILL; do
      for tries in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        kill -0 -- "-$_job" 2>/dev/null || break 2
        sleep 0.1
      done
      kill -"$signal" -- "-$_job" 2>/dev/null || true
    done
    wait "$_job" 2>/dev/null && status=0 || status=$?
  fi
  if [ ${#job_pids[@]} -gt 0 ]; then
    kill -INT "${job_pids[@]}" 2>/dev/null || true
    sleep 0.5
    kill -TERM "${job_pids[@]}" 2>/dev/null || true
    wait "${job_pids[@]}" 2>/dev/null || true
  fi
  if [ "$job_says_interrupted" != 1 ] || [ "$status" != 130 ]; then
    printf 'interrupted\n' >&"$_stderr"
  fi
  exit 130
}
trap _on_signal INT TERM HUP

# run_job COMMAND...: runs COMMAND in its own session and waits for it; its exit status.
run_job() {
  local status=0
  setsid -w "$@" &
  _job=$!
  wait "$_job" || status=$?
  _job=""
  return "$status"
}

# show_errors LOG: the first errors of a failed build, with a few lines of context.
show_errors() {
  local log=$1 line
  line=$(grep -n -m1 -E 'error:|CMake Error|Error:' "$log" | cut -d: -f1 || true)
  [ -n "$line" ] || line=$(grep -n -m1 -E '^FAILED:' "$log" | cut -d: -f1 || true)
  printf '\n' >&2
  if [ -n "$line" ]; then
    sed -n "$(( line > 4 ? line - 4 : 1 )),$(( line + 35 ))p" "$log" >&2
  else
    tail -n 40 "$log" >&2
  fi
  printf '(the whole output: %s)\n' "$log" >&2
}

# build_step LOG WHAT NEXT COMMAND...: runs COMMAND with its output in LOG; on failure shows
# the first errors and fails with WHAT and the NEXT step.
build_step() {
  local log=$1 what=$2 next=$3
  shift 3
  mkdir -p "$(dirname "$log")"
  if ! run_job "$@" >"$log" 2>&1; then
    show_errors "$log"
    fail "$what" "$next"
  fi
}

# build_lock / build_unlock: one build at a time in the shared build folders (build/host,
# build/firmware...), between tools/run, tools/test and the e2e test. The lock is not held
# while QEMU boots, so two runs boot side by side, each in its own work folder.
build_lock() {
  mkdir -p build
  exec 8>build/.build.lock
  if ! flock -n 8; then
    printf "waiting for another run's build to finish (lock build/.build.lock)\n"
    run_job flock 8
  fi
}
build_unlock() {
  flock -u 8 2>/dev/null || true
  exec 8>&-
}

# print_usage SCRIPT: the comment block at the top of SCRIPT (after the #! line), unmarked.
print_usage() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"
}
