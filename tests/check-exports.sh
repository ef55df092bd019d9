#!/bin/sh
# Compares the dynamic symbols that a library defines with the names listed
# in the files of a folder (one name per line, # comments allowed).
set -eu
lib=$1 dir=$2
expected=$(mktemp) actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
cat "$dir"/*.txt | sed 's/#.*//; s/[[:space:]]//g; /^$/d' | sort -u > "$expected"
nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v -E '^__(odr_asan|asan|ubsan|sanitizer|lsan|tsan)' | sort -u > "$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exported names differ from $dir (- expected, + exported)" >&2
  exit 1
fi
echo "$(wc -l < "$actual") exported names as listed"
