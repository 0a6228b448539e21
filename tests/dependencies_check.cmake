# SPDX-License-Identifier: MIT
# The programs need the C library alone at run time: their dynamic section names no
# other library (libstdc++, libgcc_s and libm least of all).
# -DREADELF= -DPROGRAMS=<path>;<path>
foreach(program ${PROGRAMS})
  execute_process(COMMAND "${READELF}" -d "${program}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${program} failed")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" needed "${needed}")
  message(STATUS "${program}: ${needed}")
  if(NOT needed STREQUAL "libc.so.6")
    message(FATAL_ERROR "${program} needs more than the C library: ${needed}")
  endif()
endforeach()
