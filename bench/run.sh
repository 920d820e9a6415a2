#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Measures what the front-ends cost against the least a program of their
# kind can do, and prints one table with a column per build:
#
#   default  the programs as normally built (the C library linked
#            dynamically), against spawn_floor.c built the same way: vfork,
#            exec and wait through the C library and nothing else;
#   musl     the programs linked statically against musl (VORN_MUSL),
#            against spawn_floor_nolibc.c: the three system calls alone,
#            with no C library and no start-up code at all;
#   static   the programs linked statically against the host's C library
#            (VORN_STATIC), as programs that relocate themselves at start
#            (static-pie), against spawn_floor.c linked the same way; the
#            floor linked at fixed addresses too, whose instructions less
#            the static-pie floor's are what relocating itself costs.
#
# Each build is also held against design_floor.c, built as the build's
# programs are (for musl, against musl): the floor with the system calls
# that every run of a front-end makes by contract, on the very paths the
# front-end checks, and nothing else.  Its figures beside the front-end's
# show what the design itself costs, and what is left is the front-end's
# own work.  A target that the design floor misses too is one that no
# front-end of this design can meet here.
#
# Usage: bash bench/run.sh [default-build-dir [musl-build-dir [static-build-dir]]]
#   (defaults: build-bench, build-musl and build-static in the source tree)
#
# Wall times are medians over alternating repetitions; each timing starts a
# command many times in a row (BENCH_STARTS) so that one start lies far above
# the timer's resolution, and the ratios are medians of the ratios of each
# repetition's pair.  Everything runs pinned to one processor (BENCH_CPU) in
# an environment of its own.  Instructions come from callgrind and system
# calls from strace, both for the front-end process alone, and the resident
# memory is the front-end's own, read by the tool while the front-end waits
# for it: none of these drifts with the machine's load.
#
# Knobs: BENCH_REPS (repetitions, default 11), BENCH_STARTS (starts per
# timing of the trivial tool, default 300), BENCH_CPU (default 0).
set -euo pipefail

# The targets.  Each figure is printed with "ok" or "MISS" against its own;
# a build without a target for a figure shows it bare.  The system-call
# targets include the calls of the signal relay (RELAY_SYSCALLS): the
# start's block and unblock, a handler for each of the four relayed
# signals, and the wait that lets the tool end before it is collected.
RELAY_SYSCALLS=7
TARGET_DEFAULT_INST_FLOOR_RATIO=1.03   # vorn-ar installed / the dynamic floor
TARGET_DEFAULT_INST_INSTRUCTIONS=125000
TARGET_DEFAULT_INST_SYSCALLS=46
TARGET_MUSL_INST_FLOOR_RATIO=1.06      # vorn-ar installed / the floor without a C library
TARGET_MUSL_INST_INSTRUCTIONS=8000
TARGET_MUSL_INST_SYSCALLS=20
TARGET_MUSL_FLOOR_RATIO=1.045          # vorn-ar -B / the floor without a C library
TARGET_MUSL_INSTRUCTIONS=4000
TARGET_MUSL_SYSCALLS=19
TARGET_MUSL_RSS_KIB=128
TARGET_AR_RATIO_DEFAULT=1.05           # real ar and nm through the front-end / direct
TARGET_AR_RATIO_MUSL=1.03
# In every build: a PATH folder that misses costs its one lookup (stat) and
# few instructions, an argument a few instructions (from 10 to 10 000).  The
# tool's vector is copied with memcpy, which glibc does with one string
# instruction for a long run; callgrind counts that a byte at a time, 8 for
# each argument's pointer, where the time per argument stays that of musl's.
for b in DEFAULT MUSL STATIC; do
    declare "TARGET_${b}_INSTRUCTIONS_PER_PATH_ENTRY=250"
    declare "TARGET_${b}_SYSCALLS_PER_PATH_ENTRY=1"
    declare "TARGET_${b}_INSTRUCTIONS_PER_ARGUMENT=4"
