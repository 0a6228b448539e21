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
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
endfunction()

# wire_add_shared_code(<target>)
# The code both programs share, by subsystem: the port, the command line, the console.
# It has no build-time settings of its own, so it is built once.
function(wire_add_shared_code target)
  add_library(${target} STATIC
    ${WIRE_SOURCE_DIR}/port/serial_line.cpp ${WIRE_SOURCE_DIR}/port/serial_line.h
    ${WIRE_SOURCE_DIR}/port/port_claim.cpp ${WIRE_SOURCE_DIR}/port/port_claim.h
    ${WIRE_SOURCE_DIR}/port/port_list.cpp ${WIRE_SOURCE_DIR}/port/port_list.h
    ${WIRE_SOURCE_DIR}/port/line_speed.cpp ${WIRE_SOURCE_DIR}/port/line_speed.h
    ${WIRE_SOURCE_DIR}/port/serial_rates.h
    ${WIRE_SOURCE_DIR}/command_line/command_line.cpp ${WIRE_SOURCE_DIR}/command_line/command_line.h
    ${WIRE_SOURCE_DIR}/console/console.cpp ${WIRE_SOURCE_DIR}/console/console.h)
  target_include_directories(${target} PUBLIC ${WIRE_SOURCE_DIR}/port
                                              ${WIRE_SOURCE_DIR}/command_line
                                              ${WIRE_SOURCE_DIR}/console)
  wire_product_options(${target})
endfunction()

# wire_add_program(<target> <program> <device path> [BAUD <baud>])
# One of the two programs (wirelisten or wiretalk, from the directory of that name),
# with its default device path and speed (WIRE_BAUD unless told) fixed at build time.
function(wire_add_program target program device)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "BAUD" "")
  if(NOT arg_BAUD)
    set(arg_BAUD ${WIRE_BAUD})
  endif()
  string(TOUPPER ${program} macro)
  set(sources ${WIRE_SOURCE_DIR}/${program}/${program}.cpp)
  if(program STREQUAL "wirelisten")
    list(APPEND sources ${WIRE_SOURCE_DIR}/wirelisten/received_view.cpp
                        ${WIRE_SOURCE_DIR}/wirelisten/received_view.h)
  endif()
  add_executable(${target} ${sources})
  target_compile_definitions(${target} PRIVATE ${macro}_DEVICE="${device}"
                                               WIRE_BAUD=${arg_BAUD}UL
                                               WIRE_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${target} PRIVATE wire_shared Threads::Threads)
  wire_product_options(${target})
endfunction()
