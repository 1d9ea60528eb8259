# Install rules and the CMake package. The installed tree is relocatable: the
# launcher and the package find the library relative to themselves.
include(CMakePackageConfigHelpers)

set(ZOQ_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZoqNoNetwork")
set(ZOQ_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")

install(TARGETS nonetwork launcher
  EXPORT ZoqNoNetworkTargets
  LIBRARY DESTINATION "${ZOQ_LIBRARY_DIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.gz"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES completion/zoq-nonetwork.bash
  DESTINATION "${ZOQ_COMPLETION_DIR}" RENAME zoq-nonetwork)
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# A Debian package carries its licence in copyright alone.
install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT license)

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
