#!/usr/bin/env bash
# Checks the export table of the PE32 Dravolo.dll: the library name "Dravolo.dll", and each COM
# export under its plain name and its stdcall-decorated name, both at the same address, and
# nothing else. Hosts and tools of either naming find the same function.
#   check-dravolo-exports.sh DIR OBJDUMP
set -u
dir=$1 objdump=$2
file=$dir/Dravolo.dll
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

if [ ! -f "$file" ]; then
  fail "Dravolo.dll is missing from $dir (the PE32 build's bin folder; set ZORVIM_DELIVERABLES_DIR)"
  echo "$failures failed"
  exit 1
fi
dump=$("$objdump" -p "$file" 2>&1)

# The name in the export directory.
name=$(printf '%s\n' "$dump" | sed -n '/^The Export Tables/,/^Ordinal Base/{s/^Name[[:space:]]*[0-9a-fA-F]*[[:space:]]*//p}' | head -n 1)
if [ "$name" = Dravolo.dll ]; then pass "export directory names Dravolo.dll"
else fail "export directory names '$name', want Dravolo.dll"; fi

# Address of each export: the name table gives the name's index into the address table.
declare -A index_of rva_at
while read -r idx export; do
  index_of[$export]=$idx
done < <(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
         sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\] \(.*\)$/\1 \2/p')
while read -r idx rva; do
  rva_at[$idx]=$rva
done < <(printf '%s\n' "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' |
         sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\] +base\[[[:space:]]*[0-9]*\] \([0-9a-fA-F]*\).*$/\1 \2/p')

expected=(DllGetClassObject@12 DllMain@12 DllCanUnloadNow@0 DllRegisterServer@0 DllUnregisterServer@0)
for decorated in "${expected[@]}"; do
  plain=${decorated%@*}
  for export in "$plain" "$decorated"; do
    [ -n "${index_of[$export]+set}" ] || fail "$export is not exported"
  done
  [ -n "${index_of[$plain]+set}" ] && [ -n "${index_of[$decorated]+set}" ] || continue
  a=${rva_at[${index_of[$plain]}]:-} b=${rva_at[${index_of[$decorated]}]:-}
  if [ -n "$a" ] && [ "$a" = "$b" ]; then pass "$plain and $decorated at the same address ($a)"
  else fail "$plain at '$a', $decorated at '$b'"; fi
done

count=${#index_of[@]}
if [ "$count" -eq $((2 * ${#expected[@]})) ]; then pass "$count names exported"
else fail "$count names exported, want $((2 * ${#expected[@]})): ${!index_of[*]}"; fi

echo "$failures failed"
[ "$failures" -eq 0 ]