done
TARGET_DEFAULT_INSTRUCTIONS_PER_ARGUMENT=12
TARGET_STATIC_INSTRUCTIONS_PER_ARGUMENT=12
# Both plug-in and tool in the -B folder: the program's own path is never
# resolved.  Run from an installation whose path is canonical, the
# platform's record answers for it: one readlink, and none per component.
TARGET_DEFAULT_READLINKS_B=0
TARGET_MUSL_READLINKS_B=0
TARGET_STATIC_READLINKS_B=1            # the C library's static start-up reads it itself
TARGET_DEFAULT_READLINKS_INST=1
TARGET_MUSL_READLINKS_INST=1
TARGET_STATIC_READLINKS_INST=2
# The jobs of the size table, in objects.
JOB_SIZES="10 200 2000"

. "$(dirname "$0")/../scripts/common.sh"
default_build=${1:-$root/build-bench}
musl_build=${2:-$root/build-musl}
static_build=${3:-$root/build-static}
reps=${BENCH_REPS:-11}
starts=${BENCH_STARTS:-300}
cpu=${BENCH_CPU:-0}
objects=200
max_objects=2000

for tool in cc cmake taskset valgrind callgrind_annotate strace ar nm; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is needed" >&2; exit 1; }
done

# A shell without job control starts a background job with SIGINT and
# SIGQUIT ignored, and a front-end started so puts them back after
# installing its handlers: two system calls that a run started from a
# terminal or by make does not make.
# What a command started from here inherits: sed reads its own.
ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status 2>/dev/null || true)
if [ -n "$ignored" ] && (( (16#$ignored & 0x6) != 0 )); then
    echo "bench: SIGINT or SIGQUIT is ignored here (a background job?): each front-end makes two system calls more" >&2
fi

# Canonical, so that resolving a program's path below it follows no link.
scratch=$(cd "$(mktemp -d /tmp/vorn-bench.XXXXXX)" && pwd -P)
trap 'rm -rf "$scratch"' EXIT

# ---------------------------------------------------------------- builds ---

# configure_and_build DIR PRESET [CMAKE-ARGS...]: the build of that preset
# (CMakePresets.json) in DIR.  A folder configured earlier keeps its settings
# (and its tests); a new one is made without the test suite.
configure_and_build() {
    local dir=$1 preset=$2
    shift 2
    local -a fresh=()
    [ -f "$dir/CMakeCache.txt" ] || fresh=(-DVORN_BUILD_TESTS=OFF)
    vorn_configure "$dir" "$preset" "${fresh[@]}" "$@" >/dev/null
    cmake --build "$dir" --target vorn-ar vorn-nm vorn-ranlib vorn_man_pages >/dev/null
}

builds=(default)
configure_and_build "$default_build" default -DVORN_STATIC=OFF -DVORN_MUSL=OFF
if configure_and_build "$musl_build" musl -DVORN_STATIC=OFF -DVORN_MUSL=ON >"$scratch/musl.log" 2>&1; then
    builds+=(musl)
else
    echo "bench: no musl build ($(grep -m1 -i 'musl' "$scratch/musl.log" || echo 'configure failed'))" >&2
fi
if configure_and_build "$static_build" static -DVORN_STATIC=ON -DVORN_MUSL=OFF >"$scratch/static.log" 2>&1; then
    builds+=(static)
else
    echo "bench: no static build ($(grep -m1 -i 'static' "$scratch/static.log" || echo 'configure failed'))" >&2
fi
build_dir() {
    case $1 in
        default) echo "$default_build" ;;
        musl) echo "$musl_build" ;;
        static) echo "$static_build" ;;
    esac
}
cache() { sed -n "s/^$2:[A-Z]*=//p" "$(build_dir "$1")/CMakeCache.txt"; }

# ------------------------------------------------------------- the setup ---

