#!/usr/bin/env bash
# Makes the source of the installed CBFlib (the Debian source package of
# libcbf-dev, at the same version) available and prints its folder, so that
# the sanitizer and fuzz builds can build CBFlib with their instrumentation.
# The source is unpacked once into a cache folder kept between runs
# (${POMRIX_CACHE_DIR:-$HOME/.cache/pomrix}/cbflib-<version>); later runs
# print that folder at once.  When the machine has no deb-src entry, one is
# added for the Debian archive and suite libcbf-dev was installed from.
# Only the upstream tarball is used: Debian's own part of the package may
# be missing from the archive, and the library is built from the upstream
# sources with the object list of Debian's libcbf.a.
# When the source cannot be had, one line says why on standard error and
# the script exits non-zero.  Usage: scripts/cbflib_source.sh
set -euo pipefail

fail() {
  echo "cbflib_source.sh: $*; CBFlib's source is not available" >&2
  exit 1
}

version="$(dpkg-query -W -f='${source:Version}' libcbf-dev 2>/dev/null)" ||
  fail "libcbf-dev is not installed"
[ -n "$version" ] || fail "libcbf-dev is not installed"
cache="${POMRIX_CACHE_DIR:-${HOME:-/root}/.cache/pomrix}"
folder="$cache/cbflib-$version"
if [ -f "$folder/.unpacked" ]; then
  echo "$folder"
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo -n)

# A deb-src entry for the archive and suite the installed package came
# from: apt-cache policy names them on the line under the installed version
# ("500 http://deb.debian.org/debian bookworm/main amd64 Packages").
has_deb_src() {
  grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  origin="$(apt-cache policy libcbf-dev 2>/dev/null |
    awk '/^ \*\*\* /{mine=1; next} /^ {5}[^ ]/{mine=0} mine && $2 ~ /^https?:/ {print $2, $3; exit}')"
  read -r uri suite_component <<<"$origin" || true
  case "$uri" in
    http://*|https://*) ;;
    *) fail "the Debian archive libcbf-dev was installed from is not known" ;;
  esac
  suite="${suite_component%%/*}"
  component="main"
  [ "$suite_component" = "$suite" ] || component="${suite_component#*/}"
  # The key the deb entries of that archive are checked with, from a
  # deb822 stanza or a one-line entry's [signed-by=...].
  signed_by="$(awk -v uri="$uri" '
      function flush() { if (hit && key ~ /^\//) { print key; exit } hit = 0; key = "" }
      FNR == 1 || /^[[:space:]]*$/ { flush() }
      /^URIs:/ { for (i = 2; i <= NF; ++i) if ($i == uri || $i == uri "/") hit = 1 }
      /^Signed-By:/ { key = $2 }
      END { flush() }' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)"
  if [ -z "$signed_by" ]; then
    signed_by="$(grep -hsE "^[[:space:]]*deb[[:space:]].*[[:space:]]$uri/?[[:space:]]" \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed -nE 's/.*signed-by=([^] ]+).*/\1/p' | head -1)"
  fi
  entry="/etc/apt/sources.list.d/pomrix-deb-src.sources"
  {
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: $component"
    [ -z "$signed_by" ] || echo "Signed-By: $signed_by"
  } | "${sudo[@]}" tee "$entry" >/dev/null 2>&1 || fail "a deb-src entry cannot be added"
  "${sudo[@]}" apt-get update -qq >/dev/null 2>&1 || fail "apt-get update failed"
fi

mkdir -p "$cache" || fail "the cache folder $cache cannot be made"
download="$(mktemp -d "$cache/download.XXXXXX")" || fail "the cache folder $cache is not writable"
trap 'rm -rf "$download"' EXIT
# The Debian part of the package may be missing (404): the orig tarball is
# all that is needed, so apt-get's status is not what decides.
fetch() { (cd "$download" && apt-get source --download-only "cbflib=$version" >/dev/null 2>&1) || true; }
fetch
if ! compgen -G "$download/cbflib_*.orig.tar.*" >/dev/null; then
  # The deb-src entry may be there without its index: fetch it and try again.
  "${sudo[@]}" apt-get update -qq >/dev/null 2>&1 || true
  fetch
fi
dsc="$(find "$download" -maxdepth 1 -name 'cbflib_*.dsc' | head -1)"
tarball="$(find "$download" -maxdepth 1 -name 'cbflib_*.orig.tar.*' | head -1)"
[ -n "$dsc" ] && [ -n "$tarball" ] || fail "apt-get source cbflib=$version brought no orig tarball"
# apt checks the .dsc against the archive's signed index; the tarball is
# checked against the .dsc.
want="$(awk -v f="$(basename "$tarball")" '/^Checksums-Sha256:/{s=1; next} /^[^ ]/{s=0} s && $3 == f {print $1}' "$dsc")"
have="$(sha256sum "$tarball" | awk '{print $1}')"
[ -n "$want" ] && [ "$want" = "$have" ] || fail "the orig tarball does not match its .dsc"

unpack="$download/unpack"
mkdir "$unpack"
tar -xf "$tarball" -C "$unpack" || fail "the orig tarball does not unpack"
top="$(find "$unpack" -mindepth 1 -maxdepth 1 -type d | head -1)"
[ -n "$top" ] && [ -f "$top/include/cbf.h" ] && [ -d "$top/src" ] ||
  fail "the orig tarball holds no CBFlib source tree"
rm -rf "$folder"
mv "$top" "$folder"
touch "$folder/.unpacked"
echo "$folder"
