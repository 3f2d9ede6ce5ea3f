#!/usr/bin/env bash
# Runs one GoogleTest executable under Wine and passes only when it ran to its end: exit status 0
# and GoogleTest's closing "[  PASSED  ]" line. A test program that crashes can end with status 0
# under Wine, and would otherwise count as passed.
#   gtest-check.sh WINE_RUN TEST_EXE [arguments...]
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Into a file, not a pipe: a process the test started may outlive it and hold a pipe open.
"$@" </dev/null >"$log" 2>&1
status=$?
cat "$log"
if [ "$status" -ne 0 ]; then
  echo "test program exited with status $status"
  exit 1
fi
if ! grep -q '^\[  PASSED  \] ' "$log" || grep -q '^\[  FAILED  \] ' "$log"; then
  echo "test program exited 0 without GoogleTest's closing report: it did not run to its end"
  exit 1
fi
