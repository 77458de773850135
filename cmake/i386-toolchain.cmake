# Builds for the unit's processor (32-bit x86) on a 64-bit Debian machine
# with the i386 multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
# The C++ runtime goes into each program, so the programs run on the unit
# whatever C++ runtime it has; libusb and the C library stay shared.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static-libstdc++ -static-libgcc")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Extra pkg-config folders for i386 packages that are only unpacked, not
# installed (umockdev, see scripts/setup-i386.sh).
set(SOLVANE_I386_PKG_CONFIG_PATH "" CACHE STRING "Extra pkg-config folders for the i386 build")
if(SOLVANE_I386_PKG_CONFIG_PATH)
  set(ENV{PKG_CONFIG_PATH} "${SOLVANE_I386_PKG_CONFIG_PATH}")
endif()
# i386 programs run here directly, or through qemu-user's binfmt entry
# (scripts/setup-i386.sh); CMake needs an emulator set for its run checks.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env)
