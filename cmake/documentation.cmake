# What a user reads: the man page, with the version filled in, the changelog
# in Debian's form (of CHANGELOG.md), and the licence in Debian's
# machine-readable copyright form (of LICENSE). Man pages and changelogs are
# installed compressed, without timestamps, as Debian wants them.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(ZOQ_PACKAGE_MAINTAINER "zoq-nonetwork developers <maintainers@zoq-nonetwork.example>"
  CACHE STRING "The packages' maintainer: a name and an address")

configure_file(man/zoq-nonetwork.1.in "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1" @ONLY)
set(ZOQ_MAN_PAGE "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1")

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

add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/doc/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
    -DOUTPUT=${PROJECT_BINARY_DIR}/doc/changelog -DPACKAGE=${PROJECT_NAME}
    "-DMAINTAINER=${ZOQ_PACKAGE_MAINTAINER}"
    -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  COMMAND ${GZIP_PROGRAM} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS CHANGELOG.md cmake/debian_changelog.cmake
  COMMENT "Writing the Debian changelog"
  VERBATIM)
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.gz"
  COMMAND ${GZIP_PROGRAM} -9nc ${ZOQ_MAN_PAGE} > ${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.gz
  DEPENDS "${ZOQ_MAN_PAGE}"
  VERBATIM)
add_custom_target(documentation ALL DEPENDS
  "${PROJECT_BINARY_DIR}/doc/changelog.gz" "${PROJECT_BINARY_DIR}/man/zoq-nonetwork.1.gz")
