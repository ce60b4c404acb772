#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a client would: builds and runs
# the smoke program through pkg-config, compiles every public header on its own as C99 and
# as C++, and checks the installed library's SONAME, RUNPATH and exported names.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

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

for header in "$src"/include/*.h; do
  name=$(basename "$header")
  [ -e "$(pkg-config --variable=includedir lanpeek)/$name" ] || fail "$name is not installed"
  echo "#include <$name>" >"$tmp/one.c"
  cc -std=c99 -Wall -Wextra -Werror -fsyntax-only "${cflags[@]}" "$tmp/one.c" || fail "$name does not compile alone as C99"
  c++ -x c++ -Wall -Wextra -Werror -fsyntax-only "${cflags[@]}" "$tmp/one.c" || fail "$name does not compile alone as C++"
done

readelf -d "$lib" | grep -q 'Library soname: \[liblanpeek.so.1\]' || fail "SONAME is not liblanpeek.so.1"
runpath=$(readelf -d "$lib" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/lanpeek' ] || fail "installed RUNPATH is '$runpath', not \$ORIGIN/lanpeek"

# The public names are the functions that the public headers declare.
grep -ohE '^[[:space:]]*LANPEEK_API[^(]*\(' "$src"/include/*.h | sed -E 's/.*[^A-Za-z0-9_]([A-Za-z0-9_]+)[[:space:]]*\($/\1/' | sort -u >"$tmp/public"
nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u >"$tmp/exported"
[ -s "$tmp/exported" ] || fail "the library exports nothing"
extra=$(comm -13 "$tmp/public" "$tmp/exported")
[ -z "$extra" ] || fail "exported beyond the public API: $(echo $extra)"

# The Python binding loads the installed library, whatever the prefix.
pyinit=$(find "$prefix" -path '*/lanpeek/__init__.py' -print -quit)
[ -n "$pyinit" ] || fail "the Python binding is not installed"
loaded=$(cd "$tmp" && PYTHONPATH=$(dirname "$(dirname "$pyinit")") /usr/bin/python3 -c 'import lanpeek; print(lanpeek._lib._name)') ||
  fail "the installed Python binding does not load"
[ "$(readlink -f "$loaded")" = "$(readlink -f "$lib")" ] || fail "the Python binding loads $loaded, not $lib"
(cd "$tmp" && PYTHONPATH=$(dirname "$(dirname "$pyinit")") /usr/bin/python3 -m lanpeek discover --help >/dev/null) ||
  fail "python3 -m lanpeek does not run from the installed tree"
echo "install test: $(wc -l <"$tmp/exported") public names exported, all declared in include/"
