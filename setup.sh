#!/usr/bin/env bash
# Installs what is missing, builds Tolvane, then starts it or runs the tests.
#   ./setup.sh run     build and start the program
#   ./setup.sh test    build and run the whole test suite
# Extra arguments after "run" go to the program.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mode="${1:-run}"
shift || true
build="${TOLVANE_BUILD_DIR:-$here/build}"

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-svg-dev libgl-dev libcurl4-openssl-dev libssl-dev
    python3 python3-pyftpdlib vsftpd openssh-server openssl iproute2 fonts-dejavu-core
    fonts-liberation
    xvfb xauth trayer
    qtkeychain-qt6-dev libsecret-1-0 gnome-keyring dbus python3-dbus python3-gi
    desktop-file-utils bash-completion man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -eq 0 ]; then
        sudo=()
    elif command -v sudo >/dev/null; then
        sudo=(sudo)
    else
        echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
        exit 1
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TOLVANE_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"

case "$mode" in
run)
    exec "$build/tolvane" "$@"
    ;;
test)
    cd "$build"
    exec ctest --output-on-failure --timeout 600 "$@"
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