mkdir -p "$scratch/bin" "$scratch/objs"
cc -O2 -Wall -Wextra -o "$scratch/bin/harness" "$root/bench/harness.c"
cc -O2 -Wall -Wextra -static -o "$scratch/bin/trivial" "$root/bench/trivial_tool.c"
cc -O2 -Wall -Wextra -o "$scratch/bin/floor-default" "$root/bench/spawn_floor.c"
cc -O2 -Wall -Wextra -fPIE -static-pie -o "$scratch/bin/floor-static" "$root/bench/spawn_floor.c"
cc -O2 -Wall -Wextra -static -no-pie -o "$scratch/bin/floor-static-fixed" "$root/bench/spawn_floor.c"
cc -O2 -Wall -Wextra -static -nostdlib -fno-stack-protector \
    -o "$scratch/bin/floor-musl" "$root/bench/spawn_floor_nolibc.c"
cc -O2 -Wall -Wextra -o "$scratch/bin/design-default" "$root/bench/design_floor.c"
cc -O2 -Wall -Wextra -fPIE -static-pie -o "$scratch/bin/design-static" "$root/bench/design_floor.c"
for b in "${builds[@]}"; do
    [ "$b" = musl ] || continue
    cc -O2 -Wall -Wextra -specs="$(cache musl VORN_MUSL_SPECS)" -static \
        -o "$scratch/bin/design-musl" "$root/bench/design_floor.c"
done
harness=$scratch/bin/harness
trivial=$scratch/bin/trivial
host_ar=$(command -v ar)
host_nm=$(command -v nm)

# Objects for the real archive: one compiled, the rest copies of it under
# their own names (the archiver treats each as a member of its own).
printf 'int bench_value = 1;\nint bench_function(int x) { return x + bench_value; }\n' >"$scratch/objs/o.c"
cc -O2 -c -o "$scratch/objs/o000.o" "$scratch/objs/o.c"
object_list=()
all_objects=()
for i in $(seq -f '%04g' 1 $max_objects); do
    cp "$scratch/objs/o000.o" "$scratch/objs/o$i.o"
    all_objects+=("o$i.o")
done
object_list=("${all_objects[@]:0:$objects}")

# Empty folders that the PATH cases put before the tool's folder.
mkdir -p "$scratch/p"
for i in $(seq -f '%04g' 1 1000); do mkdir "$scratch/p/$i"; done
path_dirs() { local n=$1 i; for i in $(seq -f '%04g' 1 "$n"); do printf '%s:' "$scratch/p/$i"; done; }

# Per build, from its own configured names and folders: a -B folder with the
# trivial tool and a plug-in; one with the host's tools and the tests'
# fixture plug-in (so that no plug-in of the host's is loaded); an
# installation whose tool folder holds the trivial tool and a plug-in; and
# one whose tool folder holds only the plug-in, its tool being found along
# PATH under the target-prefixed name.
lay_out() {
    local b=$1 dir s=$scratch/$1 target plugin_name tooldir tree
    dir=$(build_dir "$b")
    target=$(cache "$b" CONFIG_TARGET)
    plugin_name=$(cache "$b" CONFIG_PLUGIN_NAME)
    mkdir -p "$s/b" "$s/real" "$s/ptool"
    cp "$trivial" "$s/b/ar"
    cp "$trivial" "$s/b/nm"
    : >"$s/b/$plugin_name"
    ln -s "$host_ar" "$s/real/ar"
    ln -s "$host_nm" "$s/real/nm"
    cc -O2 -shared -fPIC -o "$s/real/$plugin_name" "$root/tests/fixtures/weft_plugin.c"
    # Reached through the versioned library folder, as the programs do.
    tooldir=$(cache "$b" CONFIG_LIBDIR)$target/$(cache "$b" CONFIG_VERSION)/$(cache "$b" CONFIG_TOOLDIR_UP)$target/bin
    for tree in inst ptree; do
        DESTDIR=$s/$tree cmake --install "$dir" >/dev/null
        mkdir -p "$s/$tree$tooldir"
        : >"$s/$tree$tooldir/$plugin_name"
    done
    cp "$trivial" "$s/inst$tooldir/ar"
    cp "$trivial" "$s/ptool/$target-ar"
    R[$b.installed]=$s/inst$(cache "$b" CONFIG_BINDIR)vorn-ar
    # The design floor of the installation, beside the front-end, checks
    # the paths that the installed front-end checks.
    R[$b.design_installed]=$s/inst$(cache "$b" CONFIG_BINDIR)design-floor
    cp "$scratch/bin/design-$b" "${R[$b.design_installed]}"
    env -i PATH=/usr/bin:/bin strace -e trace=access -o "$s/access.out" "${R[$b.installed]}" >/dev/null
    R[$b.inst_plugin]=$(sed -n 's/^access("\(.*\)", R_OK) = 0$/\1/p' "$s/access.out")
    R[$b.inst_tool]=$(sed -n 's/^access("\(.*\)", X_OK) = 0$/\1/p' "$s/access.out")
    R[$b.ptree]=$s/ptree$(cache "$b" CONFIG_BINDIR)vorn-ar
    R[$b.real_plugin]=$s/real/$plugin_name
}

