#!/usr/bin/env bash
# The tools' answers to bad command lines: exit 2 and a message that names what was wrong,
# before anything is installed or built; --help is the comment block and nothing else.
set -uo pipefail
cd "$(dirname "$0")/../../.."
failures=0

# command | expected exit | words the output must hold
cases=(
  "tools/run --bogus|2|unknown argument '--bogus'"
  "tools/run --scenario|2|--scenario needs a scenario name"
  "tools/run --scenario --gdb|2|--scenario needs a scenario name"
  "tools/run --gdb --platform|2|do not go together"
  "tools/run --compare --platform|2|--compare and --platform do not go together"
  "tools/run --scenario -x|2|--scenario needs a scenario name"
  "tools/run --scenario=-x|2|--scenario needs a scenario name"
  "tools/run --scenario nonexistent|2|no scenario named 'nonexistent' (tools/run --list shows them)"
  "tools/run --platform --scenario nonexistent|2|(tools/run --platform --list shows them)"
  "tools/run --scenario typical-boo.|2|expected a scenario name of letters, digits"
  "tools/run --list --scenario typical-boot|2|--list takes no --scenario"
  "tools/fuzz|2|say what to fuzz"
  "tools/fuzz --ci 0|2|--ci SECONDS must be a whole number above 0, not '0'"
  "tools/fuzz --ci -5|2|not '-5'"
  "tools/fuzz --ci 1e3|2|not '1e3'"
  "tools/fuzz --ci|2|--ci needs the seconds"
  "tools/fuzz --ci 30 extra|2|then nothing more (got: extra)"
  "tools/fuzz no_such_target 1|2|no fuzz target named 'no_such_target'"
  "tools/fuzz formatter|2|say for how many minutes"
  "tools/fuzz formatter 0|2|MINUTES must be a whole number above 0"
  "tools/fuzz formatter 1 --jobs x|2|--jobs N must be a whole number above 0, not 'x'"
  "tools/fuzz formatter 1 --fork 2|2|unknown argument '--fork'"
  "tools/fuzz --bogus|2|unknown option '--bogus'"
  "tools/bench --bogus|2|unknown argument '--bogus'"
  "tools/lint --bogus|2|unknown argument '--bogus'"
  "tools/test --help|0|Ctrl-C stops the tests"
  "tools/bench --help|0|Reading the table"
  "tools/fuzz --help|0|--ci 0|inverted"
  "tools/run --help|0|--platform"
  "tools/run --help|0|--compare"
  "tools/fuzz --list|0|formatter"
)
for row in "${cases[@]}"; do
  IFS='|' read -r command want words inverted <<<"$row"
  out=$(timeout 20 $command 2>&1 </dev/null)
  status=$?
  ok=1
  [ "$status" = "$want" ] || ok=0
  if [ -n "${inverted:-}" ]; then
    # The text about --ci is there, but "--ci 0" is never offered as a form.
    grep -qF -- "$words" <<<"$out" && ok=0
  else
    grep -qF -- "$words" <<<"$out" || ok=0
  fi
  # --help shows the comment block only: no shell line leaks into it.
  if [[ "$command" == *--help ]] && grep -qE '^(set -|cd |source |TOOL=)' <<<"$out"; then ok=0; fi
  if [ $ok = 1 ]; then
    echo "ok   $command"
  else
    echo "FAIL $command: exit $status (want $want), output:"
    sed 's/^/       /' <<<"$out" | head -8
    failures=$((failures + 1))
  fi
done
[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
