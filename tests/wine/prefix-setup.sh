#!/usr/bin/env bash
# Makes the test run's own Wine prefix from scratch and starts its services detached, so that
# nothing started later inherits (and holds open) the pipes of ctest.
#   prefix-setup.sh PREFIX win32|win64 WINE_LOADER
set -eu
prefix=$1 arch=$2 loader=$3
export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all
if [ -d "$prefix" ]; then
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
fi
mkdir -p "$prefix"
# Null graphics driver: message boxes are real windows that tests can read and dismiss.
# No crash dialog: an unhandled exception must end a test, not wait for a click.
cat >"$prefix/user.reg" <<REG
WINE REGISTRY Version 2

#arch=$arch

[Software\\\\Wine\\\\Drivers]
"Graphics"="null"

[Software\\\\Wine\\\\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
"$loader" wineboot -i </dev/null >/dev/null 2>&1
wineserver -w >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
"$loader" wineboot </dev/null >/dev/null 2>&1
echo "Wine prefix ready: $prefix ($arch)"
