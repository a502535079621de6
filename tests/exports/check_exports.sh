#!/bin/sh
# Compares the dynamic symbol table of a shared library with the names it
# must export: every *.syms file of a directory, one name a line ('#' starts
# a comment).  Prints the names missing and the names exported beyond the
# list, and fails when either set is not empty.
#   check_exports.sh NM LIBRARY LISTDIR
set -eu
nm=$1 lib=$2 dir=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat "$dir"/*.syms 2>/dev/null | sed 's/#.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u >"$tmp/want"
"$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' |
  grep -v -E '^__(asan|ubsan|tsan|sanitizer|lsan|odr_asan)' | sort -u >"$tmp/have"
comm -23 "$tmp/want" "$tmp/have" >"$tmp/missing"
comm -13 "$tmp/want" "$tmp/have" >"$tmp/extra"
status=0
if [ -s "$tmp/missing" ]; then
  echo "$(basename "$lib"): names that must be exported but are not:"; sed 's/^/  /' "$tmp/missing"; status=1
fi
if [ -s "$tmp/extra" ]; then
  echo "$(basename "$lib"): names exported beyond the list:"; sed 's/^/  /' "$tmp/extra"; status=1
fi
[ $status -eq 0 ] && echo "$(basename "$lib"): $(wc -l <"$tmp/have") names exported, as listed"
exit $status
