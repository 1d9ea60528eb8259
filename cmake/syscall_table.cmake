# cmake -DCOMPILER=CC "-DFLAGS=-D__ARM_EABI__;..." -DHEADER=asm/unistd.h
#       [-DCONTEXT=asm/unistd.h] -DOUTPUT=syscalls_ARCH.inc -P syscall_table.cmake
#
# Writes the system calls that HEADER defines, as the compiler's own
# preprocessor sees it, one `{"name", number},` line each, by number.
# The macros that HEADER defines; CONTEXT, where given, is a header whose
# other macros its values are expressions of (x32's bit is <asm/unistd.h>'s).
function(read_macros header calls_too)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo "#include <${header}>"
    COMMAND ${COMPILER} ${FLAGS} -dM -E -x c -
    OUTPUT_VARIABLE defines
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${COMPILER} cannot preprocess <${header}>")
  endif()
  string(REGEX MATCHALL "#define [A-Za-z0-9_]+ [^\n]*" lines "${defines}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^#define ([A-Za-z0-9_]+) (.*)$" _ "${line}")
    set(macro "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    # Calls are lower case; __NR_syscalls is the count, __NR_SYSCALL_BASE arm's base.
    if(macro MATCHES "^__NR_[a-z0-9_]+$" AND NOT macro STREQUAL "__NR_syscalls")
      if(calls_too)
        list(APPEND calls "${macro}")
        set("value_${macro}" "${value}" PARENT_SCOPE)
      endif()
    else()
      set("value_${macro}" "${value}" PARENT_SCOPE)
    endif()
  endforeach()
  if(calls_too)
    set(calls "${calls}" PARENT_SCOPE)
  endif()
endfunction()

if(CONTEXT)
  read_macros("${CONTEXT}" OFF)
endif()
read_macros("${HEADER}" ON)

# A value is a number, or an expression of other macros (x32's bit, arm's
# base, the generic table's aliases).
function(evaluate expression result)
  foreach(depth RANGE 8)
    string(REGEX MATCH "(^|[^A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*)" _ "${expression}")
    set(name "${CMAKE_MATCH_2}")
    if(name STREQUAL "")
      break()
    endif()
    if(NOT DEFINED "value_${name}")
      set(${result} "" PARENT_SCOPE)
      return()
    endif()
    string(REPLACE "${name}" "(${value_${name}})" expression "${expression}")
  endforeach()
  string(REGEX REPLACE "([0-9a-fA-Fx]+)[UL]+([^A-Za-z0-9_]|$)" "\\1\\2" expression "${expression}")
  math(EXPR number "${expression}" OUTPUT_FORMAT DECIMAL)
  set(${result} "${number}" PARENT_SCOPE)
endfunction()

set(rows "")
foreach(call IN LISTS calls)
  evaluate("${value_${call}}" number)
  if(number STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^__NR_" "" name "${call}")
  # Zero-padded keys sort by number.
  string(LENGTH "${number}" length)
  math(EXPR padding "12 - ${length}")
  string(REPEAT "0" ${padding} zeros)
  list(APPEND rows "${zeros}${number}|{\"${name}\", ${number}},")
endforeach()
if(rows STREQUAL "")
  message(FATAL_ERROR "<${HEADER}> defines no system call for ${COMPILER}")
endif()
list(SORT rows)
list(TRANSFORM rows REPLACE "^[0-9]+\\|" "")
list(JOIN rows "\n" text)
file(WRITE "${OUTPUT}.new" "${text}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
