# At install time: the man page, compressed without a timestamp as Debian
# wants it, whose FILES section names the prefix installed under. That is
# the configured prefix, whose page the build made, unless cmake --install
# --prefix chose another.
set(page "${ZOQ_BINARY_DIR}/man/zoq-nonetwork.1.gz")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL ZOQ_CONFIGURED_PREFIX)
  # A folder of each destination's own: installs to others may run at once.
  string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(page "${ZOQ_BINARY_DIR}/man/prefixed/${destination}/zoq-nonetwork.1")
  configure_file("${ZOQ_BINARY_DIR}/man/zoq-nonetwork.1.prefix.in" "${page}" @ONLY)
  execute_process(COMMAND "${ZOQ_GZIP}" -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the man page: ${status}")
  endif()
  set(page "${page}.gz")
endif()
if(NOT IS_ABSOLUTE "${ZOQ_MAN_DIR}")
  set(ZOQ_MAN_DIR "${CMAKE_INSTALL_PREFIX}/${ZOQ_MAN_DIR}")
endif()
file(INSTALL DESTINATION "${ZOQ_MAN_DIR}" TYPE FILE FILES "${page}")
