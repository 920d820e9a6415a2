#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the README's recipes as they are written there: each shell block
# that follows a line <!-- recipe: NAME --> is taken out of README.md and
# run, so that the README and what works cannot drift apart; a recipe the
# test does not know, or one it knows that the README lacks, fails it.
#
# The recipes run in a private mount namespace that looks like a machine
# where nothing of vorn is installed yet and binutils loads no plug-in on
# its own: /usr/local is empty, but for links to the programs the machine
# has there (the first screen's build installs into it with
# "sudo cmake --install", sudo standing for the root the namespace gives),
# and binutils' own auto-load
# folders (/usr/lib/bfd-plugins, /usr/lib/<multiarch>/bfd-plugins) are
# empty.  So every archive, index and symbol list of an object made with
# clang -flto is right only when a front-end gave the tool LLVM's plug-in:
#
#   host-build, host-check, host-link-time  the first screen: vorn built for
#       this machine's target with LLVMgold.so linked in, its trace naming
#       the plug-in, and a program linked by gold from an archive of
#       link-time objects;
#   make, cmake, cmake-ipo, meson, autotools  the client project built with
#       clang -flto, the front-ends given as each build system takes them;
#       every build's trace (VORN_TRACE=1 in its environment) shows the runs;
#       with IPO, CMAKE_AR alone is not used, as the README says;
#   path-one-build, path-on, path-off  the folder of links first in PATH and
#       nothing else changed: make and configure with libtool run the
#       front-ends by the tools' names, and the folder leaves PATH again;
#       CMake with only PATH changed does too, for a compiler in a folder of
#       its own, as the README says.
#
# Usage: readme_recipes_test.sh source-dir
#        readme_recipes_test.sh inside work source-dir   (run by the test itself)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
recipes=(host-build host-check host-link-time make cmake cmake-ipo meson autotools path-one-build path-on path-off)