declare -A R
for b in "${builds[@]}"; do lay_out "$b"; done

# ------------------------------------------------------------ measuring ---

# run_pinned PATH-VALUE CMD...: in an environment of its own, on one CPU.
run_pinned() {
    local path_value=$1
    shift
    env -i PATH="$path_value" taskset -c "$cpu" "$@"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A variant is a line "NAME|PATH|DIR|STARTS|command words": the harness, in
# DIR with PATH set to PATH, starts the command STARTS times in a row, and
# the time of one start is filed under NAME.  Extra harness options
# ("-n N ARG") go first among the command words, before "--".  The words
# are split at blanks, so no path in a variant may hold one.  For example
#
#   a10000|/s/b:/usr/bin:/bin|/s/objs|300|-n 10000 x.o -- /build/vorn-ar -B /s/b
#
# starts "/build/vorn-ar -B /s/b x.o x.o ..." (10 000 times "x.o") 300
# times in /s/objs with PATH=/s/b:/usr/bin:/bin, under the name a10000.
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
# difference_us GROUP A B: median over the repetitions of A's time less
# B's, in microseconds: what the front-end adds to one run.
difference_us() { paste "$scratch/t/$1.$2" "$scratch/t/$1.$3" | awk '{ print ($1 - $2) / 1000 }' | median | awk '{ printf "%.1f", $1 }'; }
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

# own_instructions: of the last count of instructions, those in the
# front-end's own functions, whose source lies in the tree as the build's
# debug information names it; the rest are the C library's.
own_prefix=$(sed -n 's/.*PROJECT_SOURCE_DIR}=\([^"]*\)".*/\1/p' "$root/cmake/reproducible.cmake" | head -n 1)/
own_instructions() {
    callgrind_annotate --threshold=100 --auto=no "$scratch/cg.out" 2>/dev/null |
        awk -v p="$own_prefix" 'index($0, p) { n = $1; gsub(",", "", n); s += n } END { print s + 0 }'
}
# own_slope BUILD: per PATH entry; n/a for a build without debug information.
own_slope() {
    local a=${R[$1.p10.own]} z=${R[$1.p1000.own]}
    if [ "$a" -gt 0 ] && [ "$z" -gt 0 ]; then slope "$a" "$z" 990 %.0f; else echo n/a; fi
}

# trace PATH-VALUE DIR CMD...: strace's count of the system calls of that
# process alone (its child is not traced), into $scratch/strace.out.
trace() {
    local path_value=$1 dir=$2
    shift 2
    (cd "$dir" && run_pinned "$path_value" strace -c -o "$scratch/strace.out" "$@" >/dev/null)
}
traced_total() { awk '$NF == "total" { print $4 }' "$scratch/strace.out"; }
# traced_calls NAME...: the calls of those names among the traced ones.
traced_calls() {
    awk -v names=" $* " '$NF != "total" && index(names, " " $NF " ") { n += $4 } END { print n + 0 }' \
        "$scratch/strace.out"
}

# resident PATH-VALUE DIR CMD...: the front-end's resident set in KiB while
# its tool runs, as the trivial tool reads it from its parent; the median of
# $reps runs, since it moves with where the libraries happen to be mapped.
resident() {
    local path_value=$1 dir=$2 r
    shift 2
    local out=$scratch/rss.out
    for ((r = 0; r < reps; r++)); do
        rm -f "$out"
        (cd "$dir" && run_pinned "$path_value" env BENCH_PARENT_RSS="$out" "$@" >/dev/null)
        cat "$out"
    done | median
}

# counts BUILD KEY PATH-VALUE DIR CMD...: instructions, system calls,
# readlink calls and resident memory of one process, under BUILD.KEY.*.
counts() {
    local b=$1 key=$2 path_value=$3 dir=$4
    shift 4
    R[$b.$key.instr]=$(instructions "$path_value" "$dir" "$@")
    trace "$path_value" "$dir" "$@"
    R[$b.$key.sys]=$(traced_total)
    R[$b.$key.readlink]=$(traced_calls readlink readlinkat)
    R[$b.$key.rss]=$(resident "$path_value" "$dir" "$@")
}

# slope FIRST LAST STEPS FORMAT: the growth per step from FIRST to LAST.
slope() { awk -v a="$1" -v z="$2" -v d="$3" -v f="$4" 'BEGIN { printf f, (z - a) / d }'; }


measure_build() {
    local b=$1 dir s=$scratch/$1
    dir=$(build_dir "$b")
    local fe=$dir/vorn-ar fn=$dir/vorn-nm inst=${R[$b.installed]} floor=$scratch/bin/floor-$b
    local design=$scratch/bin/design-$b design_inst=${R[$b.design_installed]}
    local plugin_name
    plugin_name=$(cache "$b" CONFIG_PLUGIN_NAME)
    local -a design_b=("$s/b/$plugin_name" "$s/b/ar") design_i=(-r "${R[$b.inst_plugin]}" "${R[$b.inst_tool]}")
    local bpath=$s/b:/usr/bin:/bin
    local objs=$scratch/objs

    echo "bench: $b build: trivial tool" >&2
    compare "$b.trivial" \
        "direct|$bpath|$objs|$starts|-- $s/b/ar" \
        "env|$bpath|$objs|$starts|-- /usr/bin/env ar" \
        "fe|$bpath|$objs|$starts|-- $fe -B $s/b" \
        "inst|$bpath|$objs|$starts|-- $inst" \
        "floor|$bpath|$objs|$starts|-- $floor $s/b/ar" \
        "design|$bpath|$objs|$starts|-- $design ${design_b[*]}" \
        "design_inst|$bpath|$objs|$starts|-- $design_inst ${design_i[*]}"
    local v
    for v in direct env fe inst floor design design_inst; do R[$b.$v]=$(us "$b.trivial" $v); done
    R[$b.design_floor]=$(ratio "$b.trivial" design floor)
    R[$b.design_inst_floor]=$(ratio "$b.trivial" design_inst floor)
    R[$b.fe_design]=$(ratio "$b.trivial" fe design)
    R[$b.inst_design]=$(ratio "$b.trivial" inst design_inst)
    R[$b.fe_floor]=$(ratio "$b.trivial" fe floor)
    R[$b.inst_floor]=$(ratio "$b.trivial" inst floor)
    R[$b.fe_env]=$(ratio "$b.trivial" fe env)
    R[$b.inst_env]=$(ratio "$b.trivial" inst env)
    R[$b.floor_env]=$(ratio "$b.trivial" floor env)

    counts "$b" fe "$bpath" "$objs" "$fe" -B "$s/b" rcs lib.a
    counts "$b" inst "$bpath" "$objs" "$inst" rcs lib.a
    counts "$b" floor "$bpath" "$objs" "$floor" "$s/b/ar"
    counts "$b" design "$bpath" "$objs" "$design" "${design_b[@]}" rcs lib.a
    counts "$b" design_inst "$bpath" "$objs" "$design_inst" "${design_i[@]}" rcs lib.a
    if [ "$b" = static ]; then
        R[$b.floor_fixed.instr]=$(instructions "$bpath" "$objs" "$scratch/bin/floor-static-fixed" "$s/b/ar")
        R[$b.self_relocation]=$(( R[$b.floor.instr] - R[$b.floor_fixed.instr] ))
    fi

    echo "bench: $b build: ar and nm on $objects objects" >&2
    local real=$s/real rpath=/usr/bin:/bin
    local plug=${R[$b.real_plugin]}
    local few=$(( starts / 30 > 3 ? starts / 30 : 3 ))
    (cd "$objs" && rm -f lib.a && "$host_ar" --plugin "$plug" rcs lib.a "${object_list[@]}")
    compare "$b.real" \
        "ar_direct|$rpath|$objs|$few|-- $host_ar --plugin $plug rcs lib.a ${object_list[*]}" \
        "ar_fe|$rpath|$objs|$few|-- $fe -B $real rcs lib.a ${object_list[*]}" \
        "nm_direct|$rpath|$objs|$few|-- $host_nm --plugin $plug lib.a" \
        "nm_fe|$rpath|$objs|$few|-- $fn -B $real lib.a" \
        "ar_floor|$rpath|$objs|$few|-- $floor $host_ar --plugin $plug rcs lib.a ${object_list[*]}" \
        "nm_floor|$rpath|$objs|$few|-- $floor $host_nm --plugin $plug lib.a"
    for v in ar_direct ar_fe nm_direct nm_fe ar_floor nm_floor; do R[$b.$v]=$(us "$b.real" $v); done
    R[$b.ar_floor_ratio]=$(ratio "$b.real" ar_floor ar_direct)
    R[$b.nm_floor_ratio]=$(ratio "$b.real" nm_floor nm_direct)
    R[$b.ar_ratio]=$(ratio "$b.real" ar_fe ar_direct)
    R[$b.nm_ratio]=$(ratio "$b.real" nm_fe nm_direct)
    R[$b.arnm_ratio]=$(ratio_sum "$b.real" ar_fe nm_fe ar_direct nm_direct)

    echo "bench: $b build: jobs of $JOB_SIZES objects" >&2
    local -a jspecs=()
    for n in $JOB_SIZES; do
        local list="${all_objects[*]:0:$n}" jstarts=$(( few * objects / n ))
        (( jstarts < 1 )) && jstarts=1
        (cd "$objs" && rm -f "job$n.a" && "$host_ar" --plugin "$plug" rcs "job$n.a" ${list})
        jspecs+=("ar${n}_direct|$rpath|$objs|$jstarts|-- $host_ar --plugin $plug rcs out$n.a $list"
                 "ar${n}_fe|$rpath|$objs|$jstarts|-- $fe -B $real rcs out$n.a $list"
                 "nm${n}_direct|$rpath|$objs|$jstarts|-- $host_nm --plugin $plug job$n.a"
                 "nm${n}_fe|$rpath|$objs|$jstarts|-- $fn -B $real job$n.a")
    done
    compare "$b.jobs" "${jspecs[@]}"
    for n in $JOB_SIZES; do
        for v in ar nm; do
            R[$b.${v}${n}]=$(us "$b.jobs" ${v}${n}_direct)
            R[$b.${v}${n}_ratio]=$(ratio "$b.jobs" ${v}${n}_fe ${v}${n}_direct)
            R[$b.${v}${n}_fixed]=$(difference_us "$b.jobs" ${v}${n}_fe ${v}${n}_direct)
        done
    done

    echo "bench: $b build: PATH length" >&2
    local -a pspecs=()
    local n ptree=${R[$b.ptree]}
    for n in 10 100 1000; do
        local ppath
        ppath="$(path_dirs $n)$s/ptool:/usr/bin:/bin"
        pspecs+=("p$n|$ppath|$objs|$starts|-- $ptree rcs lib.a")
        R[$b.p$n.instr]=$(instructions "$ppath" "$objs" "$ptree" rcs lib.a)
        R[$b.p$n.own]=$(own_instructions)
        trace "$ppath" "$objs" "$ptree" rcs lib.a
        R[$b.p$n.sys]=$(traced_total)
    done
    compare "$b.path" "${pspecs[@]}"
    for n in 10 100 1000; do R[$b.p$n]=$(us "$b.path" p$n); done
    R[$b.p_instr_slope]=$(slope "${R[$b.p10.instr]}" "${R[$b.p1000.instr]}" 990 %.0f)
    R[$b.p_own_slope]=$(own_slope "$b")
    R[$b.p_sys_slope]=$(slope "${R[$b.p10.sys]}" "${R[$b.p1000.sys]}" 990 %.2f)
    R[$b.p_us_slope]=$(slope "${R[$b.p10]}" "${R[$b.p1000]}" 990 %.3f)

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
    R[$b.a_instr_slope]=$(slope "${R[$b.a10.instr]}" "${R[$b.a10000.instr]}" 9990 %.1f)
    # Microseconds over 99 990 arguments, in nanoseconds per argument.
    R[$b.a_ns_slope]=$(slope "${R[$b.a10]}" "${R[$b.a100000]}" 99.99 %.1f)
}

for b in "${builds[@]}"; do measure_build "$b"; done

# -------------------------------------------------------------- the table ---

# target_of BUILD RULE: the target a cell is held to.  RULE is a variable
# name with "@" standing for the build (TARGET_@_SYSCALLS), or "=KEY" for a
# target computed in the run.
target_of() {
    local b=$1 rule=$2
    case $rule in
        '') ;;
        =*) echo "${R[$b.${rule#=}]:-}" ;;
        *) local name=${rule//@/${b^^}}; echo "${!name:-}" ;;
    esac
}

