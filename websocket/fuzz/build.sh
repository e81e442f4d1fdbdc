#!/usr/bin/env bash
# Builds the frame reader's libFuzzer targets with clang-16 into build/fuzz/.
#   websocket/fuzz/build.sh && build/fuzz/frame_reader_fuzz -dict=websocket/fuzz/frame.dict websocket/fuzz/corpus/frame_reader
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out/ws_obj"
# libstdc++ 12 hides <expected> behind a feature macro that clang 16
# implements but does not advertise.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -Wno-builtin-macro-redefined -U__cpp_concepts
       -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined
       -I"$root/tarvik/include" -I"$root/metrics/include" -I"$root/websocket/include")
srcs=("$root"/metrics/src/*.cpp $(find "$root/tarvik/src" "$root/websocket/src" -name '*.cpp'))
rm -f "$out"/ws_obj/*.o
printf '%s\n' "${srcs[@]}" | xargs -P3 -I{} bash -c \
    'out=$0; src=$1; shift; clang++-16 "$@" -c "$src" -o "$out/ws_obj/$(echo "$src" | tr / _).o"' \
    "$out" {} "${flags[@]}"
for target in frame_reader_fuzz round_trip_fuzz; do
    clang++-16 "${flags[@]}" -fsanitize=fuzzer "$root/websocket/fuzz/$target.cpp" "$out"/ws_obj/*.o \
        -lfmt -lz -lpthread -o "$out/$target"
    echo "built $out/$target"
done
