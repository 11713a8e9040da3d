#!/bin/sh
# Checks the dynamic symbol table of the library against the interface list:
# every function of the interface is there with the version VORN_1.0, and
# nothing else is visible.
set -eu
lib=$1 interface=$2
syms=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}')
status=0
for s in $syms; do
  name=${s%%@*}
  case "$name" in _init|_fini|_edata|_end|__bss_start) continue ;; esac
  if ! grep -qx "$name" "$interface"; then echo "not part of the interface: $s"; status=1; fi
  case "$s" in *@@VORN_1.0) ;; *) echo "without version VORN_1.0: $s"; status=1 ;; esac
done
while read -r want; do
  [ -n "$want" ] || continue
  echo "$syms" | grep -qx "$want@@VORN_1.0" || { echo "missing export: $want"; status=1; }
done < "$interface"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libvorn.so.1 ] || { echo "SONAME is '$soname'"; status=1; }
[ $status -eq 0 ] && echo "exported symbols ok"
exit $status
