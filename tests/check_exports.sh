#!/bin/sh
# Checks the dynamic symbol table of the library against the interface list:
# every function of the interface is there with its version (a line "name"
# is VORN_1.0, "name VORN_1.1" an addition), as the default version, and
# nothing else is visible.
set -eu
lib=$1 interface=$2 header=${3:-}
syms=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}')
status=0
for s in $syms; do
  name=${s%%@*}
  case "$name" in _init|_fini|_edata|_end|__bss_start) continue ;; esac
  # The version nodes themselves are absolute symbols named after the node.
  case "$name" in VORN_1.0|VORN_1.1) continue ;; esac
  want=$(awk -v n="$name" '$1 == n {print ($2 == "" ? "VORN_1.0" : $2); exit}' "$interface")
  if [ -z "$want" ]; then echo "not part of the interface: $s"; status=1; continue; fi
  [ "$s" = "$name@@$want" ] || { echo "not with version $want: $s"; status=1; }
done
while read -r want version; do
  [ -n "$want" ] || continue
  echo "$syms" | grep -qx "$want@@${version:-VORN_1.0}" || { echo "missing export: $want"; status=1; }
done < "$interface"
# The header declares exactly the listed functions.
if [ -n "$header" ]; then
  declared=$(tr '\n' ' ' < "$header" | grep -o 'VORN_API [^(;#]*[a-z_0-9](' | grep -v '__' | sed 's/[[:space:]]*($//; s/.*[[:space:]*]//' | sort)
  listed=$(awk 'NF {print $1}' "$interface" | sort)
  if [ "$declared" != "$listed" ]; then
    echo "the header and the interface list differ:"
    diff -u --label listed --label declared /dev/fd/3 /dev/fd/4 3<<L 4<<D || true
$listed
L
$declared
D
    status=1
  fi
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libvorn.so.1 ] || { echo "SONAME is '$soname'"; status=1; }
[ $status -eq 0 ] && echo "exported symbols ok"
exit $status
