# Install rules, the CMake package and the Debian package. The installed tree
# is relocatable: the launcher and the package find the library relative to
# themselves.
include(CMakePackageConfigHelpers)

set(ZOQ_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZoqNoNetwork")

install(TARGETS nonetwork launcher
  EXPORT ZoqNoNetworkTargets
  LIBRARY DESTINATION "${ZOQ_LIBRARY_DIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES man/zoq-nonetwork.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

install(EXPORT ZoqNoNetworkTargets
  NAMESPACE ZoqNoNetwork::
  DESTINATION "${ZOQ_PACKAGE_DIR}")
configure_package_config_file(cmake/ZoqNoNetworkConfig.cmake.in
  "${PROJECT_BINARY_DIR}/ZoqNoNetworkConfig.cmake"
  INSTALL_DESTINATION "${ZOQ_PACKAGE_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ZoqNoNetworkConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/ZoqNoNetworkConfig.cmake"
  "${PROJECT_BINARY_DIR}/ZoqNoNetworkConfigVersion.cmake"
  DESTINATION "${ZOQ_PACKAGE_DIR}")

set(CPACK_PACKAGE_NAME zoq-nonetwork)
set(CPACK_PACKAGE_VENDOR "zoq-nonetwork developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "A library that, preloaded into the processes \
of a build, makes their connect and name lookups fail at once with a notice, \
and the zoq-nonetwork command that runs a command with it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zoq-nonetwork developers")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
