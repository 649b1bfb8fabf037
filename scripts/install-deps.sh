#!/bin/sh
# Installs what the build and the tests need: Debian packages that are missing,
# then the pages' npm packages from the committed lock file.
set -eu
cd "$(dirname "$0")/.."

DEBS="cmake ninja-build g++ clang-format pkg-config make git ca-certificates openssl \
 libgtest-dev libgmock-dev googletest nlohmann-json3-dev libcurl4-openssl-dev libssl-dev \
 libasio-dev libzip-dev zlib1g-dev libbrotli-dev \
 libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev \
 lua5.4 luajit lua-socket lua-dkjson chromium fonts-noto-cjk xvfb xauth dbus-daemon libglib2.0-bin libx11-dev libxtst-dev \
 imagemagick sox lame webp zip unzip curl procps openbox trayer xdotool jq \
 g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev dpkg-dev"

missing=""
for p in $DEBS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# Node.js may come from elsewhere with npm bundled; Debian's npm would conflict with it.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  # dpkg syncs every file it unpacks; on a fresh machine an interrupted install is simply run
  # again, so the packages are unpacked without those syncs.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-unsafe-io $missing
  # The downloaded archives are not needed once unpacked; on a small disk the build wants the room.
  $SUDO apt-get clean
fi

# The in-game helper's tests run it under LuaJIT with LuaSocket's HTTP client.
luajit -e 'require"socket.http"' || { echo "luajit cannot load socket.http (lua-socket)" >&2; exit 1; }

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
