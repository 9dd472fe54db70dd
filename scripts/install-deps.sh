#!/usr/bin/env bash
# Installs what building, running and testing need on a fresh Debian machine.
# Idempotent: apt-get runs only for packages that are missing, npm only when web/ is stale.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config ccache lld git clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-dev opencv-doc
  nlohmann-json3-dev libtomlplusplus-dev
  libarchive-dev zlib1g-dev libisal-dev libssl-dev
  libturbojpeg0-dev libjpeg-dev libpng-dev libbrotli-dev brotli
  protobuf-compiler libprotobuf-dev
  libcpp-httplib-dev libasio-dev libfmt-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth webkit2gtk-driver
  openssh-client openssh-server
  chromium fonts-noto-cjk
  python3 curl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node may come from another source than Debian with its own npm; only fall back to Debian's when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -f "$here/web/package-lock.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi

# The recording tests read MCAP files back with @mcap/core from their own small package.
reader="$here/tests/recording/node"
if [ -f "$reader/package-lock.json" ]; then
  if [ ! -d "$reader/node_modules" ] || [ "$reader/package-lock.json" -nt "$reader/node_modules" ]; then
    (cd "$reader" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi
