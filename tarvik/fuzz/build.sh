#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 into build/fuzz/.
#   tarvik/fuzz/build.sh && build/fuzz/request_fuzz -dict=tarvik/fuzz/request.dict tarvik/fuzz/corpus/request
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out/obj"
# libstdc++ 12 hides <expected> behind a feature macro that clang 16
# implements but does not advertise.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -Wno-builtin-macro-redefined -U__cpp_concepts
       -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined
       -I"$root/tarvik/include" -I"$root/metrics/include")
srcs=("$root"/metrics/src/*.cpp $(find "$root/tarvik/src" -name '*.cpp'))
rm -f "$out"/obj/*.o
printf '%s\n' "${srcs[@]}" | xargs -P3 -I{} bash -c \
    'out=$0; src=$1; shift; clang++-16 "$@" -c "$src" -o "$out/obj/$(echo "$src" | tr / _).o"' \
    "$out" {} "${flags[@]}"
clang++-16 "${flags[@]}" -fsanitize=fuzzer "$root/tarvik/fuzz/request_fuzz.cpp" "$out"/obj/*.o -lfmt -lpthread \
    -o "$out/request_fuzz"
echo "built $out/request_fuzz"
