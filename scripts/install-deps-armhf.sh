# Sourced by install-deps.sh --armhf: what the cross-build for 32-bit ARM
# hard-float (armhf) and its emulated tests need.
#
# The :armhf libraries follow the build list of install-deps.sh: every
# "lib...-dev" package there (and the few run-time libraries below) is installed
# for armhf through Debian's multiarch.  A -dev package that cannot sit beside
# its amd64 twin (no "Multi-Arch: same", e.g. libwslay-dev, libpoppler-glib-dev)
# is not installed: its libraries are, and the package's own files (the
# link-time .so, the .pc file) are unpacked into $TAVREL_ARMHF_OVERLAY, which
# cmake/armhf-toolchain.cmake searches as well.  The host's packages stay as
# they are.

ARMHF_OVERLAY=${TAVREL_ARMHF_OVERLAY:-/opt/tavrel-armhf}
ARMHF_TRIPLET=arm-linux-gnueabihf
# Host programs of the cross-build; qemu-user runs the test programs.
ARMHF_HOST_PACKAGES=(crossbuild-essential-armhf qemu-user-static)
# Libraries the program opens itself or whose plug-ins it loads at run time.
ARMHF_RUNTIME=(qt6-base-dev qt6-qpa-plugins libfreeimage3 libsane1)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get "${APT_WAIT[@]}" update -q
  updated=1
fi

candidates=()
for p in "${PACKAGES[@]}" "${ARMHF_RUNTIME[@]}"; do
  case "$p" in
    lib*-dev) candidates+=("$p") ;;
  esac
done
candidates+=("${ARMHF_RUNTIME[@]}")

field() {  # field NAME <<< "apt-cache show" text
  sed -n "s/^$1: //p" | head -n1
}

armhf_missing=()
overlay=()
for p in "${ARMHF_HOST_PACKAGES[@]}"; do
  installed "$p" || armhf_missing+=("$p")
done
for p in $(printf '%s\n' "${candidates[@]}" | sort -u); do
  # Quick answers first: nothing to ask apt about on a set-up machine.
  if installed "$p:armhf" || [ -f "$ARMHF_OVERLAY/.stamps/$p" ] ||
     [ "$(dpkg-query -W -f='${Architecture}' "$p" 2>/dev/null)" = all ]; then
    continue
  fi
  info=$(apt-cache show --no-all-versions "$p:armhf" 2>/dev/null || true)
  if [ -z "$info" ]; then
    # Architecture-independent (headers only): the host's package serves both.
    if [ "$(apt-cache show --no-all-versions "$p" 2>/dev/null | field Architecture)" = all ]; then
      continue
    fi
    echo "no armhf package for $p" >&2
    exit 1
  fi
  if [ "$(field Multi-Arch <<<"$info")" = same ]; then
    installed "$p:armhf" || armhf_missing+=("$p:armhf")
  else
    overlay+=("$p")
    for d in $(apt-cache depends --no-recommends --no-suggests --no-enhances --no-conflicts \
                 --no-breaks --no-replaces "$p:armhf" | sed -n 's/^ *|\{0,1\}Depends: \([^<].*\)$/\1/p'); do
      installed "$d" || armhf_missing+=("$d")
    done
  fi
done
if [ ${#armhf_missing[@]} -gt 0 ]; then
  apt_install $(printf '%s\n' "${armhf_missing[@]}" | sort -u)
fi

# The overlay: one unpacked -dev package per stamp (remove the overlay to
# unpack newer versions).
for p in "${overlay[@]}"; do
  version=$(apt-cache show --no-all-versions "$p:armhf" | field Version)
  stamp="$ARMHF_OVERLAY/.stamps/$p"
  echo "Unpacking $p:armhf $version into $ARMHF_OVERLAY"
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  chown _apt "$tmp" 2>/dev/null || true
  (cd "$tmp" && apt-get download -q "$p:armhf=$version" >/dev/null)
  $SUDO mkdir -p "$ARMHF_OVERLAY/.stamps"
  $SUDO dpkg-deb -x "$tmp"/*.deb "$ARMHF_OVERLAY"
  rm -rf "$tmp"
  libdir="$ARMHF_OVERLAY/usr/lib/$ARMHF_TRIPLET"
  # The link-time names point at the libraries multiarch installed.
  for link in "$libdir"/*.so; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    case "$target" in
      /*) ;;
      *) $SUDO ln -sfn "/usr/lib/$ARMHF_TRIPLET/$target" "$link" ;;
    esac
  done
  # Its headers and libraries are found in the overlay.
  for pc in "$libdir"/pkgconfig/*.pc; do
    [ -f "$pc" ] || continue
    $SUDO sed -i -E "s#^(prefix|exec_prefix|libdir|includedir)=/usr([/]|\$)#\1=$ARMHF_OVERLAY/usr\2#" "$pc"
  done
  echo "$version" | $SUDO tee "$stamp" >/dev/null
done
