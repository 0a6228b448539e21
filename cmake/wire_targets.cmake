# SPDX-License-Identifier: MIT
# The programs' targets, shared by this project and the vm tier's guest build (which
# includes this file on its own, for another architecture). Needs Threads, a project
# VERSION and WIRE_BAUD.
get_filename_component(WIRE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The programs need the C library alone at run time: no exceptions or run-time type
# information, and only the libraries they use linked (Debian's clang++ and g++ would
# otherwise record libstdc++, libm and libgcc_s).
function(wire_product_options target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  if(NOT APPLE)
    # libgcc's helpers (64-bit division and conversions on 32-bit targets) linked in,
    # not loaded from libgcc_s.
    target_link_options(${target} PRIVATE -Wl,--as-needed -static-libgcc)
  endif()
endfunction()

# How this platform sets a line's rate, decided once (port/line_backend.h): termios2 on
# Linux, IOSSIOSPEED on macOS, B<rate> constants (or the BSDs' integer speeds)
# elsewhere. WIRE_LINE_BACKEND=posix builds the last on Linux too, for its tests.
if(NOT WIRE_LINE_BACKEND)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(WIRE_LINE_BACKEND linux)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    set(WIRE_LINE_BACKEND macos)
  else()
    set(WIRE_LINE_BACKEND posix)
  endif()
endif()

# Whether a DEVICE may be a port on another machine (port/remote_connect.h): on, but for
# a build that links statically, where the C library's getaddrinfo would need its
# shared modules at run time (the vm tier's guests set WIRE_URL_PORTS OFF).
if(NOT DEFINED WIRE_URL_PORTS)
  set(WIRE_URL_PORTS ON)
endif()

# wire_add_shared_code(<target> [BACKEND linux|macos|posix])
# The code both programs share, by subsystem: the port, the command line, the console,
# the link test's blocks and tally.
# It has no build-time settings of its own, so it is built once.
function(wire_add_shared_code target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BACKEND" "")
  if(NOT arg_BACKEND)
    set(arg_BACKEND ${WIRE_LINE_BACKEND})
  endif()
  set(port ${WIRE_SOURCE_DIR}/port)
  if(arg_BACKEND STREQUAL "linux")
    set(backend ${port}/line_linux.cpp)
  elseif(arg_BACKEND STREQUAL "macos")
    set(backend ${port}/line_posix.cpp ${port}/rate_macos.cpp)
  else()
    set(backend ${port}/line_posix.cpp ${port}/rate_posix.cpp)
  endif()
  if(WIRE_URL_PORTS)
    list(APPEND backend ${port}/remote_connect.cpp)
  else()
    list(APPEND backend ${port}/remote_connect_none.cpp)
  endif()
  add_library(${target} STATIC
    ${port}/port.h ${port}/port_open.cpp ${port}/port_io.cpp
    ${port}/port_claim.h ${port}/port_claim.cpp
    ${port}/port_frame.h ${port}/port_frame.cpp
    ${port}/port_line.h ${port}/port_line.cpp ${port}/line_backend.h ${backend}
    ${port}/line_modem.cpp
    ${port}/port_url.h ${port}/port_url.cpp ${port}/port_remote.h ${port}/port_remote.cpp
    ${port}/telnet_codec.h ${port}/telnet_codec.cpp ${port}/remote_connect.h
    ${port}/port_modem.h ${port}/port_modem.cpp
    ${port}/serial_rates.h
    ${port}/port_list.h ${port}/port_list.cpp
    ${port}/write_all.h ${port}/write_all.cpp
    ${port}/port_marks.h ${port}/port_marks.cpp
    ${WIRE_SOURCE_DIR}/wiring/wiring.h ${WIRE_SOURCE_DIR}/wiring/wiring.cpp
    ${WIRE_SOURCE_DIR}/command_line/command_line.cpp ${WIRE_SOURCE_DIR}/command_line/command_line.h
    ${WIRE_SOURCE_DIR}/console/console.cpp ${WIRE_SOURCE_DIR}/console/console.h
    ${WIRE_SOURCE_DIR}/console/log_file.cpp ${WIRE_SOURCE_DIR}/console/log_file.h
    ${WIRE_SOURCE_DIR}/console/await_port.cpp ${WIRE_SOURCE_DIR}/console/await_port.h
    ${WIRE_SOURCE_DIR}/test_mode/test_block.cpp ${WIRE_SOURCE_DIR}/test_mode/test_block.h
    ${WIRE_SOURCE_DIR}/test_mode/test_tally.cpp ${WIRE_SOURCE_DIR}/test_mode/test_tally.h)
  target_include_directories(${target} PUBLIC ${port}
                                              ${WIRE_SOURCE_DIR}/command_line
                                              ${WIRE_SOURCE_DIR}/console
                                              ${WIRE_SOURCE_DIR}/test_mode
                                              ${WIRE_SOURCE_DIR}/wiring)
  wire_product_options(${target})
endfunction()

# wire_add_program(<target> <program> <device path> [BAUD <baud>] [SHARED <library>])
# One of the two programs (wirelisten or wiretalk, from the directory of that name),
# with its default device path and speed (WIRE_BAUD unless told) fixed at build time,
# linked with the shared code (wire_shared unless told).
function(wire_add_program target program device)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "BAUD;SHARED" "")
  if(NOT arg_BAUD)
    set(arg_BAUD ${WIRE_BAUD})
  endif()
  if(NOT arg_SHARED)
    set(arg_SHARED wire_shared)
  endif()
  string(TOUPPER ${program} macro)
  set(sources ${WIRE_SOURCE_DIR}/${program}/${program}.cpp)
  # Each program's own modules, beside its main file: a .cpp and a .h each.
  set(modules_wiretalk talk_options talk_input paced_write send_progress talk_wiring)
  set(modules_wirelisten received_view until_match listen_options test_report modem_watch
                         listen_wiring)
  foreach(module IN LISTS modules_${program})
    list(APPEND sources ${WIRE_SOURCE_DIR}/${program}/${module}.cpp
                        ${WIRE_SOURCE_DIR}/${program}/${module}.h)
  endforeach()
  add_executable(${target} ${sources})
  target_compile_definitions(${target} PRIVATE ${macro}_DEVICE="${device}"
                                               WIRE_BAUD=${arg_BAUD}UL
                                               WIRE_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${target} PRIVATE ${arg_SHARED} Threads::Threads)
  wire_product_options(${target})
endfunction()
