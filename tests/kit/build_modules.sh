#!/bin/sh
# Builds the guest-module variants the loader must refuse (and one it must
# accept) from the test title, with the same compile and link lines the runtime
# uses. Usage: build_modules.sh <kit folder> <output folder>
set -eu
kit=$1
out=$2
work=$out/work
rm -rf "$work"
mkdir -p "$work" "$out"
cd "$kit"
flags="--target=x86_64-pc-linux-gnu -std=c++20 -O2 -march=x86-64-v2 -fexceptions -fcxx-exceptions -fno-strict-aliasing -frtti -fPIC -fno-crash-diagnostics -nostdinc -w -I compiler/include -I compiler -isystem compiler/freestanding -include compiler/guest_hook_defines.h"
libs="compiler/lib/libc.so compiler/lib/libstdc++.so compiler/lib/libgcc_s.so"

# translate <name> <bind> <probe> <omit>
translate() {
  mkdir -p "$work/$1"
  sed -e "s/^bind = .*/bind = \"$2\"/" -e "s/^probe = .*/probe = \"$3\"/" -e "s/^omit = .*/omit = [$4]/" \
      -e "s/^partitions = .*/partitions = 1/" compiler/config/game.toml > "$work/$1/game.toml"
  cp assets/default.xbe "$work/$1/default.xbe"
  compiler/xbe_vantor "$work/$1/game.toml" "$work/$1/default.xbe" "$work/$1" --xdk compiler/xdk
}
compile() { compiler/clang $flags -c "$1" -o "$2"; }

compile compiler/portable_guest_module.cpp "$work/module.o"
translate ok ok rethrow ""
compile "$work/ok/x86_vantor.0.cpp" "$work/partition.o"
translate missing ok rethrow '"sub_0026B87A"'
compile "$work/missing/x86_vantor.0.cpp" "$work/partition-missing.o"

# variant <name> <bind> <probe> [partition object] [extra link flag]
variant() {
  name=$1
  [ -d "$work/$name" ] || translate "$name" "$2" "$3" ""
  compile "$work/$name/x86_func_mapping.cpp" "$work/$name/mapping.o"
  compiler/ld.lld -shared -nostdlib ${5:---eh-frame-hdr} --no-undefined --version-script=compiler/guest.map \
    --output="$out/$name.so" $libs "$work/$name/mapping.o" "${4:-$work/partition.o}" "$work/module.o"
}
variant ok ok rethrow
variant bind_false false rethrow
variant null_functions null_functions rethrow
variant null_resumes null_resumes rethrow
variant low_eq_high low_eq_high rethrow
variant entry_eq_high entry_eq_high rethrow
variant missing ok rethrow "$work/partition-missing.o"
variant probe_absent ok absent
variant probe_return ok return
variant probe_swallow ok swallow
variant probe_wrong_esp ok wrong_esp
variant probe_other ok other
variant no_unwind_tables ok rethrow "$work/partition.o" "--build-id=none"
rm -rf "$work"
