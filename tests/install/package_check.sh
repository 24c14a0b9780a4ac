#!/usr/bin/env bash
# Builds the Debian packages, installs them with dpkg into a throw-away root, and uses them as a
# user would: qvmail --version and qvmail demo from the installed files, lintian without errors,
# only the qv namespace exported from libqv.so.0, no RUNPATH, and the README's example built
# against libqv-dev with pkg-config and with CMake, linking the shared and the static library.
# Usage: package_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
SRC=$1
WORK=$2
rm -rf "$WORK"
mkdir -p "$WORK"
fail() { echo "package check: $*" >&2; exit 1; }
# (Matches below read their whole input: a grep -q that stops early would end the writer with
# SIGPIPE, and pipefail would count that as a failed match.)

"$SRC/scripts/package.sh" "$WORK/build" >/dev/null
debs=("$SRC"/dist/*.deb)
[ ${#debs[@]} -eq 4 ] || fail "expected 4 packages, got ${#debs[@]}"
for d in "${debs[@]}"; do
  if lintian --no-tag-display-limit "$d" 2>&1 | grep -E '^E:' >/dev/null; then fail "lintian errors in $(basename "$d")"; fi
done

# The throw-away root: its own dpkg database; maintainer scripts run outside it (they only
# call ldconfig), and the dependencies are the machine's.
ROOT=$WORK/root
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status"
dpkg --root="$ROOT" --force-script-chrootless --force-depends --force-not-root --log=/dev/null \
  -i "${debs[@]}" >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg -i"; }
# Every dependency the packages declare, other than each other, is a package this machine has.
for d in "${debs[@]}"; do
  for p in $(dpkg-deb -f "$d" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/ //g'); do
    case $p in libqv0|libqv-dev|qvmail) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' >/dev/null ||
      fail "$(basename "$d") depends on $p, which is not installed here"
  done
done
dpkg --root="$ROOT" -l | grep -E '^ii +libqv0 ' >/dev/null || fail "libqv0 is not installed"
LIB=$ROOT/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
export LD_LIBRARY_PATH=$LIB

for f in "$ROOT/usr/bin/qvmail" "$ROOT/usr/bin/qvmailwindow" "$LIB/libqv.so.0" "$LIB/libqv.a" \
         "$LIB/pkgconfig/qv.pc" "$LIB/cmake/qv/qvConfig.cmake" "$ROOT/usr/share/man/man1/qvmail.1.gz" \
         "$ROOT/usr/share/bash-completion/completions/qvmail" \
         "$ROOT/usr/share/applications/qvmailwindow.desktop"; do
  [ -e "$f" ] || fail "not installed: ${f#$ROOT}"
done
for f in "$ROOT/usr/bin/qvmail" "$ROOT/usr/bin/qvmailwindow" "$LIB/libqv.so.0"; do
  if readelf -d "$f" | grep -E 'RUNPATH|RPATH' >/dev/null; then fail "${f#$ROOT} has a RUNPATH"; fi
done
readelf -d "$ROOT/usr/bin/qvmail" | grep 'Shared library: \[libqv.so.0\]' >/dev/null || fail "qvmail does not use libqv.so.0"
readelf -d "$LIB/libqv.so.0" | grep 'Library soname: \[libqv.so.0\]' >/dev/null || fail "libqv.so.0 has another SONAME"
# Exported: the qv namespace only (functions, data, vtables, type information, thunks, the
# guard variables of local statics). Read from the mangled names: a template function's
# demangled name starts with its return type, which may be any type.
exports=$(nm -D --defined-only "$LIB/libqv.so.0" | awk '{print $3}')
others=$(printf '%s\n' "$exports" | grep -vE '^_Z(N|NK|TVN|TIN|TSN|Th[n0-9_]*N|Tv[n0-9_]*N|GVZN|ZN)2qv' | c++filt || true)
[ -z "$others" ] || fail "libqv.so.0 exports more than the qv namespace:
$(printf '%s\n' "$others" | head -20)"
case $exports in *_ZN2qv*) ;; *) fail "libqv.so.0 exports nothing of qv" ;; esac

"$ROOT/usr/bin/qvmail" --version | grep '^qvmail ' >/dev/null || fail "qvmail --version"
"$ROOT/usr/bin/qvmail" demo >"$WORK/demo.out" 2>&1 || { cat "$WORK/demo.out" >&2; fail "qvmail demo"; }

# The README's example against the installed headers and libraries.
EX=$SRC/examples/send_through_proxy.cpp
# (qv.pc names the prefix /usr; the throw-away root stands elsewhere, so a copy names it.)
mkdir -p "$WORK/pc"
sed "s|^prefix=/usr\$|prefix=$ROOT/usr|" "$LIB/pkgconfig/qv.pc" >"$WORK/pc/qv.pc"
export PKG_CONFIG_PATH=$WORK/pc
g++ -std=c++20 -o "$WORK/example-pc-shared" "$EX" $(pkg-config --cflags --libs qv)
readelf -d "$WORK/example-pc-shared" | grep 'libqv.so.0' >/dev/null || fail "pkg-config: not linked with libqv.so.0"
g++ -std=c++20 -o "$WORK/example-pc-static" "$EX" $(pkg-config --cflags qv) \
  $(pkg-config --static --libs qv | sed -E 's/(^| )-lqv( |$)/ -l:libqv.a /')
if readelf -d "$WORK/example-pc-static" | grep 'libqv.so' >/dev/null; then fail "pkg-config --static: linked with libqv.so"; fi
unset PKG_CONFIG_PATH
for kind in shared static; do
  flag=OFF; [ $kind = static ] && flag=ON
  cmake -S "$SRC/examples" -B "$WORK/example-cmake-$kind" -G Ninja -DCMAKE_PREFIX_PATH="$ROOT/usr" \
    -DQV_USE_STATIC=$flag >/dev/null || fail "cmake ($kind): configure"
  cmake --build "$WORK/example-cmake-$kind" >/dev/null || fail "cmake ($kind): build"
done
readelf -d "$WORK/example-cmake-shared/send_through_proxy" | grep 'libqv.so.0' >/dev/null || fail "cmake: not linked with libqv.so.0"
if readelf -d "$WORK/example-cmake-static/send_through_proxy" | grep 'libqv.so' >/dev/null; then fail "cmake static: linked with libqv.so"; fi
dpkg --root="$ROOT" --force-script-chrootless --force-depends --force-not-root --log=/dev/null \
  -r qvmail-window qvmail libqv-dev libqv0 >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg -r"; }
[ ! -e "$ROOT/usr/bin/qvmail" ] || fail "qvmail left after removal"
echo "package check: ok"
