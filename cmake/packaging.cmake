# The Debian package, which installs under /usr, and the source archive.
# Configured for the prefix /usr (the package preset), GNUInstallDirs puts the
# library in Debian's multiarch folder, lib/x86_64-linux-gnu/zoq-nonetwork/
# (lib/aarch64-linux-gnu/ for an aarch64 build), and the launcher finds it
# there as in every other tree. The package's architecture is Debian's name
# of the target's multiarch triplet.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the zoq-nonetwork developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${ZOQ_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# Everything but the licence file, which copyright holds.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(DPKG_ARCHITECTURE_PROGRAM dpkg-architecture)
if(DPKG_ARCHITECTURE_PROGRAM AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(
    COMMAND ${DPKG_ARCHITECTURE_PROGRAM} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
A build that must be repeatable must not depend on what a server said that
day. zoq-nonetwork makes the network calls of a build fail at once, each with
a notice that names the cause, instead of hanging on an unanswered lookup or
quietly downloading something.
.
It holds a library that, preloaded into the processes of a build, refuses
connect and the name lookups of the C library, and the zoq-nonetwork command,
which runs a command with it, and can also refuse the connections of Go and
statically linked programs at the system call (--seccomp) or run a command in
a network namespace of its own (--isolate).]=])

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")
include(CPack)
