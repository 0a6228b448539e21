# SPDX-License-Identifier: MIT
# Builds the Debian package into a fresh directory and checks its file list.
# -DBUILD_DIR= -DOUT_DIR= -DCPACK= -DDPKG_DEB= -DSUMMARY= -DDESCRIPTION= -DLIBC_ALONE=ON|OFF
file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${OUT_DIR}" --config "${BUILD_DIR}/CPackConfig.cmake"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed: ${out}")
endif()
file(GLOB debs "${OUT_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${debs}")
endif()
execute_process(COMMAND "${DPKG_DEB}" -c ${debs} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed")
endif()
foreach(file ./usr/bin/wiretalk ./usr/bin/wirelisten ./usr/share/man/man1/wiretalk.1.gz
             ./usr/share/man/man1/wirelisten.1.gz ./usr/share/doc/wirelink/copyright
             ./usr/share/doc/wirelink/changelog.gz)
  string(FIND "${listing}" " ${file}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "package lacks ${file}:\n${listing}")
  endif()
endforeach()
execute_process(COMMAND "${DPKG_DEB}" -f ${debs} Package Version Maintainer Depends
                OUTPUT_VARIABLE fields)
message(STATUS "${fields}")
# Worked out from the programs, which need the C library alone (libc6, or libc6-i386 for
# a 32-bit build on a 64-bit machine).
execute_process(COMMAND "${DPKG_DEB}" -f ${debs} Depends OUTPUT_VARIABLE depends)
string(STRIP "${depends}" depends)
if(LIBC_ALONE AND NOT depends MATCHES "^libc6(-[a-z0-9]+)?( \\(>= [^)]+\\))?$")
  message(FATAL_ERROR "the package depends on more than the C library: ${depends}")
endif()
# The Description: the summary, then the long text folded by dpkg, word for word.
execute_process(COMMAND "${DPKG_DEB}" -f ${debs} Description OUTPUT_VARIABLE described)
string(REGEX REPLACE "\n " " " unfolded "${described}")
string(STRIP "${unfolded}" unfolded)
string(REPLACE "\n" " " expected "${SUMMARY} ${DESCRIPTION}")
if(NOT unfolded STREQUAL expected)
  message(FATAL_ERROR "the package's Description is not the one given:\n${described}")
endif()
file(REMOVE_RECURSE "${OUT_DIR}")
