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

# How this platform sets a line's rate, decided once (port/local/line_backend.h): termios2 on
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

# Whether a DEVICE may be a port on another machine (port/remote/remote_connect.h): on, but for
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
  # Each folder's CMakeLists.txt adds its own sources to wire_sources.
  set(wire_backend ${arg_BACKEND})
  set(wire_sources "")
  foreach(part port command_line console link_check wiring)
    include(${WIRE_SOURCE_DIR}/${part}/CMakeLists.txt)
  endforeach()
  add_library(${target} STATIC ${wire_sources})
  # Includes are written by path from the top of the tree: "port/port.h".
  target_include_directories(${target} PUBLIC ${WIRE_SOURCE_DIR})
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
  set(modules_wiretalk talk_options talk_input paced_write send_progress talk_wiring
                        talk_send talk_escape talk_terminal)
  set(modules_wirelisten until_match listen_options modem_watch
                         listen_wiring listen_loop listen_test)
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
