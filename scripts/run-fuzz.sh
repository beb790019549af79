#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for FUZZ_SECONDS (default 25)
# each, seeded from src/emu/<dir>/fuzz/corpus/<name>/, where <name> is the
# target's source stem (or the target name fuzz_<stem>). New inputs go to a
# scratch folder, never into the repository. Exits non-zero when any target
# reports a crash, leak, timeout or out-of-memory; the input that caused it is
# kept under <build>/fuzz-artifacts/<target>/. A target's <stem>.options
# beside its source (one line of libFuzzer flags, e.g. its own
# -malloc_limit_mb and -rss_limit_mb) comes after these defaults and wins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-25}
timeout=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2048}
# The worlds are whole kernels, so each input touches tens of thousands of
# coverage counters; libFuzzer's entropic schedule then spends more time on
# its feature bookkeeping than the target on the input (about half of each
# run). Off by default; FUZZ_FLAGS replaces it.
read -r -a flags <<< "${FUZZ_FLAGS:--entropic=0}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

mapfile -t targets < <(find "$build/src/emu" -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
    echo "run-fuzz: no fuzz targets under $build" >&2
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Targets run side by side, FUZZ_JOBS at a time (half the cores by default,
# each within its memory limit); each reports when all are done.
jobs_max=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs_max" -ge 1 ] || jobs_max=1

run_one() {
    local exe=$1 name stem dir work artifacts c
    local -a seeds=() own=()
    name=$(basename "$exe")
    stem=${name#fuzz_}
    dir=$(dirname "${exe#"$build"/}") # src/emu/<dir>
    for c in "$root/$dir/fuzz/corpus/$stem" "$root/$dir/fuzz/corpus/$name"; do
        [ -d "$c" ] && seeds+=("$c")
    done
    if [ -f "$root/$dir/fuzz/$stem.options" ]; then
        read -r -a own < "$root/$dir/fuzz/$stem.options" || true
    fi
    work="$scratch/$name"
    artifacts="$build/fuzz-artifacts/$name/"
    mkdir -p "$work" "$artifacts"
    echo "== $name: ${seconds}s, seeds: ${seeds[*]:-none}${own[*]:+, flags: ${own[*]}}" > "$scratch/$name.head"
    if "$exe" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" \
        -malloc_limit_mb="$rss_mb" -artifact_prefix="$artifacts" -print_final_stats=1 "${flags[@]}" "${own[@]}" \
        "$work" "${seeds[@]}" > "$scratch/$name.log" 2>&1; then
        echo ok > "$scratch/$name.status"
    else
        echo failed > "$scratch/$name.status"
    fi
}

for exe in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do
        wait -n || true
    done
    run_one "$exe" &
done
wait || true

failed=()
for exe in "${targets[@]}"; do
    name=$(basename "$exe")
    cat "$scratch/$name.head"
    if [ "$(cat "$scratch/$name.status" 2>/dev/null)" = ok ]; then
        grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^Done ' "$scratch/$name.log" || true
    else
        tail -n 60 "$scratch/$name.log" 2>/dev/null || true
        echo "== $name FAILED; input kept in $build/fuzz-artifacts/$name/"
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "run-fuzz: findings in: ${failed[*]}" >&2
    exit 1
fi
echo "run-fuzz: ${#targets[@]} targets, no findings"
