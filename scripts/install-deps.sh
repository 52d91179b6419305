#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need, and
# fetches xdelta3's source from Debian's source package into third_party_src/.
# Idempotent: quick when everything is already in place.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ cmake make ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtbb-dev libboost-all-dev zlib1g-dev lzma-dev liblzma-dev
  libcurl4-openssl-dev libssl-dev libtinyxml-dev libprotobuf-dev protobuf-compiler
  libunwind-dev libdw-dev libx11-dev libcairo2-dev libjpeg62-turbo-dev
  libasound2-dev fonts-dejavu-core xvfb openbox libxrandr-dev libxext-dev xdelta3 dpkg-dev python3
  nginx-light curl time clang-format universal-ctags
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

src_list=/etc/apt/sources.list.d/project-deb-src.sources
need_src=0
if [ ! -f "$src_list" ]; then need_src=1; fi

if [ ${#missing[@]} -gt 0 ] || [ $need_src -eq 1 ]; then
  if [ $need_src -eq 1 ]; then
    # Source entries derived from the machine's own list; no host name is kept here.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/project-deb-src.list >/dev/null
      $sudo touch "$src_list"
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# xdelta3's library is not packaged: take its source package.
xd_dir="$root/third_party_src/xdelta3"
if ! ls "$xd_dir"/xdelta3-*/xdelta3.c >/dev/null 2>&1 && ! ls "$xd_dir"/xdelta3-*/xdelta3/xdelta3.c >/dev/null 2>&1; then
  mkdir -p "$xd_dir"
  (cd "$xd_dir" && apt-get source --download-only xdelta3 >/dev/null 2>&1 || {
     $sudo apt-get update -qq && apt-get source --download-only xdelta3; })
  (cd "$xd_dir" && for t in xdelta3_*.orig.tar.*; do tar xf "$t"; done)
fi
echo "dependencies ready"
