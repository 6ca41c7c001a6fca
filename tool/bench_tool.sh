#!/usr/bin/env bash
# Benchmark of the ndx tool (not a test): builds a dump of N records (default
# 1,000,000: index 3, text keys, 8 data bytes each), loads it into a new file,
# then times check, dump and salvage of that file.
#   tool/bench_tool.sh [path to ndx] [records]
set -euo pipefail
ndx=${1:-build/ndx}
n=${2:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

awk -v n="$n" 'BEGIN {
    print "{\"format\":\"ndx-dump\",\"version\":1,\"byte_order\":\"little\",\"serial\":0,\"user_value\":0,\"user_area\":\"\",\"key_types\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2],\"trees\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"segments\":{},\"indexes\":[3]}"
    for (i = 0; i < n; i++) printf "{\"index\":3,\"key\":\"K%09d\",\"locator\":%d,\"data\":\"AAECAwQFBgc=\"}\n", i, i
}' > "$dir/in.jsonl"

t() { local what=$1; shift; local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N);
      printf '%-8s %6.2f s\n' "$what" "$(echo "$e - $s" | bc)" >&2; }
t load    "$ndx" load "$dir/in.jsonl" "$dir/big.ndx"
ls -l "$dir/big.ndx" | awk '{printf "file     %d bytes\n", $5}'
t check   "$ndx" check "$dir/big.ndx" >/dev/null
t dump    "$ndx" dump "$dir/big.ndx" > "$dir/out.jsonl"
t salvage "$ndx" salvage "$dir/big.ndx" "$dir/salvaged.ndx" >/dev/null
if cmp -s <(tail -n +2 "$dir/in.jsonl") <(tail -n +2 "$dir/out.jsonl"); then echo "the records dumped are the records loaded"; else echo "the dump differs from what was loaded"; fi
