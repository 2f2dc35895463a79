#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# Sourced by run.sh and test.sh.
velmora_packages=(
    build-essential cmake ninja-build ccache pkg-config git
    libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libzstd-dev zlib1g-dev libgtest-dev libgmock-dev
    libicu-dev libxml2-dev libx11-dev libxcb1-dev
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-templates
    qml6-module-qttest qml6-module-qtqml
    nginx-light tinyproxy openssl ca-certificates curl xvfb xauth x11-utils imagemagick openbox
    fonts-linuxlibertine fonts-dejavu-core
    clang clang-format clang-tidy iwyu libclang-rt-14-dev strace procps time xfsprogs
    desktop-file-utils appstream dpkg-dev file help2man rsync
    swift-proxy swift-account swift-container swift-object memcached
)

# ccache keeps its default folder (~/.cache/ccache), so later runs on this machine reuse it, also
# from another checkout: paths below the checkout are hashed relative to it.
export CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

velmora_install() {
    local missing=()
    local package
    for package in "${velmora_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            sudo=(sudo)
        else
            echo "Cannot install packages without root. Run:" >&2
            echo "  sudo apt-get install -y ${missing[*]}" >&2
            return 1
        fi
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null ||
        {
            echo "Package installation failed. Run:" >&2
            echo "  sudo apt-get install -y ${missing[*]}" >&2
            return 1
        }
}