# row LABEL KEY [TARGET-RULE]: one line, a column per build; a figure with a
# target is followed by ok or MISS and the target.
row() {
    local label=$1 key=$2 rule=${3:-} b cell limit
    printf '%-48s' "$label"
    for b in "${builds[@]}"; do
        cell=${R[$b.$key]:-n/a}
        limit=$(target_of "$b" "$rule")
        if [ -n "$limit" ] && [[ $cell =~ ^-?[0-9.]+$ ]]; then
            cell="$cell $(awk -v v="$cell" -v l="$limit" 'BEGIN { print (v + 0 <= l + 0) ? "ok  " : "MISS" }') <= $limit"
        fi
        printf ' %-26s' "$cell"
    done
    printf '\n'
}
heading() { printf '\n%s\n' "$1"; }

printf 'vorn benchmark: CPU %s, medians of %s repetitions, %s starts per timing\n' "$cpu" "$reps" "$starts"
printf '%-48s' ''
for b in "${builds[@]}"; do printf ' %-26s' "$b"; done
printf '\n'

heading "Trivial static tool, wall time of one start (us)"
row "  the tool directly" direct
row "  env ar (the tool first on PATH)" env
row "  floor (vfork, exec, wait; as the programs)" floor
row "  vorn-ar -B <folder>" fe
row "  vorn-ar installed (no -B)" inst
row "  vorn-ar -B / floor (median ratio)" fe_floor TARGET_@_FLOOR_RATIO
row "  vorn-ar installed / floor (median ratio)" inst_floor TARGET_@_INST_FLOOR_RATIO
row "  vorn-ar -B / env (median ratio)" fe_env
row "  vorn-ar installed / env (median ratio)" inst_env
row "  floor / env (median ratio)" floor_env
row "  design floor (the calls every -B run makes)" design
row "  design floor installed (and the program's record)" design_inst
row "  design floor / floor (median ratio)" design_floor TARGET_@_FLOOR_RATIO
row "  design floor installed / floor (median ratio)" design_inst_floor TARGET_@_INST_FLOOR_RATIO
row "  vorn-ar -B / design floor (median ratio)" fe_design
row "  vorn-ar installed / design floor installed" inst_design