if [ "${1:-}" = inside ]; then
  work=$2 source_dir=$3
  # /usr/local empty but for links to the programs it had (none of vorn's),
  # which a tool the test runs may be; an overlay would not let a user
  # namespace's root make folders in the machine's own.
  mkdir "$work/usr-local"
  mount --bind /usr/local "$work/usr-local"
  mount -t tmpfs vorn-recipes /usr/local
  for dir in bin sbin; do
    mkdir /usr/local/$dir
    for entry in "$work/usr-local/$dir"/*; do
      case ${entry##*/} in *vorn*) continue ;; esac
      [ ! -e "$entry" ] || ln -s "$entry" /usr/local/$dir/
    done
  done
  for dir in /usr/lib/bfd-plugins /usr/lib/*/bfd-plugins; do
    [ ! -d "$dir" ] || mount -t tmpfs vorn-no-plugins "$dir"
  done
  export PATH=/usr/local/bin:$PATH
  sudo() { "$@"; }
  export -f sudo
  unset CC CFLAGS CXX CXXFLAGS CPPFLAGS LDFLAGS AR NM RANLIB VORN_TRACE CMAKE_GENERATOR VORN_EXEC_PREFIX

  # run_recipe name folder [env...]: the recipe run in the folder, its
  # output in $work/<name>.log.
  run_recipe() {
    local name=$1 dir=$2
    shift 2
    (cd "$dir" && env "$@" bash -e -o pipefail "$work/recipes/$name.sh") >"$work/$name.log" 2>&1 \
      || { cat "$work/$name.log"; fail "the README's recipe $name failed"; }
  }
  # project folder [build-file]: a copy of the client project, with one of
  # its build files as the Makefile.
  project() {
    cp -R "$here/project" "$1"
    [ -z "${2:-}" ] || cp "$1/$2" "$1/Makefile"
  }
  # expect_traced log name...: the build's trace shows runs of each named
  # front-end (by the name it was started by) with the plug-in.
  expect_traced() {
    local log=$1 name
    shift
    for name in "$@"; do
      grep -Eq "^(.*/)?$name: running '[^']*' '--plugin' '$staged_plugin' " "$log" \
        || { cat "$log"; fail "$(basename "$log"): no run of $name with the plug-in $staged_plugin"; }
    done
  }

  # The first screen, in a copy of the source tree made of links.
  mkdir "$work/src"
  for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
    case ${entry##*/} in build | build-* | .git) continue ;; esac
    [ ! -e "$entry" ] || ln -s "$entry" "$work/src/"
  done
  run_recipe host-build "$work/src"
  cache() { sed -n "s/^$1:[A-Z]*=//p" "$work/src/build-host/CMakeCache.txt"; }
  host=$(cc -dumpmachine)
  [ "$(cache CONFIG_TARGET)" = "$host" ] || fail "host-build configured $(cache CONFIG_TARGET), not $host"
  staged_plugin=$(cache CONFIG_LIBEXECDIR)$host/$(cache CONFIG_VERSION)/$(cache CONFIG_PLUGIN_NAME)
  [ "$(readlink -f "$staged_plugin")" = "$gold_plugin" ] || fail "$staged_plugin does not lead to $gold_plugin"
  links=$(cache CONFIG_LIBDIR)bin
  run_recipe host-check "$work"
  grep -qxF "vorn-nm: running '$(command -v "$host-nm")' '--plugin' '$staged_plugin' '--version'" "$work/host-check.log" \
    || { cat "$work/host-check.log"; fail "host-check: the trace does not end with the run of $host-nm and its plug-in"; }
  mkdir "$work/link-time"
  run_recipe host-link-time "$work/link-time"
  grep -Eq '^[0-9a-f]+ T answer$' "$work/host-link-time.log" \
    || { cat "$work/host-link-time.log"; fail "host-link-time: vorn-nm did not list answer"; }

  project "$work/make" plain.mk
  run_recipe make "$work/make" VORN_TRACE=1
  expect_client_built "$work/make/calc_demo" "$work/make/calc.syms" "$work/make/libcalc.a"
  expect_traced "$work/make.log" vorn-ar vorn-ranlib vorn-nm

  project "$work/cmake"
  run_recipe cmake "$work/cmake" VORN_TRACE=1
  expect_client_built "$work/cmake/build/calc_demo" "$work/cmake/build/calc.syms" "$work/cmake/build/libcalc.a"
  expect_traced "$work/cmake.log" vorn-ar vorn-ranlib vorn-nm

  project "$work/cmake-ipo"
  run_recipe cmake-ipo "$work/cmake-ipo" VORN_TRACE=1
  [ "$("$work/cmake-ipo/build/calc_demo")" = "calc: 2+3=5 2*3=6" ] || fail "cmake-ipo: calc_demo does not run"
  expect_traced "$work/cmake-ipo.log" vorn-ar vorn-ranlib
  # With CMAKE_AR alone, the archive is not made by the front-end.
  project "$work/cmake-ipo-ar"
  (cd "$work/cmake-ipo-ar" && cmake -S . -B build -DCMAKE_C_COMPILER=clang -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
     -DCMAKE_AR=/usr/local/bin/vorn-ar -DCMAKE_RANLIB=/usr/local/bin/vorn-ranlib && \
   VORN_TRACE=1 cmake --build build) >"$work/cmake-ipo-ar.log" 2>&1 \
    || { cat "$work/cmake-ipo-ar.log"; fail "the IPO build with CMAKE_AR alone failed"; }
  if grep -q '^vorn-ar: running' "$work/cmake-ipo-ar.log"; then
    fail "with IPO, CMake archived with CMAKE_AR, which the README says it ignores"
  fi

  project "$work/meson"
  run_recipe meson "$work/meson" VORN_TRACE=1
  for program in calc_demo calc_shared_demo; do
    [ "$("$work/meson/build/$program")" = "calc: 2+3=5 2*3=6" ] || fail "meson: $program does not run"
  done
  expect_traced "$work/meson.log" vorn-ar
  grep -qx 'calc_add T' "$work/meson/build/libcalcshared.so.p/libcalcshared.so.symbols" \
    || fail "meson: the shared library's symbol list, made with vorn-nm, lacks calc_add"

  project "$work/autotools"
  (cd "$work/autotools" && autoreconf -fi) >"$work/autoreconf.log" 2>&1 \
    || { cat "$work/autoreconf.log"; fail "autoreconf failed"; }
  cp -R "$work/autotools" "$work/path-autotools"
  run_recipe autotools "$work/autotools" VORN_TRACE=1
  grep -qF 'checking command to parse vorn-nm output from clang object... ok' "$work/autotools.log" \
    || { cat "$work/autotools.log"; fail "autotools: libtool cannot read vorn-nm's symbol lists"; }
  expect_client_built "$work/autotools/calc_demo" "$work/autotools/calc.syms" "$work/autotools/.libs/libcalc.a"
  expect_traced "$work/autotools.log" vorn-ar vorn-ranlib vorn-nm

  # The folder of links: the front-ends run by the tools' own names.
  project "$work/path-make" plain.mk
  run_recipe path-one-build "$work/path-make" VORN_TRACE=1
  expect_client_built "$work/path-make/calc_demo" "$work/path-make/calc.syms" "$work/path-make/libcalc.a"
  expect_traced "$work/path-one-build.log" ar ranlib nm
  # On, then off, in one shell.
  { cat "$work/recipes/path-on.sh"; echo "command -v ar >'$work/path-on.ar'"
    cat "$work/recipes/path-off.sh"; echo "command -v ar >'$work/path-off.ar'"; } >"$work/recipes/path-on-off.sh"
  # No trace here: configure's probes read what the tools print.  The
  # archive and symbol list of link-time objects are right only through the
  # front-ends, binutils loading no plug-in by itself here.
  run_recipe path-on-off "$work/path-autotools"
  [ "$(cat "$work/path-on.ar")" = "$links/ar" ] || fail "path-on: ar is $(cat "$work/path-on.ar"), not $links/ar"
  [ "$(cat "$work/path-off.ar")" != "$links/ar" ] || fail "path-off: ar is still $links/ar"
  grep -qF "checking for BSD- or MS-compatible name lister (nm)... $links/nm -B" "$work/path-on-off.log" \
    || { cat "$work/path-on-off.log"; fail "path-on: configure did not take nm from the folder of links"; }
  grep -qx 'checking for ar... ar' "$work/path-on-off.log" \
    || { cat "$work/path-on-off.log"; fail "path-on: configure did not take ar along PATH"; }
  expect_client_built "$work/path-autotools/calc_demo" "$work/path-autotools/calc.syms" \
    "$work/path-autotools/.libs/libcalc.a"
  # CMake, only PATH changed, with a compiler in a folder of its own.
  mkdir "$work/compiler"
  ln -s "$(command -v cc)" "$work/compiler/cc"
  project "$work/path-cmake"
  (cd "$work/path-cmake" && export PATH=$links:$PATH && cmake -S . -B build -DCMAKE_C_COMPILER="$work/compiler/cc" && \
   VORN_TRACE=1 cmake --build build) >"$work/path-cmake.log" 2>&1 \
    || { cat "$work/path-cmake.log"; fail "the CMake build with the folder of links in PATH failed"; }
  grep -qx "CMAKE_AR:FILEPATH=$links/ar" "$work/path-cmake/build/CMakeCache.txt" \
    || fail "CMake with the folder of links first in PATH took $(grep '^CMAKE_AR:' "$work/path-cmake/build/CMakeCache.txt")"
  [ "$("$work/path-cmake/build/calc_demo")" = "calc: 2+3=5 2*3=6" ] || fail "path-cmake: calc_demo does not run"
  expect_traced "$work/path-cmake.log" ar ranlib nm
  exit 0
fi

source_dir=$1
require ld.gold cc cmake make ninja meson autoreconf aclocal automake libtoolize
require_gold_plugin
export gold_plugin
make_work_dir

# The recipes, each into a file of its own.
mkdir "$work/recipes"
awk -v dir="$work/recipes" '
  /^<!-- recipe: [a-z0-9-]+ -->$/ { name = $3; want_fence = 1; next }
  want_fence { if ($0 != "```sh") { print "recipe " name ": no ```sh block after its marker" > "/dev/stderr"; exit 1 }
               want_fence = 0; file = dir "/" name ".sh"; printf "" > file; next }
  file != "" && $0 == "```" { close(file); file = ""; next }
  file != "" { print > file }
' "$source_dir/README.md" || fail "the README's recipes cannot be read"
found=$(cd "$work/recipes" && ls | sed 's/\.sh$//' | LC_ALL=C sort)
known=$(printf '%s\n' "${recipes[@]}" | LC_ALL=C sort)
[ "$found" = "$known" ] \
  || fail "the README's recipes [$(echo $found)] are not the ones this test runs [$(echo $known)]"

unshare_args=(-m)
[ "$(id -u)" = 0 ] || unshare_args=(-r -m)
if ! unshare "${unshare_args[@]}" sh -c 'mount -t tmpfs vorn-probe /usr/local' 2>/dev/null; then
  skip "private mount namespaces are not permitted here"
fi
unshare "${unshare_args[@]}" bash "$0" inside "$work" "$source_dir" || fail "a recipe of the README failed"
