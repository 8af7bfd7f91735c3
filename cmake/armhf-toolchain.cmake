# Cross build for 32-bit ARM gateways (Debian armhf) with Debian's cross toolchain and :armhf libraries.
# Binaries run here under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Development files that cannot be installed side by side with the native ones are unpacked here.
set(KORVI_ARMHF_SYSROOT "" CACHE PATH "Extra armhf prefix with unpacked -dev packages")
set(CMAKE_FIND_ROOT_PATH / ${KORVI_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVI_ARMHF_SYSROOT)
if(KORVI_ARMHF_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} "${KORVI_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
endif()

# The multiarch armhf C library (libc6:armhf, pulled in by the :armhf -dev packages) serves as the loader.
# With -L /usr/arm-linux-gnueabihf (the cross toolchain's copy) threaded programs crash under qemu 7.2.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
