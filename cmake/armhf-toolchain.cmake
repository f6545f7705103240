# Cross-build for 32-bit ARM hard-float (armhf) on a Debian 12 host:
#   bash scripts/install-deps.sh --armhf
#   cmake -S . -B build-armhf -G Ninja --toolchain cmake/armhf-toolchain.cmake
# (`make armhf` does both).  The :armhf libraries come from Debian's multiarch
# (/usr/lib/arm-linux-gnueabihf, headers shared in /usr/include); -dev packages
# that cannot sit beside their amd64 twins are unpacked into an overlay by the
# dependency script.  Test programs run under qemu-user (binfmt_misc need not
# be registered).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(TAVREL_ARMHF_OVERLAY "$ENV{TAVREL_ARMHF_OVERLAY}")
if(NOT TAVREL_ARMHF_OVERLAY)
  set(TAVREL_ARMHF_OVERLAY /opt/tavrel-armhf)
endif()

# Only armhf libraries: pkg-config reads the armhf .pc files (and the
# architecture-independent ones), find_library looks in the overlay first.
set(ENV{PKG_CONFIG_LIBDIR}
    "${TAVREL_ARMHF_OVERLAY}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
list(PREPEND CMAKE_PREFIX_PATH "${TAVREL_ARMHF_OVERLAY}/usr")

# Qt's code generators (moc, rcc, uic) are host programs.
execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE _host_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${_host_triplet}/cmake)

# The programs run with multiarch's loader and libc (libc6:armhf, which
# follows the security updates).  No QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf:
# that loader and libc come from the cross toolchain, lag behind, and mixed
# with the multiarch libraries they crash threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
