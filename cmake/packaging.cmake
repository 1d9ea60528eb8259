# The Debian and RPM packages, which install under /usr, and the source
# archive. Configured for the prefix /usr (the package preset), GNUInstallDirs
# puts the library in Debian's multiarch folder,
# lib/x86_64-linux-gnu/zoq-nonetwork/ (lib/aarch64-linux-gnu/ for an aarch64
# build), and the launcher finds it there as in every other tree. The Debian
# package's architecture is Debian's name of the target's multiarch triplet.
# RPM distributions want it in lib64/, and the launcher's
# way to it is fixed when configuring: with ZOQ_RPM_TREE the build configures
# and builds a second tree for them (in rpm/), which the RPM package is made of.
option(ZOQ_RPM_TREE "Build a second tree for the RPM package, with the library in lib64" OFF)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the zoq-nonetwork developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${ZOQ_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# Everything but the licence file, which copyright holds; the project config
# file below takes another tree and other parts for the RPM package.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/;${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(DPKG_ARCHITECTURE_PROGRAM dpkg-architecture)
if(DPKG_ARCHITECTURE_PROGRAM AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(
    COMMAND ${DPKG_ARCHITECTURE_PROGRAM} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZOQ_PACKAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(package_description [=[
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
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${package_description}")

if(ZOQ_RPM_TREE)
  set(ZOQ_RPM_BINARY_DIR "${PROJECT_BINARY_DIR}/rpm")
  add_custom_target(rpm_tree ALL
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${ZOQ_RPM_BINARY_DIR}
      -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX} -DCMAKE_INSTALL_LIBDIR=lib64
      -DZOQ_LICENSE_DIR=${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}
      "-DZOQ_PACKAGE_MAINTAINER=${ZOQ_PACKAGE_MAINTAINER}"
      -DBUILD_TESTING=OFF -DZOQ_RPM_TREE=OFF
    COMMAND ${CMAKE_COMMAND} --build ${ZOQ_RPM_BINARY_DIR}
    COMMENT "Building the tree of the RPM package"
    USES_TERMINAL
    VERBATIM)
endif()
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_PACKAGE_URL "${ZOQ_PACKAGE_URL}")
string(REPLACE "\n.\n" "\n\n" CPACK_RPM_PACKAGE_DESCRIPTION "${package_description}")
set(CPACK_RPM_CHANGELOG_FILE "${ZOQ_RPM_CHANGELOG}")
# The build compresses the man page itself; rpm's brp-compress, a bash
# script, fails under Debian's /bin/sh.
# No build-id links: there is no debuginfo package to pair them with.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define __brp_compress %{nil}
%define _build_id_links none
%define packager ${ZOQ_PACKAGE_MAINTAINER}")
# The folders that the package's files lie in but that belong to the system
# or to the shells' packages.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/licenses /usr/lib64/cmake
  /usr/share/bash-completion /usr/share/bash-completion/completions
  /usr/share/zsh /usr/share/zsh/site-functions /usr/share/fish /usr/share/fish/vendor_completions.d)
set(CPACK_RPM_USER_FILELIST
  "%license ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}/LICENSE")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" @ONLY CONTENT [=[
if(CPACK_GENERATOR STREQUAL "RPM")
  if("@ZOQ_RPM_BINARY_DIR@" STREQUAL "")
    message(FATAL_ERROR "the RPM package needs a tree with the library in lib64: configure with -DZOQ_RPM_TREE=ON")
  endif()
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "@ZOQ_RPM_BINARY_DIR@;@PROJECT_NAME@;Unspecified;/;@ZOQ_RPM_BINARY_DIR@;@PROJECT_NAME@;license;/")
endif()
]=])

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")
include(CPack)
