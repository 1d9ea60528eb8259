# cmake -DFORM=debian|rpm -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog
#       -DPACKAGE=NAME -DMAINTAINER="Name <address>" [-DRELEASE=1]
#       -P changelog.cmake
#
# Writes the changelog of a package from a changelog in the form of Keep a
# Changelog: one entry for each release, newest first, with an item for each
# of its lines, wrapped to 80 columns. The Unreleased section is left out.
# FORM=debian writes Debian's changelog of a native package; FORM=rpm writes
# the body of an RPM spec's %changelog, each entry of version-RELEASE.

# One list element a line; semicolons, which would split an element, are
# carried as the unit separator until the output is written.
string(ASCII 31 semicolon)
file(READ "${CHANGELOG}" text)
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)

if(NOT FORM MATCHES "^(debian|rpm)$")
  message(FATAL_ERROR "FORM must be debian or rpm, not '${FORM}'")
endif()
if(NOT DEFINED RELEASE)
  set(RELEASE 1)
endif()

# For 2026-12-21: "Mon, 21 Dec 2026 00:00:00 +0000" (debian), "Mon Dec 21
# 2026" (rpm). The weekday is Sakamoto's.
function(entry_date iso result)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${iso}")
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  math(EXPR index "${month} - 1")
  list(GET month_offsets ${index} offset)
  list(GET months ${index} month_name)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  list(GET weekdays ${weekday} weekday_name)
  if(FORM STREQUAL "rpm")
    set(${result} "${weekday_name} ${month_name} ${day} ${year}" PARENT_SCOPE)
    return()
  endif()
  if(day LESS 10)
    set(day "0${day}")
  endif()
  set(${result} "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# Items as "  * text" (debian) or "- text" (rpm), wrapped at 79 columns, the
# lines after the first indented under the text.
if(FORM STREQUAL "rpm")
  set(bullet "-")
  set(indent "  ")
else()
  set(bullet "  *")
  set(indent "    ")
endif()
function(wrap_item text result)
  string(REGEX MATCHALL "[^ ]+" words "${text}")
  set(out "${bullet}")
  set(line "${bullet}")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(length GREATER 79)
      string(APPEND out "\n${indent}${word}")
      set(line "${indent}${word}")
    else()
      string(APPEND out " ${word}")
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${result} "${out}\n" PARENT_SCOPE)
endfunction()

set(output "")
set(entry "")
set(item "")
set(release "")
set(date "")
set(kind "")

macro(end_item)
  if(NOT item STREQUAL "")
    wrap_item("${kind}${item}" wrapped)
    string(APPEND entry "${wrapped}")
    set(item "")
  endif()
endmacro()

macro(end_release)
  end_item()
  if(NOT release STREQUAL "")
    entry_date("${date}" when)
    if(FORM STREQUAL "rpm")
      string(APPEND output "* ${when} ${MAINTAINER} - ${release}-${RELEASE}\n${entry}\n")
    else()
      string(APPEND output "${PACKAGE} (${release}) unstable; urgency=medium\n\n${entry}\n"
        " -- ${MAINTAINER}  ${when}\n\n")
    endif()
  endif()
  set(entry "")
  set(release "")
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## \\[([0-9][^]]*)\\] - ([0-9-]+)")
    end_release()
    set(release "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^## ")
    end_release()  # Unreleased, or anything else that is no release
  elseif(line MATCHES "^### (.*)")
    end_item()
    set(kind "${CMAKE_MATCH_1}: ")
  elseif(line MATCHES "^- (.*)")
    end_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +(.*)" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
  else()
    end_item()
  endif()
endforeach()
end_release()
string(STRIP "${output}" output)
string(REPLACE "${semicolon}" ";" output "${output}")
file(WRITE "${OUTPUT}" "${output}\n")
