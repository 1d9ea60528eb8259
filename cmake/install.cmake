# Install rules and the CMake package. The installed tree is relocatable: the
# launcher and the package find the library relative to themselves.
include(CMakePackageConfigHelpers)
# The man page's install step compresses it (documentation.cmake too).
find_program(GZIP_PROGRAM gzip REQUIRED)

set(ZOQ_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZoqNoNetwork")
set(ZOQ_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
# Where each shell looks for the completions that packages bring. zsh's own
# default, which Debian's zsh searches only under /usr/local; the Debian
# package sets share/zsh/vendor-completions.
set(ZOQ_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions" CACHE STRING
  "Where zsh completion functions go, relative to the prefix")
set(ZOQ_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d")
# RPM distributions keep licences apart from the documentation.
set(ZOQ_LICENSE_DIR "${CMAKE_INSTALL_DOCDIR}" CACHE STRING
  "Where LICENSE goes, relative to the prefix")

install(TARGETS nonetwork recording launcher
  EXPORT ZoqNoNetworkTargets
  LIBRARY DESTINATION "${ZOQ_LIBRARY_DIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The install compresses the man page again where its prefix is another.
find_program(GZIP_PROGRAM gzip REQUIRED)
install(CODE "set(ZOQ_CONFIGURED_PREFIX [[${CMAKE_INSTALL_PREFIX}]])
  set(ZOQ_BINARY_DIR [[${PROJECT_BINARY_DIR}]])
  set(ZOQ_MAN_DIR [[${CMAKE_INSTALL_MANDIR}/man1]])
  set(ZOQ_GZIP [[${GZIP_PROGRAM}]])")
install(SCRIPT cmake/install_man_page.cmake)
install(FILES completion/zoq-nonetwork.bash
  DESTINATION "${ZOQ_COMPLETION_DIR}" RENAME zoq-nonetwork)
install(FILES completion/_zoq-nonetwork DESTINATION "${ZOQ_ZSH_COMPLETION_DIR}")
install(FILES completion/zoq-nonetwork.fish DESTINATION "${ZOQ_FISH_COMPLETION_DIR}")
# Debian's forms of the licence and the changelog, and the licence itself,
# which a Debian package carries in copyright alone and an RPM package as
# its licence file.
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian)
install(FILES LICENSE DESTINATION "${ZOQ_LICENSE_DIR}" COMPONENT license)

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