heading "The front-end process alone: vorn-ar -B <folder>"
row "  instructions (callgrind)" fe.instr TARGET_@_INSTRUCTIONS
row "  system calls (strace -c)" fe.sys TARGET_@_SYSCALLS
row "  readlink calls" fe.readlink TARGET_@_READLINKS_B
row "  resident memory while the tool runs (KiB)" fe.rss TARGET_@_RSS_KIB

heading "The front-end process alone: vorn-ar installed (no -B)"
row "  instructions (callgrind)" inst.instr TARGET_@_INST_INSTRUCTIONS
row "  system calls (strace -c)" inst.sys TARGET_@_INST_SYSCALLS
row "  readlink calls" inst.readlink TARGET_@_READLINKS_INST
row "  resident memory while the tool runs (KiB)" inst.rss

heading "The floor process alone"
row "  instructions (callgrind)" floor.instr
row "  system calls (strace -c)" floor.sys
row "  resident memory while the tool runs (KiB)" floor.rss
row "  instructions, linked at fixed addresses" floor_fixed.instr
row "  instructions of relocating itself (static-pie)" self_relocation

heading "The design floor process alone: -B paths; installed paths"
row "  instructions (callgrind), -B paths" design.instr
row "  system calls (strace -c), -B paths" design.sys TARGET_@_SYSCALLS
row "  instructions (callgrind), installed" design_inst.instr
row "  system calls (strace -c), installed" design_inst.sys TARGET_@_INST_SYSCALLS
row "  resident memory while the tool runs (KiB)" design.rss

