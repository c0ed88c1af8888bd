# Cross build for the appliance: 32-bit ARM Linux, hard float (Debian armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(_triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} /usr/lib/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triple})
# The appliance's kernel and libc are 64-bit time ready; never tune for the build machine.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
# Test programs run under user-mode emulation. They load the armhf runtime installed
# through multiarch (/lib/ld-linux-armhf.so.3 and /lib/arm-linux-gnueabihf), the same
# libraries the appliance's Debian image carries; mixing in the cross toolchain's private
# copy under /usr/arm-linux-gnueabihf crashes threaded C++ programs at start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# Script suites run Debian's armhf lua5.3 under the emulator; scripts/bootstrap --armhf
# unpacks it (with the armhf builds of busted's C modules) into this folder.
set(VESPER_TARGET_LUA_ROOT /opt/vesper/armhf-lua)
