#!/usr/bin/env bash
# Installs what Pomrix needs to build and test on a Debian machine.
# Runs as root, non-interactively, and does nothing when everything is present.
set -euo pipefail

packages=(cmake g++ make clang libclang-rt-14-dev libgtest-dev libbenchmark-dev libjpeg62-turbo-dev libcbf-dev libdeflate-dev libbz2-dev gzip bzip2 ncompress pkgconf dpkg-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
