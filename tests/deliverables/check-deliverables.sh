#!/usr/bin/env bash
# Checks the built PE32 deliverables as files: format, subsystem and the DLLs they import.
# They must run on a bare Windows, so they may import only DLLs that every Windows has.
# Release builds (CONFIG Release or MinSizeRel) must also ship without symbols or debug sections.
#   check-deliverables.sh DIR OBJDUMP [CONFIG]
# Each check_* function takes a file name in DIR; add further checks (exports, ...) at the end.
set -u
dir=$1 objdump=$2 config=${3:-}
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

# `objdump -p` of a file, kept per file.
declare -A dumps
dump() {
  if [ -z "${dumps[$1]+set}" ]; then
    dumps[$1]=$("$objdump" -p "$dir/$1" 2>&1)
  fi
  printf '%s\n' "${dumps[$1]}"
}

check_exists() {
  if [ -f "$dir/$1" ]; then pass "$1 exists"; return 0; fi
  fail "$1 is missing from $dir (the PE32 build's bin folder; set ZORVIM_DELIVERABLES_DIR)"
  return 1
}

# 32-bit x86: object format pei-i386 and optional-header magic 0x10b (PE32).
check_pe32() {
  local format magic
  format=$(dump "$1" | sed -n 's/.*file format //p' | head -n 1)
  magic=$(dump "$1" | awk '$1 == "Magic" {print $2; exit}')
  if [ "$format" = pei-i386 ] && [ "$magic" = 010b ]; then pass "$1 is PE32 for Intel 80386"
  elif [ -z "$format" ]; then fail "$1: not readable as PE32: $(dump "$1" | grep -m 1 .)"
  else fail "$1: file format '$format', magic '$magic' (want pei-i386, 010b)"; fi
}

# check_subsystem FILE NUMBER: 2 Windows GUI, 3 Windows console.
check_subsystem() {
  local got
  got=$(dump "$1" | awk '$1 == "Subsystem" {print $2 + 0; exit}')
  if [ "$got" = "$2" ]; then pass "$1 subsystem $2"; else fail "$1: subsystem '$got', want $2"; fi
}

# check_dll FILE / check_not_dll FILE: the DLL flag of the file header's characteristics.
is_dll() { dump "$1" | sed -n '/^Characteristics/,/^$/p' | grep -qx '[[:space:]]*DLL'; }
check_dll() { if is_dll "$1"; then pass "$1 is a DLL"; else fail "$1 is not marked as a DLL"; fi; }
check_not_dll() { if is_dll "$1"; then fail "$1 is marked as a DLL"; else pass "$1 is a program"; fi; }

# Only system DLLs: no MinGW runtime (libgcc, libstdc++, libwinpthread) and nothing else.
system_dll() {
  case "${1,,}" in
    kernel32.dll|user32.dll|advapi32.dll|shell32.dll|shlwapi.dll|ole32.dll|oleaut32.dll|msvcrt.dll) return 0 ;;
    api-ms-win-*.dll) return 0 ;;
  esac
  return 1
}
check_imports() {
  local name bad=() all=()
  while read -r name; do
    all+=("$name")
    system_dll "$name" || bad+=("$name")
  done < <(dump "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ ${#all[@]} -eq 0 ]; then fail "$1: no import table found"
  elif [ ${#bad[@]} -eq 0 ]; then pass "$1 imports only system DLLs: ${all[*]}"
  else fail "$1 imports non-system DLLs: ${bad[*]} (all: ${all[*]})"; fi
}

# The names a DLL exports, one a line.
exports() {
  dump "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p'
}

# A release deliverable carries no COFF symbol table and no .debug_* section.
check_stripped() {
  case "$config" in Release|MinSizeRel) ;; *) return 0 ;; esac
  local debug syms
  debug=$("$objdump" -h "$dir/$1" | awk '$2 ~ /^\.debug_/ {print $2}' | paste -sd ' ')
  syms=$("$objdump" -f "$dir/$1" | grep -o 'HAS_SYMS')
  if [ -z "$debug" ] && [ -z "$syms" ]; then pass "$1 ships without symbols or debug sections"; return; fi
  local carried=()
  [ -z "$syms" ] || carried+=("a symbol table")
  [ -z "$debug" ] || carried+=("debug sections ($debug)")
  fail "$1 ($config build) carries ${carried[0]}${carried[1]:+ and ${carried[1]}}"
}

if check_exists Pictavo.exe; then
  check_pe32 Pictavo.exe; check_not_dll Pictavo.exe; check_subsystem Pictavo.exe 2; check_imports Pictavo.exe
  check_stripped Pictavo.exe
fi
if check_exists Quelvo.exe; then
  check_pe32 Quelvo.exe; check_not_dll Quelvo.exe; check_subsystem Quelvo.exe 3; check_imports Quelvo.exe
  check_stripped Quelvo.exe
fi
if check_exists Dravolo.dll; then
  check_pe32 Dravolo.dll; check_dll Dravolo.dll; check_imports Dravolo.dll; check_stripped Dravolo.dll
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
