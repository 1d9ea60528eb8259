# cmake -DGENERATOR=changelog.cmake -DSCRATCH=DIR -P changelog_test.cmake
#
# The packages' changelogs, from a changelog of three releases, two of them
# on one day: Debian's gives each entry a time after the next one's, as
# lintian needs; the RPM one lists them by their dates alone.
file(MAKE_DIRECTORY "${SCRATCH}")
file(WRITE "${SCRATCH}/CHANGELOG.md" "# Changelog

## [Unreleased]

### Added

- Not yet.

## [1.2.0] - 2026-03-01

### Fixed

- Second of the day; with a semicolon.

## [1.1.0] - 2026-03-01

### Added

- First of the day.

## [1.0.0] - 2026-02-28

### Added

- The start.
")
foreach(form debian rpm)
  execute_process(COMMAND ${CMAKE_COMMAND} -DFORM=${form} -DCHANGELOG=${SCRATCH}/CHANGELOG.md
    -DOUTPUT=${SCRATCH}/${form} -DPACKAGE=zoq-test "-DMAINTAINER=A Maintainer <a@example.org>"
    -P ${GENERATOR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${form}: the generator failed: ${status}")
  endif()
  file(READ "${SCRATCH}/${form}" ${form})
endforeach()

set(expected_debian "zoq-test (1.2.0) unstable; urgency=medium

  * Fixed: Second of the day; with a semicolon.

 -- A Maintainer <a@example.org>  Sun, 01 Mar 2026 01:00:00 +0000

zoq-test (1.1.0) unstable; urgency=medium

  * Added: First of the day.

 -- A Maintainer <a@example.org>  Sun, 01 Mar 2026 00:00:00 +0000

zoq-test (1.0.0) unstable; urgency=medium

  * Added: The start.

 -- A Maintainer <a@example.org>  Sat, 28 Feb 2026 00:00:00 +0000
")
set(expected_rpm "* Sun Mar 1 2026 A Maintainer <a@example.org> - 1.2.0-1
- Fixed: Second of the day; with a semicolon.

* Sun Mar 1 2026 A Maintainer <a@example.org> - 1.1.0-1
- Added: First of the day.

* Sat Feb 28 2026 A Maintainer <a@example.org> - 1.0.0-1
- Added: The start.
")
foreach(form debian rpm)
  if(NOT "${${form}}" STREQUAL "${expected_${form}}")
    message(FATAL_ERROR "${form} changelog:\n${${form}}\nexpected:\n${expected_${form}}")
  endif()
endforeach()
