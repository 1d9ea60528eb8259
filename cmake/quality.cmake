# Warnings and sanitizers, for every target of this project that links
# zoq_warnings or zoq_sanitizers. Warnings are errors only where asked (the CI
# presets): a user's build must not break on a newer compiler's new warning.
option(ZOQ_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(ZOQ_SANITIZE "" CACHE STRING
  "Sanitizers for the launcher and the tests: address,undefined or thread")
option(ZOQ_FUZZ "Build the fuzz targets with libFuzzer (clang), and tests that run them" OFF)

add_library(zoq_warnings INTERFACE)
target_compile_options(zoq_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow
  $<$<BOOL:${ZOQ_WARNINGS_AS_ERRORS}>:-Werror>)

# The library itself never links this: it must do without the sanitizers'
# runtime. The tests build its code into a sanitized probe instead.
add_library(zoq_sanitizers INTERFACE)
if(ZOQ_SANITIZE)
  target_compile_options(zoq_sanitizers INTERFACE
    -fsanitize=${ZOQ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zoq_sanitizers INTERFACE -fsanitize=${ZOQ_SANITIZE})
  # GCC 12 sees uninitialized reads in the instrumented inlined code of
  # libstdc++'s <regex> that are not there.
  target_compile_options(zoq_sanitizers INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_compile_definitions(zoq_sanitizers INTERFACE ZOQ_SANITIZED)
endif()

# cmake --build BUILD --target check-format: the sources as clang-format
# would write them, or a failure.
find_program(CLANG_FORMAT_PROGRAM clang-format)
file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp
  ${PROJECT_SOURCE_DIR}/launcher/*.cpp ${PROJECT_SOURCE_DIR}/launcher/*.hpp
  ${PROJECT_SOURCE_DIR}/launcher/seccomp/*.cpp ${PROJECT_SOURCE_DIR}/launcher/seccomp/*.hpp
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.hpp ${PROJECT_SOURCE_DIR}/tests/*.c
  ${PROJECT_SOURCE_DIR}/tests/consumer/*.cpp ${PROJECT_SOURCE_DIR}/tests/integrations/meson/*.c
  ${PROJECT_SOURCE_DIR}/bench/*.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.hpp)
if(CLANG_FORMAT_PROGRAM)
  add_custom_target(check-format
    COMMAND ${CLANG_FORMAT_PROGRAM} --dry-run --Werror ${formatted_sources}
    COMMENT "Checking the format of the sources"
    VERBATIM)
else()
  add_custom_target(check-format
    COMMAND ${CMAKE_COMMAND} -E echo "clang-format not found"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
