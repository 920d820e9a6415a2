#!/usr/bin/env bash
# Measures what the front-ends cost, side by side with the tools they run,
# and prints one table: a column for the default build and, where the C
# library can be linked statically, one for the static build (VORN_STATIC).
#
# Usage: bash bench/run.sh [default-build-dir [static-build-dir]]
#   (defaults: build-bench and build-static in the source tree)
#
# Wall times are medians over alternating repetitions; each timing starts a
# command many times in a row (BENCH_STARTS) so that one start lies far above
# the timer's resolution, and the ratios are medians of the ratios of each
# repetition's pair.  Everything runs pinned to one processor (BENCH_CPU) in
# an environment of its own.  Instruction counts come from callgrind and
# system calls from strace, both for the front-end process alone: they do
# not drift with the machine's load.
#
# Knobs: BENCH_REPS (repetitions, default 11), BENCH_STARTS (starts per
# timing of the trivial tool, default 300), BENCH_CPU (default 0).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
default_build=${1:-$root/build-bench}
static_build=${2:-$root/build-static}
reps=${BENCH_REPS:-11}
starts=${BENCH_STARTS:-300}
cpu=${BENCH_CPU:-0}
objects=200

for tool in cc cmake taskset valgrind strace ar nm; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is needed" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/vorn-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# ---------------------------------------------------------------- builds ---

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# configure_and_build DIR [CMAKE-ARGS...]: a folder configured earlier keeps
# its settings (and its tests); a new one is made without the test suite.
configure_and_build() {
    local dir=$1
    shift
    if [ -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$dir" "$@" >/dev/null
    else
        cmake -S "$root" -B "$dir" "${generator[@]}" -DVORN_BUILD_TESTS=OFF "$@" >/dev/null
    fi
    cmake --build "$dir" --target vorn-ar vorn-nm >/dev/null
}

builds=(default)
configure_and_build "$default_build" -DVORN_STATIC=OFF
if configure_and_build "$static_build" -DVORN_STATIC=ON 2>"$scratch/static.log"; then
    builds+=(static)
else
    echo "bench: no static build ($(grep -m1 -i 'static' "$scratch/static.log" || echo 'configure failed'))" >&2
fi
build_dir() { if [ "$1" = default ]; then echo "$default_build"; else echo "$static_build"; fi; }

cache() { sed -n "s/^$1:[A-Z]*=//p" "$default_build/CMakeCache.txt"; }
target=$(cache CONFIG_TARGET)
version=$(cache CONFIG_VERSION)
plugin_name=$(cache CONFIG_PLUGIN_NAME)

# ------------------------------------------------------------- the setup ---

mkdir -p "$scratch/bin" "$scratch/objs"
cc -O2 -Wall -Wextra -o "$scratch/bin/harness" "$root/bench/harness.c"
cc -O2 -static -o "$scratch/bin/trivial" "$root/bench/trivial_tool.c"
cc -O2 -o "$scratch/bin/floor-default" "$root/bench/spawn_floor.c"
cc -O2 -static -o "$scratch/bin/floor-static" "$root/bench/spawn_floor.c"
# The tests' own fixture plug-in, so that no plug-in of the host's is loaded.
cc -O2 -shared -fPIC -o "$scratch/bin/$plugin_name" "$root/tests/fixtures/weft_plugin.c"
harness=$scratch/bin/harness
trivial=$scratch/bin/trivial
real_plugin=$scratch/bin/$plugin_name
host_ar=$(command -v ar)
host_nm=$(command -v nm)

# Objects for the real archive: one compiled, the rest copies of it under
# their own names (the archiver treats each as a member of its own).
printf 'int bench_value = 1;\nint bench_function(int x) { return x + bench_value; }\n' >"$scratch/objs/o.c"
cc -O2 -c -o "$scratch/objs/o000.o" "$scratch/objs/o.c"
object_list=()
for i in $(seq -f '%03g' 1 $objects); do
    cp "$scratch/objs/o000.o" "$scratch/objs/o$i.o"
    object_list+=("o$i.o")
done

# Empty folders that the PATH cases put before the tool's folder.
mkdir -p "$scratch/p"
for i in $(seq -f '%04g' 1 1000); do mkdir "$scratch/p/$i"; done
path_dirs() { local n=$1 i; for i in $(seq -f '%04g' 1 "$n"); do printf '%s:' "$scratch/p/$i"; done; }

# Per build: a -B folder with the trivial tool, one with the host's tools, an
# installation holding the trivial tool, and one holding only the plug-in
# (its tool is found along PATH under the target-prefixed name).
lay_out() {
    local b=$1 dir
    dir=$(build_dir "$b")
    local s=$scratch/$b
    mkdir -p "$s/b" "$s/real" "$s/ptool"
    cp "$trivial" "$s/b/ar"
    cp "$trivial" "$s/b/nm"
    : >"$s/b/$plugin_name"
    ln -s "$host_ar" "$s/real/ar"
    ln -s "$host_nm" "$s/real/nm"
    cp "$real_plugin" "$s/real/$plugin_name"
    for tree in inst ptree; do
        mkdir -p "$s/$tree/bin" "$s/$tree/lib/vorn/$target/$version" "$s/$tree/$target/bin"
        cp "$dir/vorn-ar" "$s/$tree/bin/vorn-ar"
        : >"$s/$tree/$target/bin/$plugin_name"
    done
    cp "$trivial" "$s/inst/$target/bin/ar"
    cp "$trivial" "$s/ptool/$target-ar"
}
for b in "${builds[@]}"; do lay_out "$b"; done

# ------------------------------------------------------------ measuring ---

# run_pinned PATH-VALUE CMD...: in an environment of its own, on one CPU.
run_pinned() {
    local path_value=$1
    shift
    env -i PATH="$path_value" taskset -c "$cpu" "$@"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A variant is a line "NAME|PATH|DIR|STARTS|command words": timed by the
# harness in DIR, STARTS starts in a row.  Extra harness options ("-n N ARG")
# go first among the command words, before "--".
time_variant() {
    local variant=$1 name path_value dir count words
    IFS='|' read -r name path_value dir count words <<<"$variant"
    local -a argv
    read -r -a argv <<<"$words"
    (cd "$dir" && run_pinned "$path_value" "$harness" time "$count" "${argv[@]}")
}

# compare GROUP VARIANT...: every repetition times each variant once, in the
# opposite order from the repetition before; one value per line per variant
# goes to $scratch/t/GROUP.NAME.
compare() {
    local group=$1
    shift
    local -a variants=("$@")
    local n=${#variants[@]} r i k
    mkdir -p "$scratch/t"
    for i in "${!variants[@]}"; do time_variant "${variants[$i]}" >/dev/null; done  # warm-up
    for ((r = 0; r < reps; r++)); do
        for ((k = 0; k < n; k++)); do
            i=$(( r % 2 ? n - 1 - k : k ))
            local name=${variants[$i]%%|*}
            time_variant "${variants[$i]}" >>"$scratch/t/$group.$name"
        done
    done
}

# us GROUP NAME: median wall time of one start, in microseconds.
us() { median <"$scratch/t/$1.$2" | awk '{ printf "%.1f", $1 / 1000 }'; }
# ratio GROUP A B: median over the repetitions of A's time over B's.
ratio() { paste "$scratch/t/$1.$2" "$scratch/t/$1.$3" | awk '{ print $1 / $2 }' | median | awk '{ printf "%.3f", $1 }'; }
# ratio_sum GROUP A1 A2 B1 B2: the same for the sums A1 + A2 over B1 + B2.
ratio_sum() {
    paste "$scratch/t/$1.$2" "$scratch/t/$1.$3" "$scratch/t/$1.$4" "$scratch/t/$1.$5" |
        awk '{ print ($1 + $2) / ($3 + $4) }' | median | awk '{ printf "%.3f", $1 }'
}

# instructions PATH-VALUE DIR CMD...: instructions of that process alone.
instructions() {
    local path_value=$1 dir=$2
    shift 2
    local out=$scratch/cg.out
    rm -f "$out"
    (cd "$dir" && run_pinned "$path_value" valgrind --tool=callgrind --trace-children=no \
        --callgrind-out-file="$out" "$@" >/dev/null 2>&1)
    sed -n 's/^summary: *//p' "$out"
}

# syscalls PATH-VALUE DIR CMD...: system calls of that process alone (its
# child is not traced).
syscalls() {
    local path_value=$1 dir=$2
    shift 2
    local out=$scratch/strace.out
    (cd "$dir" && run_pinned "$path_value" strace -c -o "$out" "$@" >/dev/null)
    awk '$NF == "total" { print $4 }' "$out"
}

# peak_rss PATH-VALUE DIR CMD...: the peak resident set of a front-end in
# KiB, as the trivial tool reads it from its parent while the front-end
# waits for it (the C library's resource usage would report the larger of
# the front-end and whatever process started it); the median of
# $reps runs, since it moves with where the libraries happen to be mapped.
peak_rss() {
    local path_value=$1 dir=$2 r
    shift 2
    local out=$scratch/peak.out
    for ((r = 0; r < reps; r++)); do
        rm -f "$out"
        (cd "$dir" && run_pinned "$path_value" env BENCH_PARENT_PEAK="$out" "$@" >/dev/null)
        cat "$out"
    done | median
}

declare -A R

measure_build() {
    local b=$1 dir s
    dir=$(build_dir "$b")
    s=$scratch/$b
    local fe=$dir/vorn-ar fn=$dir/vorn-nm
    local bpath=$s/b:/usr/bin:/bin
    local objs=$scratch/objs

    echo "bench: $b build: trivial tool" >&2
    compare "$b.trivial" \
        "direct|$bpath|$objs|$starts|-- $s/b/ar" \
        "env|$bpath|$objs|$starts|-- /usr/bin/env ar" \
        "fe|$bpath|$objs|$starts|-- $fe -B $s/b" \
        "inst|$bpath|$objs|$starts|-- $s/inst/bin/vorn-ar" \
        "floor|$bpath|$objs|$starts|-- $scratch/bin/floor-$b $s/b/ar"
    R[$b.direct]=$(us "$b.trivial" direct)
    R[$b.floor]=$(us "$b.trivial" floor)
    R[$b.floor_env]=$(ratio "$b.trivial" floor env)
    R[$b.floor_instr]=$(instructions "$bpath" "$objs" "$scratch/bin/floor-$b" "$s/b/ar")
    R[$b.floor_sys]=$(syscalls "$bpath" "$objs" "$scratch/bin/floor-$b" "$s/b/ar")
    R[$b.floor_rss]=$(peak_rss "$bpath" "$objs" "$scratch/bin/floor-$b" "$s/b/ar")
    R[$b.env]=$(us "$b.trivial" env)
    R[$b.fe]=$(us "$b.trivial" fe)
    R[$b.inst]=$(us "$b.trivial" inst)
    R[$b.fe_env]=$(ratio "$b.trivial" fe env)
    R[$b.inst_env]=$(ratio "$b.trivial" inst env)
    R[$b.fe_direct]=$(ratio "$b.trivial" fe direct)

    R[$b.instr]=$(instructions "$bpath" "$objs" "$fe" -B "$s/b" rcs lib.a)
    R[$b.sys]=$(syscalls "$bpath" "$objs" "$fe" -B "$s/b" rcs lib.a)
    R[$b.rss]=$(peak_rss "$bpath" "$objs" "$fe" -B "$s/b" rcs lib.a)

    echo "bench: $b build: ar and nm on $objects objects" >&2
    local real=$s/real rpath=/usr/bin:/bin
    local plug=$real/$plugin_name
    local few=$(( starts / 30 > 3 ? starts / 30 : 3 ))
    (cd "$objs" && rm -f lib.a && "$host_ar" --plugin "$plug" rcs lib.a "${object_list[@]}")
    compare "$b.real" \
        "ar_direct|$rpath|$objs|$few|-- $host_ar --plugin $plug rcs lib.a ${object_list[*]}" \
        "ar_fe|$rpath|$objs|$few|-- $dir/vorn-ar -B $real rcs lib.a ${object_list[*]}" \
        "nm_direct|$rpath|$objs|$few|-- $host_nm --plugin $plug lib.a" \
        "nm_fe|$rpath|$objs|$few|-- $fn -B $real lib.a"
    for v in ar_direct ar_fe nm_direct nm_fe; do R[$b.$v]=$(us "$b.real" $v); done
    R[$b.ar_ratio]=$(ratio "$b.real" ar_fe ar_direct)
    R[$b.nm_ratio]=$(ratio "$b.real" nm_fe nm_direct)
    R[$b.arnm_ratio]=$(ratio_sum "$b.real" ar_fe nm_fe ar_direct nm_direct)

    echo "bench: $b build: PATH length" >&2
    local -a pspecs=()
    local n
    for n in 10 100 1000; do
        local ppath
        ppath="$(path_dirs $n)$s/ptool:/usr/bin:/bin"
        pspecs+=("p$n|$ppath|$objs|$starts|-- $s/ptree/bin/vorn-ar rcs lib.a")
        R[$b.p$n.instr]=$(instructions "$ppath" "$objs" "$s/ptree/bin/vorn-ar" rcs lib.a)
        R[$b.p$n.sys]=$(syscalls "$ppath" "$objs" "$s/ptree/bin/vorn-ar" rcs lib.a)
    done
    compare "$b.path" "${pspecs[@]}"
    for n in 10 100 1000; do R[$b.p$n]=$(us "$b.path" p$n); done
    R[$b.p_instr_slope]=$(awk -v a="${R[$b.p10.instr]}" -v z="${R[$b.p1000.instr]}" 'BEGIN { printf "%.0f", (z - a) / 990 }')
    R[$b.p_us_slope]=$(awk -v a="${R[$b.p10]}" -v z="${R[$b.p1000]}" 'BEGIN { printf "%.3f", (z - a) / 990 }')

    echo "bench: $b build: argument count" >&2
    local -a aspecs=()
    for n in 10 10000 100000; do
        local count=$(( n >= 100000 ? few * 3 : starts ))
        aspecs+=("a$n|$bpath|$objs|$count|-n $n x.o -- $fe -B $s/b")
        local -a args=()
        mapfile -t args < <(yes x.o | head -n "$n")
        R[$b.a$n.instr]=$(instructions "$bpath" "$objs" "$fe" -B "$s/b" "${args[@]}")
    done
    compare "$b.args" "${aspecs[@]}"
    for n in 10 10000 100000; do R[$b.a$n]=$(us "$b.args" a$n); done
    R[$b.a_instr_slope]=$(awk -v a="${R[$b.a10.instr]}" -v z="${R[$b.a100000.instr]}" 'BEGIN { printf "%.1f", (z - a) / 99990 }')
    R[$b.a_ns_slope]=$(awk -v a="${R[$b.a10]}" -v z="${R[$b.a100000]}" 'BEGIN { printf "%.1f", (z - a) * 1000 / 99990 }')
}

for b in "${builds[@]}"; do measure_build "$b"; done

# -------------------------------------------------------------- the table ---

# check VALUE LIMIT: "ok" or "MISS" against an upper limit.
check() { awk -v v="$1" -v l="$2" 'BEGIN { print (v + 0 <= l + 0) ? "ok" : "MISS" }'; }

# row LABEL KEY [LIMIT]: one line, a column per build.
row() {
    local label=$1 key=$2 limit=${3:-} b cell
    printf '%-46s' "$label"
    for b in "${builds[@]}"; do
        cell=${R[$b.$key]:-n/a}
        if [ -n "$limit" ]; then
            cell="$cell $(check "$cell" "$limit")"
        fi
        printf ' %16s' "$cell"
    done
    [ -n "$limit" ] && printf '   <= %s' "$limit"
    printf '\n'
}
# limit_row LABEL KEY BASE PER-UNIT UNITS: the limit BASE + PER-UNIT * UNITS.
limit_row() {
    local label=$1 key=$2 base=$3 per=$4 units=$5
    row "$label" "$key" "$(( base + per * units ))"
}
heading() { printf '\n%s\n' "$1"; }

printf 'vorn benchmark: CPU %s, medians of %s repetitions, %s starts per timing\n' "$cpu" "$reps" "$starts"
printf '%-46s' ''
for b in "${builds[@]}"; do printf ' %16s' "$b"; done
printf '\n'

heading "Trivial static tool, wall time of one start (us)"
row "  the tool directly" direct
row "  env ar (the tool first on PATH)" env
row "  vorn-ar -B <folder>" fe
row "  vorn-ar installed" inst
row "  vorn-ar -B / env (median ratio)" fe_env 0.95
row "  vorn-ar installed / env (median ratio)" inst_env 0.95
row "  vorn-ar -B / the tool directly" fe_direct
row "  floor: vfork, exec, wait and nothing else" floor
row "  floor / env (median ratio)" floor_env

heading "The front-end process alone (vorn-ar -B <folder>)"
row "  instructions (callgrind)" instr 160000
row "  system calls (strace -c)" sys 45
row "  peak resident memory (KiB, median)" rss 1126
row "  the floor program: instructions" floor_instr
row "  the floor program: system calls" floor_sys
row "  the floor program: peak resident memory (KiB)" floor_rss

heading "Real tools, $objects objects, wall time (us)"
row "  ar --plugin P rcs lib.a <objects>" ar_direct
row "  vorn-ar -B <folder> rcs lib.a <objects>" ar_fe
row "  nm --plugin P lib.a" nm_direct
row "  vorn-nm -B <folder> lib.a" nm_fe
row "  vorn-ar / ar (median ratio)" ar_ratio 1.05
row "  vorn-nm / nm (median ratio)" nm_ratio 1.05
row "  both / both (median ratio)" arnm_ratio 1.05

heading "PATH length: N empty folders before the tool's (installed, no -B)"
for n in 10 100 1000; do row "  N = $n: wall time (us)" p$n; done
for n in 10 100 1000; do row "  N = $n: instructions" p$n.instr; done
# The folders searched are the N empty ones and the tool's own.
for n in 10 100 1000; do limit_row "  N = $n: system calls" p$n.sys 45 1 $(( n + 1 )); done
row "  instructions per PATH entry" p_instr_slope 1000
row "  wall time per PATH entry (us)" p_us_slope

heading "Argument count: vorn-ar -B <folder> followed by N arguments"
for n in 10 10000 100000; do row "  N = $n: wall time (us)" a$n; done
for n in 10 10000 100000; do row "  N = $n: instructions" a$n.instr; done
row "  instructions per argument" a_instr_slope 16
row "  wall time per argument (ns)" a_ns_slope
