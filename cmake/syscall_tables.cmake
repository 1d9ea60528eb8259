# Test data: every system call of each architecture that the filter decides,
# name and number, read at build time from each toolchain's own kernel
# headers (never from the project's constants) into
# syscall_tables/syscalls_ARCH.inc, one `{"name", number},` line each.
# Tables whose headers the machine lacks are not made, and are skipped.
set(syscall_tables_dir "${PROJECT_BINARY_DIR}/syscall_tables")
set(syscall_tables "")

function(syscall_table architecture compiler header)
  cmake_parse_arguments(PARSE_ARGV 3 table "" "CONTEXT" "FLAGS")
  if(NOT compiler)
    message(WARNING "no compiler with ${architecture}'s kernel headers: its system call table is skipped")
    return()
  endif()
  set(output "${syscall_tables_dir}/syscalls_${architecture}.inc")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${compiler} "-DFLAGS=${table_FLAGS}" -DHEADER=${header}
      -DCONTEXT=${table_CONTEXT} -DOUTPUT=${output}
      -P ${PROJECT_SOURCE_DIR}/cmake/syscall_table.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/syscall_table.cmake
    COMMENT "Reading ${architecture}'s system calls from <${header}>"
    VERBATIM)
  set(syscall_tables ${syscall_tables} ${output} PARENT_SCOPE)
endfunction()

# The compiler of each machine: the build's own, or a cross compiler.
function(machine_compiler processor name result)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
    set(${result} "${CMAKE_C_COMPILER}" PARENT_SCOPE)
  else()
    string(MAKE_C_IDENTIFIER "${name}_PROGRAM" variable)
    string(TOUPPER "${variable}" variable)
    find_program(${variable} ${name})
    set(${result} "${${variable}}" PARENT_SCOPE)
  endif()
endfunction()

machine_compiler(x86_64 x86_64-linux-gnu-gcc x86_64_compiler)
machine_compiler(aarch64 aarch64-linux-gnu-gcc aarch64_compiler)
machine_compiler(i686 i686-linux-gnu-gcc i386_compiler)
machine_compiler(arm arm-linux-gnueabihf-gcc arm_compiler)

syscall_table(x86_64 "${x86_64_compiler}" asm/unistd_64.h)
# x32's numbers are sums with a bit that <asm/unistd.h> defines.
syscall_table(x32 "${x86_64_compiler}" asm/unistd_x32.h CONTEXT asm/unistd.h)
if(i386_compiler)
  syscall_table(i386 "${i386_compiler}" asm/unistd.h)
else()
  syscall_table(i386 "${x86_64_compiler}" asm/unistd_32.h)
endif()
syscall_table(aarch64 "${aarch64_compiler}" asm/unistd.h)
# 32-bit arm, EABI: from its cross compiler, or from Debian's armhf kernel
# headers alone (linux-libc-dev-armhf-cross), preprocessed as EABI.
find_path(ARM_KERNEL_HEADERS asm/unistd-eabi.h
  PATHS /usr/arm-linux-gnueabihf/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(arm_compiler)
  syscall_table(arm "${arm_compiler}" asm/unistd.h FLAGS -D__ARM_EABI__)
elseif(ARM_KERNEL_HEADERS)
  syscall_table(arm "${CMAKE_C_COMPILER}" asm/unistd.h
    FLAGS -nostdinc -isystem ${ARM_KERNEL_HEADERS} -D__ARM_EABI__)
else()
  syscall_table(arm "" asm/unistd.h)
endif()

add_custom_target(syscall_table_files DEPENDS ${syscall_tables})
add_library(syscall_tables INTERFACE)
target_include_directories(syscall_tables INTERFACE "${syscall_tables_dir}")
add_dependencies(syscall_tables syscall_table_files)
