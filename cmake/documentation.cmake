# What a user reads: the man page, with the version and the folders filled
# in, the changelog in Debian's and RPM's forms (of CHANGELOG.md), and the licence in Debian's
# machine-readable copyright form (of LICENSE). Man pages and changelogs are
# installed compressed, without timestamps, as Debian wants them.
set(ZOQ_PACKAGE_MAINTAINER "zoq-nonetwork developers <maintainers@zoq-nonetwork.example>"
  CACHE STRING "The packages' maintainer: a name and an address")
set(ZOQ_PACKAGE_URL "https://zoq-nonetwork.example/" CACHE STRING "The project's home page, for the packages")

# The page names where the files lie, under the prefix configured here; an
# install under another prefix (cmake --install --prefix) configures the
# page's copy again, whose prefix is left to fill (cmake/install_man_page.cmake).
set(ZOQ_MAN_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(man/zoq-nonetwork.1.in "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1" @ONLY)
set(ZOQ_MAN_PAGE "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1")
set(ZOQ_MAN_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(man/zoq-nonetwork.1.in "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.prefix.in" @ONLY)

# The copyright notice and the permission notice of LICENSE.
file(READ LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${licence}")
set(holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" terms "${licence}")
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/doc/copyright" @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@
Upstream-Contact: @ZOQ_PACKAGE_MAINTAINER@

Files: *
Copyright: @holders@
License: Expat

License: Expat
 @terms@
")

set(changelog_command ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
  -DPACKAGE=${PROJECT_NAME} "-DMAINTAINER=${ZOQ_PACKAGE_MAINTAINER}")
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/doc/changelog.gz"
  COMMAND ${changelog_command} -DFORM=debian -DOUTPUT=${PROJECT_BINARY_DIR}/doc/changelog
    -P ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
  COMMAND ${GZIP_PROGRAM} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS CHANGELOG.md cmake/changelog.cmake
  COMMENT "Writing the Debian changelog"
  VERBATIM)
# The RPM package's %changelog, which the package carries in its header.
set(ZOQ_RPM_CHANGELOG "${PROJECT_BINARY_DIR}/doc/rpm-changelog")
add_custom_command(
  OUTPUT "${ZOQ_RPM_CHANGELOG}"
  COMMAND ${changelog_command} -DFORM=rpm -DOUTPUT=${ZOQ_RPM_CHANGELOG}
    -P ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
  DEPENDS CHANGELOG.md cmake/changelog.cmake
  COMMENT "Writing the RPM changelog"
  VERBATIM)
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.gz"
  COMMAND ${GZIP_PROGRAM} -9nc ${ZOQ_MAN_PAGE} > ${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.gz
  DEPENDS "${ZOQ_MAN_PAGE}"
  VERBATIM)
add_custom_target(documentation ALL DEPENDS "${PROJECT_BINARY_DIR}/doc/changelog.gz"
  "${ZOQ_RPM_CHANGELOG}" "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.gz")