heading "Real tools, $objects objects, wall time (us)"
row "  ar --plugin P rcs lib.a <objects>" ar_direct
row "  vorn-ar -B <folder> rcs lib.a <objects>" ar_fe
row "  nm --plugin P lib.a" nm_direct
row "  vorn-nm -B <folder> lib.a" nm_fe
row "  floor running ar --plugin P ..." ar_floor
row "  floor running nm --plugin P ..." nm_floor
row "  vorn-ar / ar (median ratio)" ar_ratio TARGET_AR_RATIO_@
row "  vorn-nm / nm (median ratio)" nm_ratio TARGET_AR_RATIO_@
row "  both / both (median ratio)" arnm_ratio TARGET_AR_RATIO_@
row "  floor running ar / ar (median ratio)" ar_floor_ratio
row "  floor running nm / nm (median ratio)" nm_floor_ratio

heading "Jobs of N objects: the direct call's wall time (us), the front-end's ratio to it and what it adds (us)"
for n in $JOB_SIZES; do
    row "  ar rcs, N = $n: direct" ar$n
    row "  ar rcs, N = $n: vorn-ar -B / ar (median ratio)" ar${n}_ratio
    row "  ar rcs, N = $n: vorn-ar -B - ar (us per run)" ar${n}_fixed
done
for n in $JOB_SIZES; do
    row "  nm, N = $n: direct" nm$n
    row "  nm, N = $n: vorn-nm -B / nm (median ratio)" nm${n}_ratio
    row "  nm, N = $n: vorn-nm -B - nm (us per run)" nm${n}_fixed
done

heading "PATH length: N empty folders before the tool's (installed, no -B)"
for n in 10 100 1000; do row "  N = $n: wall time (us)" p$n; done
for n in 10 100 1000; do row "  N = $n: instructions" p$n.instr; done
for n in 10 100 1000; do row "  N = $n: system calls" p$n.sys; done
row "  instructions per PATH entry" p_instr_slope TARGET_@_INSTRUCTIONS_PER_PATH_ENTRY
row "    of them in the front-end's own code" p_own_slope TARGET_@_INSTRUCTIONS_PER_PATH_ENTRY
row "  system calls per PATH entry" p_sys_slope TARGET_@_SYSCALLS_PER_PATH_ENTRY
row "  wall time per PATH entry (us)" p_us_slope

heading "Argument count: vorn-ar -B <folder> followed by N arguments"
for n in 10 10000 100000; do row "  N = $n: wall time (us)" a$n; done
for n in 10 10000 100000; do row "  N = $n: instructions" a$n.instr; done
row "  instructions per argument (10 to 10 000)" a_instr_slope TARGET_@_INSTRUCTIONS_PER_ARGUMENT
row "  wall time per argument (ns)" a_ns_slope
