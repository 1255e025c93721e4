#!/bin/sh
# Builds the libFuzzer targets with clang and the address and undefined-behaviour
# sanitizers, then runs each for FUZZ_SECONDS (30 by default), starting from its
# hand-written seeds (tests/fuzz/seeds/<target>) and the corpus that earlier
# runs grew (tests/fuzz/corpus/<target>). Exits non-zero when a target
# crashes; the input that crashed it is left in build-fuzz/artifacts/.
#
# FUZZ_KEEP=1 keeps what a run found: the kept corpus and the run's finds are
# merged into the smallest set that adds to what the seeds cover, which
# replaces the kept corpus (tests/fuzz/README says when to do so).
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-deps.sh clang libclang-rt-14-dev

build=build-fuzz
seconds=${FUZZ_SECONDS:-30}
keep=${FUZZ_KEEP:-0}
targets=${FUZZ_TARGETS:-"fuzz_decode fuzz_request_head fuzz_settings fuzz_cgi_output"}

cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DHTTPD_SANITIZE=address,undefined -DHTTPD_FUZZ=ON -DBUILD_TESTING=OFF
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-2}" --target $targets

mkdir -p "$build/artifacts"
status=0
for target in $targets; do
    seeds=tests/fuzz/seeds/$target
    kept=tests/fuzz/corpus/$target
    mkdir -p "$kept"
    # The fuzzer adds what it finds to the corpus it runs on: a copy, so that
    # the tree changes only by the merge below.
    corpus="$build/corpus/$target"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp "$seeds"/* "$corpus"/
    find "$kept" -type f -exec cp {} "$corpus"/ \;
    echo "== $target: $seconds seconds from $(ls "$seeds" | wc -l) seeds" \
        "and $(ls "$kept" | wc -l) kept inputs"
    if ! "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 "$corpus"; then
        echo "== $target: crashed" >&2
        status=1
        continue
    fi
    if [ "$keep" = 1 ]; then
        # What the seeds cover counts as covered: the merge adds to a copy of
        # them only the inputs that cover more, and those are kept.
        merged="$build/merged/$target"
        rm -rf "$merged"
        mkdir -p "$merged"
        cp "$seeds"/* "$merged"/
        "$build/tests/fuzz/$target" -merge=1 "$merged" "$kept" "$corpus"
        for seed in "$seeds"/*; do
            rm -f "$merged/$(basename "$seed")"
        done
        find "$kept" -type f -delete
        find "$merged" -type f -exec cp {} "$kept"/ \;
        echo "== $target: $(ls "$kept" | wc -l) inputs kept in $kept"
    fi
done
exit $status
