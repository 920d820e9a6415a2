#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs scripts/demo.sh, into a build folder of its own, as the README's
# first screen has a newcomer run it (without --install, which the test
# must not do):
#
#   - with clang, LLVM's gold plug-in and gold: plain nm cannot read the
#     objects made with clang -flto and gold cannot link from plain ar's
#     archive, while vorn-nm lists their symbols and gold links a program
#     that runs from the archive vorn-ar made, the tool given the plug-in;
#   - run again under strace: every process that ran the demo's plain
#     copies of ar and nm opened no shared object but the libraries the
#     program links and, where it was given --plugin, that plug-in and its
#     libraries: none of binutils' auto-loaded plug-ins;
#   - with LLVM's plug-in hidden (a private mount namespace lays an empty
#     file over it): the demo names the missing package and falls back to
#     cc -c objects and the tests' plug-in, whose every load it lists.
#
# Usage: demo_test.sh source-dir
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
source_dir=$1
require ld.gold strace python3
require_gold_plugin
make_work_dir
build=$work/build
demo() { bash "$source_dir/scripts/demo.sh" "$build"; }

demo >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; fail "the demo failed"; }
plugin_name=$(sed -n 's/^CONFIG_PLUGIN_NAME:[A-Z]*=//p' "$build/CMakeCache.txt")
# expect_lines file text...: each text is a whole line of the file, in
# this order (other lines may come between).
expect_lines() {
  local file=$1 text line=0 at
  shift
  for text in "$@"; do
    at=$(tail -n +$((line + 1)) "$file" | grep -nxF -m 1 -- "$text" | cut -d: -f1) \
      || { cat "$file"; fail "the demo's output lacks, after line $line: $text"; }
    line=$((line + at))
  done
}
expect_lines "$work/demo.out" \
  "Installation laid out in $build/demo/installed, its plug-in $plugin_name -> $gold_plugin" \
  '$ plain/nm add.o' 'plain/nm: add.o: file format not recognized' '(exit status 1)' \
  '$ plain/ar rcs libplain.a add.o mul.o' \
  '$ clang -flto -fuse-ld=gold -o demo-plain main.o libplain.a' '(exit status 1)' \
  '$ vorn-ar rcs libdemo.a add.o mul.o' \
  '$ vorn-nm libdemo.a' 'add.o:' '00000000 T demo_add' 'mul.o:' '00000000 T demo_mul' \
  '$ ./demo' 'demo_mul(demo_add(2, 3)) = 15'
grep -q "^  <installed>/.*/ar --plugin <installed>/.*/$plugin_name -rcs libdemo.a add.o mul.o\$" "$work/demo.out" \
  || { cat "$work/demo.out"; fail "the demo does not list vorn-ar's run of ar with the plug-in"; }

# The same run under strace, each process's calls in a file of its own.
mkdir "$work/trace"
strace -f -ff -qq -s 4096 -e trace=execve,openat -o "$work/trace/t" \
  bash "$source_dir/scripts/demo.sh" "$build" >"$work/demo-traced.out" 2>&1 \
  || { cat "$work/demo-traced.out"; fail "the demo failed under strace"; }
python3 - "$work/trace" "$build/demo/work/plain" <<'EOF' || fail "a plain copy of binutils loaded a plug-in"
import os, re, subprocess, sys

trace_dir, plain = sys.argv[1], os.path.realpath(sys.argv[2])
execve = re.compile(r'^execve\("([^"]*)", \[(.*)\]')
opened = re.compile(r'^openat\([^,]*, "([^"]*)", [^)]*\) = \d+$')
shared_object = re.compile(r'\.so(\.[0-9.]+)?$')

def libraries(program):
    out = subprocess.run(['ldd', program], capture_output=True, text=True).stdout
    return {os.path.realpath(m) for m in re.findall(r'(/\S+) \(0x', out)}

runs, bad = [], []
for name in sorted(os.listdir(trace_dir)):
    lines = open(os.path.join(trace_dir, name)).read().splitlines()
    # The calls after the process's last exec, if that ran a plain copy.
    start, program, argv = None, None, []
    for number, line in enumerate(lines):
        m = execve.match(line)
        if m and line.endswith('= 0'):
            start, program, argv = number, m.group(1), re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))
    if start is None:
        continue
    # The demo runs the copies from its work folder, beside plain/.
    path = os.path.join(os.path.dirname(plain), program)
    if os.path.dirname(os.path.realpath(path)) != plain:
        continue
    allowed = libraries(path)
    if '--plugin' in argv:
        plugin = os.path.realpath(argv[argv.index('--plugin') + 1])
        allowed |= {plugin} | libraries(plugin)
    loaded = {os.path.realpath(m.group(1)) for m in map(opened.match, lines[start + 1:]) if m}
    for path in sorted(loaded):
        if 'bfd-plugins' in path or shared_object.search(path) and path not in allowed:
            bad.append('%s %s opened %s' % (program, ' '.join(argv[1:]), path))
    runs.append((os.path.basename(program), '--plugin' in argv))
for line in bad:
    print(line)
# The check saw the copies run, with the plug-in and without.
for tool in 'ar', 'nm':
    for with_plugin in False, True:
        if (tool, with_plugin) not in runs:
            print('the trace shows no run of the plain %s %s --plugin' % (tool, 'with' if with_plugin else 'without'))
            bad.append(tool)
sys.exit(1 if bad else 0)
EOF

# Without LLVM's plug-in the demo says what is missing and falls back.
unshare_args=(-m)
[ "$(id -u)" = 0 ] || unshare_args=(-r -m)
if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
  skip "private mount namespaces are not permitted here, so the plug-in cannot be hidden"
fi
hidden=$(clang -print-file-name=LLVMgold.so)
unshare "${unshare_args[@]}" bash -c 'mount --bind /dev/null "$1" && bash "$2" "$3"' _ "$hidden" \
  "$source_dir/scripts/demo.sh" "$build" >"$work/fallback.out" 2>&1 \
  || { cat "$work/fallback.out"; fail "the demo without LLVM's plug-in failed"; }
# The package that owns the plug-in, or Debian's name for it.
package=$(dpkg -S "$gold_plugin" 2>/dev/null | sed -n 's/^\([^:,]*\)[:,].*/\1/p' | head -n 1) || package=
[ -n "$package" ] || package=llvm-$(clang -dumpversion | cut -d. -f1)-linker-tools
expect_lines "$work/fallback.out" \
  "Not installed: $package (bash $source_dir/scripts/demo.sh --install installs them with apt-get)." \
  "Without $package, the demo runs on plain cc -c objects, with the tests' plug-in." \
  '$ vorn-ar rcs libdemo.a add.o mul.o' '$ vorn-nm libdemo.a'
grep -q "^    (loaded the plug-in 2 times, once for each member it read)\$" "$work/fallback.out" \
  || { cat "$work/fallback.out"; fail "the fallback does not list the tool runs that loaded the tests' plug-in"; }
