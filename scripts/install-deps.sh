#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Tavrel need.
# Only what is missing is installed; safe to run again.
#   --armhf   also the cross-build for 32-bit ARM hard-float: the cross compiler,
#             qemu-user, and the :armhf libraries matching the build libraries below.
set -euo pipefail

ARMHF=0
for arg in "$@"; do
  case "$arg" in
    --armhf) ARMHF=1 ;;
    *) echo "usage: $0 [--armhf]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-qpa-plugins
  libssl-dev libwslay-dev libboost-dev nlohmann-json3-dev libpugixml-dev
  libcups2-dev libcairo2-dev libpango1.0-dev libpoppler-glib-dev libfontconfig-dev
  libfreeimage3 libzip-dev libcurl4-openssl-dev libc-ares-dev
  libsane-dev libdbus-1-dev libbluetooth-dev libhpdf-dev zlib1g-dev libjpeg62-turbo-dev
  # sanitizer runs (gcc's runtimes come with build-essential) and fuzz targets
  clang libclang-rt-14-dev llvm
  # the layout check (scripts/format-check.sh)
  clang-format
  # run time
  openssl libnss3-tools xdg-utils fonts-dejavu-core
  # real peers for the tests
  cups-daemon cups-client cups-bsd cups-core-drivers cups-filters cups-ipp-utils
  ghostscript poppler-utils
  sane-utils libsane1
  socat dbus python3-dbusmock python3-websockets
  chromium chromium-driver tinyproxy
  libreoffice-writer-nogui
  procps util-linux net-tools iproute2
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt run (a second set-up started beside this one) instead of failing.
APT_WAIT=(-o DPkg::Lock::Timeout=900)
updated=0
apt_install() {
  echo "Installing: $*"
  if [ $updated -eq 0 ]; then
    $SUDO apt-get "${APT_WAIT[@]}" update -q
    updated=1
  fi
  $SUDO apt-get "${APT_WAIT[@]}" install -y -q --no-install-recommends "$@"
}

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
fi

if [ $ARMHF -eq 1 ]; then
  source "$(dirname "$0")/install-deps-armhf.sh"
fi
