#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Tavrel need.
# Only what is missing is installed; safe to run again.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-qpa-plugins
  libssl-dev libwslay-dev libboost-dev nlohmann-json3-dev libpugixml-dev
  libcups2-dev libcairo2-dev libpango1.0-dev libpoppler-glib-dev libfontconfig-dev
  libfreeimage3 libzip-dev libcurl4-openssl-dev libc-ares-dev
  libsane-dev libdbus-1-dev libbluetooth-dev libhpdf-dev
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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt run (a second set-up started beside this one) instead of failing.
APT_WAIT=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${APT_WAIT[@]}" update -q
$SUDO apt-get "${APT_WAIT[@]}" install -y -q --no-install-recommends "${missing[@]}"
