# Warnings and sanitizers, for every target of this project that links
# zoq_warnings or zoq_sanitizers. Warnings are errors only where asked (the CI
# presets): a user's build must not break on a newer compiler's new warning.
option(ZOQ_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(ZOQ_SANITIZE "" CACHE STRING
  "Sanitizers for the launcher and the tests: address,undefined or thread")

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
  target_compile_definitions(zoq_sanitizers INTERFACE ZOQ_SANITIZED)
endif()
