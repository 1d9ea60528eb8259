# Cross build for 64-bit Arm Linux with Debian's cross compilers. Libraries
# come from Debian's arm64 packages (multiarch: libgtest-dev:arm64), which
# install into /usr/lib/aarch64-linux-gnu, where CMake looks by the
# compiler's library architecture. The programs built run under qemu's user
# mode, directly (CTest, test discovery) and through binfmt_misc (the
# children that the tests start).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(QEMU_AARCH64_PROGRAM NAMES qemu-aarch64-static qemu-aarch64)
if(QEMU_AARCH64_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_AARCH64_PROGRAM}")
endif()
