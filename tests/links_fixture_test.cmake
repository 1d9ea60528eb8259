# cmake -DCHECKER=links_test.cmake -DSCRATCH=DIR -P links_fixture_test.cmake
#
# The link check, run on pages of a tree of its own, names each broken link
# and only those: a missing file, a missing heading of another page and of
# its own, a heading's second anchor past the last, and a comment in a code
# block taken for a heading; links in code and to the web are left alone.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/docs")
file(WRITE "${SCRATCH}/README.md" "# Fixture

## Twice

## Twice

## A `code`, heading: with (punctuation)!

[a page](docs/a.md), [its heading](docs/a.md#second-part), [the second
Twice](#twice-1), [punctuation](#a-code-heading-with-punctuation).
[missing](docs/none.md), [no heading](docs/a.md#third-part), [a third
Twice](#twice-2), [the web](https://example.org/none), `[code](none.md)`,
[a comment in a block](#not-a-heading).

```sh
# not a heading
# [in a block](none.md)
```
")
file(WRITE "${SCRATCH}/docs/a.md" "# A

## Second part

[up](../README.md#fixture), [up wrong](../README.md#fixtures).
")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SCRATCH} -P ${CHECKER}
  RESULT_VARIABLE status ERROR_VARIABLE report)
string(REPLACE "${SCRATCH}/" "" report "${report}")
string(REGEX MATCHALL "[^\n]*: no such [^\n]*" found "${report}")
list(JOIN found "\n" found)
set(expected "README.md: docs/none.md: no such file
README.md: docs/a.md#third-part: no such heading
README.md: #twice-2: no such heading
README.md: #not-a-heading: no such heading
docs/a.md: ../README.md#fixtures: no such heading")
if(status EQUAL 0 OR NOT found STREQUAL expected)
  message(FATAL_ERROR "status ${status}, found:\n${found}\nexpected:\n${expected}\n${report}")
endif()
