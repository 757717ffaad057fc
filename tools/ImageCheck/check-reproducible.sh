#!/usr/bin/env bash
# Two builds of the image from the same tree, in different directories, give the same bytes.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 1 2; do
  cmake -S "$src" -B "$work/b$n" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_TARGET=firmware \
    -DCMAKE_SYSTEM_NAME=Generic -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
  cmake --build "$work/b$n" --target Quorvel >/dev/null
done
if cmp "$work/b1/Quorvel.efi" "$work/b2/Quorvel.efi"; then
  echo "reproducible: $(stat -c %s "$work/b1/Quorvel.efi") bytes, identical in two build directories"
else
  echo "two builds of the same tree differ" >&2
  exit 1
fi
