# SPDX-License-Identifier: MIT
# The programs' targets, shared by this project and the vm tier's guest build (which
# includes this file on its own, for another architecture). Needs Threads and a project
# VERSION.
get_filename_component(WIRE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# wire_add_serial_line(<target> <baud>)
# The serial line code, with the default line speed fixed at build time.
function(wire_add_serial_line target baud)
  add_library(${target} STATIC
    ${WIRE_SOURCE_DIR}/serial/serial_line.cpp ${WIRE_SOURCE_DIR}/serial/serial_line.h
    ${WIRE_SOURCE_DIR}/serial/serial_rates.h
    ${WIRE_SOURCE_DIR}/serial/command_line.cpp ${WIRE_SOURCE_DIR}/serial/command_line.h
    ${WIRE_SOURCE_DIR}/serial/console.cpp ${WIRE_SOURCE_DIR}/serial/console.h)
  target_include_directories(${target} PUBLIC ${WIRE_SOURCE_DIR}/serial)
  target_compile_definitions(${target} PRIVATE WIRE_BAUD=${baud}UL
                                               WIRE_VERSION="${PROJECT_VERSION}")
endfunction()

# wire_add_program(<target> <source> <device macro> <device path> [<serial line target>])
# One of the two programs, with its default device path fixed at build time; it links
# serial_line unless told another copy of that code.
function(wire_add_program target source macro device)
  set(line serial_line)
  if(ARGC GREATER 4)
    set(line ${ARGV4})
  endif()
  add_executable(${target} ${source})
  target_compile_definitions(${target} PRIVATE ${macro}="${device}")
  target_link_libraries(${target} PRIVATE ${line} Threads::Threads)
endfunction()
