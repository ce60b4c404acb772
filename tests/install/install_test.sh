#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and uses it as a client would: builds and runs
# the smoke program through pkg-config, compiles every public header on its own as C99 and
# as C++, checks the installed library's SONAME, RUNPATH and exported names with their
# version, builds the examples through find_package and the library itself as a subproject
# (FetchContent, add_subdirectory) without GTest, and, as root, runs the examples and a host
# program that defines functions of the library's private dependencies on the namespace LAN.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }
jobs=4

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install failed"; }

pc=$(find "$prefix" -name lanpeek.pc -print -quit)
[ -n "$pc" ] || fail "no lanpeek.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir lanpeek)
lib=$libdir/liblanpeek.so.1
[ -e "$lib" ] || fail "pkg-config's libdir $libdir holds no liblanpeek.so.1"
case "$(readlink -f "$lib")" in "$(readlink -f "$prefix")"/*) ;; *) fail "libdir $libdir lies outside the prefix" ;; esac

read -r -a cflags <<<"$(pkg-config --cflags lanpeek)"
read -r -a libs <<<"$(pkg-config --libs lanpeek)"
cc -std=c99 -Wall -Wextra -Werror "${cflags[@]}" "$src/tests/install/smoke.c" -o "$tmp/smoke" \
  "${libs[@]}" -Wl,-rpath,"$libdir" || fail "the smoke program does not build against the installed tree"
"$tmp/smoke" || fail "the smoke program failed"
tool=$(find "$prefix" -name lanpeek -type f -perm -u+x -print -quit)
version=$("${tool:-false}" --version 2>/dev/null) || true
[ "$version" = "lanpeek $(pkg-config --modversion lanpeek)" ] || fail "the installed lanpeek --version says '$version'"
[ -n "$(find "$prefix" -path '*/man1/lanpeek.1' -print -quit)" ] || fail "lanpeek(1) is not installed"

for header in "$src"/include/*.h; do
  name=$(basename "$header")
  [ -e "$(pkg-config --variable=includedir lanpeek)/$name" ] || fail "$name is not installed"
  echo "#include <$name>" >"$tmp/one.c"
  cc -std=c99 -Wall -Wextra -Werror -fsyntax-only "${cflags[@]}" "$tmp/one.c" || fail "$name does not compile alone as C99"
  c++ -x c++ -Wall -Wextra -Werror -fsyntax-only "${cflags[@]}" "$tmp/one.c" || fail "$name does not compile alone as C++"
done

readelf -d "$lib" | grep -q 'Library soname: \[liblanpeek.so.1\]' || fail "SONAME is not liblanpeek.so.1"
# Our DNS-SD client and libnet are inside the library: nothing private is left to reach.
runpath=$(readelf -d "$lib" | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]/\2/p')
[ -z "$runpath" ] || fail "installed library has a RUNPATH/RPATH: $runpath"
[ ! -e "$libdir/lanpeek" ] || fail "private libraries installed in $libdir/lanpeek"

# The public names are the functions that the public headers declare: those marked
# LANPEEK_API_1_1 in LANPEEK_1.1, LANPEEK_API_1_2 in LANPEEK_1.2, every other one in LANPEEK_1.0.
public_of() {
  grep -ohE "^[[:space:]]*$1[[:space:]][^(]*\(" "$src"/include/*.h |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z0-9_]+)[[:space:]]*\($/\1/' | sort -u
}
# Defined dynamic symbols, without the version nodes' own ABS entries.
readelf --dyn-syms -W "$lib" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $7 != "ABS" {print $8}' | sort -u >"$tmp/versioned"
[ -s "$tmp/versioned" ] || fail "the library exports nothing"
unversioned=$(grep -vE '@@LANPEEK_1\.[012]$' "$tmp/versioned" || true)
[ -z "$unversioned" ] || fail "exported without a LANPEEK_1.x version: $(echo $unversioned)"
for node in 1.0 1.1 1.2; do
  public_of "LANPEEK_API$([ $node != 1.0 ] && echo "_${node//./_}")" >"$tmp/public"
  sed -n "s/@@LANPEEK_${node//./\\.}\$//p" "$tmp/versioned" | sort -u >"$tmp/exported"
  extra=$(comm -13 "$tmp/public" "$tmp/exported")
  [ -z "$extra" ] || fail "exported in LANPEEK_$node beyond its public API: $(echo $extra)"
  missing=$(comm -23 "$tmp/public" "$tmp/exported")
  [ -z "$missing" ] || fail "declared but not exported in LANPEEK_$node: $(echo $missing)"
  echo "install test: $(wc -l <"$tmp/exported") public names exported in LANPEEK_$node"
done

# The Python binding loads the installed library, whatever the prefix.
pyinit=$(find "$prefix" -path '*/lanpeek/__init__.py' -print -quit)
[ -n "$pyinit" ] || fail "the Python binding is not installed"
loaded=$(cd "$tmp" && PYTHONPATH=$(dirname "$(dirname "$pyinit")") /usr/bin/python3 -c 'import lanpeek; print(lanpeek._lib._name)') ||
  fail "the installed Python binding does not load"
[ "$(readlink -f "$loaded")" = "$(readlink -f "$lib")" ] || fail "the Python binding loads $loaded, not $lib"
(cd "$tmp" && PYTHONPATH=$(dirname "$(dirname "$pyinit")") /usr/bin/python3 -m lanpeek discover --help >/dev/null) ||
  fail "python3 -m lanpeek does not run from the installed tree"

# find_package: the examples as an outside project builds them.
bin=$tmp/bin
cmake -S "$src/tests/install/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLES_DIR="$src/examples" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$bin" \
  -DCMAKE_BUILD_RPATH="$libdir" >"$tmp/consumer.log" 2>&1 &&
  cmake --build "$tmp/consumer" -j $jobs >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "find_package(lanpeek) consumer does not build"; }
cc -std=c99 -Wall -Wextra -Werror "${cflags[@]}" "$src/tests/install/interpose.c" -o "$bin/interpose" \
  "${libs[@]}" -Wl,-rpath,"$libdir" -Wl,--export-dynamic || fail "the interposing program does not build"

# As a subproject, with GTest hidden: configuring must not need it.
for via in fetchcontent add_subdirectory; do
  cmake -S "$src/tests/install/subproject" -B "$tmp/sub-$via" -G Ninja -DLANPEEK_VIA=$via \
    -DLANPEEK_SOURCE_DIR="$src" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/sub.log" 2>&1 ||
    { cat "$tmp/sub.log"; fail "liblanpeek does not configure as a subproject ($via)"; }
done
cmake -S "$src" -B "$tmp/no-tests" -G Ninja -DLANPEEK_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >"$tmp/sub.log" 2>&1 || { cat "$tmp/sub.log"; fail "liblanpeek does not configure with tests off and no GTest"; }
cmake --build "$tmp/sub-fetchcontent" -j $jobs --target smoke >"$tmp/sub.log" 2>&1 || { cat "$tmp/sub.log"; fail "the subproject build fails"; }
"$tmp/sub-fetchcontent/smoke" || fail "the smoke program built in a subproject failed"

if [ "$(id -u)" -eq 0 ]; then
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$src/tests/install/consumers_lan.py" "$bin" "$src" ||
    fail "the installed consumers failed on the namespace LAN"
else
  echo "install test: not root, the consumers' LAN run is skipped"
fi
