# SPDX-License-Identifier: MIT
# The documents every install carries, and a Debian package of it all: cpack -G DEB in
# the build tree. The package is native (no Debian revision), so its changelog is
# changelog.gz, made from CHANGELOG.md.
set(WIRE_MAINTAINER "wirelink maintainers <maintainers@wirelink.invalid>"
    CACHE STRING "Maintainer of the Debian package and signer of its changelog")

# The weekday of an ISO date, as a Debian changelog's date line needs it.
function(wire_weekday date out)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${date}")
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  if(m LESS 3)
    math(EXPR m "${m} + 12")
    math(EXPR y "${y} - 1")
  endif()
  # Zeller's congruence: 0 is Saturday.
  math(EXPR h "(${d} + (13 * (${m} + 1)) / 5 + ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400) % 7")
  set(days Sat Sun Mon Tue Wed Thu Fri)
  list(GET days ${h} day)
  set(${out} ${day} PARENT_SCOPE)
endfunction()

# The Debian changelog from CHANGELOG.md: each "## VERSION - YYYY-MM-DD [HH:MM]" heading
# (UTC) starts an entry and each "- " item under it becomes a "  * " line; continuation
# lines follow. The items under "## Unreleased", above the first version, are left out.
function(wire_debian_changelog markdown out)
  file(STRINGS "${markdown}" lines ENCODING UTF-8)
  set(text "")
  set(trailer "")
  set(month_names "Jan;Feb;Mar;Apr;May;Jun;Jul;Aug;Sep;Oct;Nov;Dec")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([0-9.]+) - (([0-9]+)-([0-9]+)-([0-9]+))( ([0-9]+:[0-9]+))?$")
      set(version ${CMAKE_MATCH_1})
      set(year ${CMAKE_MATCH_3})
      math(EXPR month "${CMAKE_MATCH_4} - 1")
      set(day ${CMAKE_MATCH_5})
      set(time "00:00")
      if(CMAKE_MATCH_7)
        set(time ${CMAKE_MATCH_7})
      endif()
      list(GET month_names ${month} month_name)
      wire_weekday(${CMAKE_MATCH_2} weekday)
      string(APPEND text "${trailer}wirelink (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${WIRE_MAINTAINER}  ${weekday}, ${day} ${month_name} ${year} ${time}:00 +0000\n\n")
    elseif(line MATCHES "^- (.*)$" AND NOT trailer STREQUAL "")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  +(.*)$" AND NOT trailer STREQUAL "")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(APPEND text "${trailer}")
  string(REGEX REPLACE "\n\n$" "\n" text "${text}")
  file(WRITE "${out}" "${text}")
endfunction()

set(wire_doc ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${wire_doc})
wire_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${wire_doc}/changelog)
configure_file(${PROJECT_SOURCE_DIR}/copyright.in ${wire_doc}/copyright @ONLY)

# Manual pages and the changelog go in compressed where gzip is at hand, as Debian's
# policy has them (-n: no name or time stamp, so the bytes depend on the text alone).
find_program(WIRE_GZIP gzip)
function(wire_install_doc file destination)
  get_filename_component(name ${file} NAME)
  if(WIRE_GZIP)
    add_custom_command(OUTPUT ${file}.gz
      COMMAND ${WIRE_GZIP} -9n -c ${file} > ${file}.gz
      DEPENDS ${file}
      COMMENT "Compressing ${name}")
    install(FILES ${file}.gz DESTINATION ${destination})
    set(wire_docs_made ${wire_docs_made} ${file}.gz PARENT_SCOPE)
  else()
    install(FILES ${file} DESTINATION ${destination})
  endif()
endfunction()
set(wire_docs_made "")
wire_install_doc(${wire_doc}/changelog ${CMAKE_INSTALL_DOCDIR})
foreach(page wiretalk.1 wirelisten.1)
  wire_install_doc(${PROJECT_BINARY_DIR}/man/${page} ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(docs ALL DEPENDS ${wire_docs_made})
install(FILES ${wire_doc}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME "wirelink")
set(CPACK_PACKAGE_VENDOR "wirelink")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send and watch text over a serial link (wiretalk, wirelisten)")
# One string, its lines no longer than a Debian description's 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "wiretalk sends each line typed at its console out of a serial port as a fixed
100-byte block; wirelisten prints whatever arrives at another port and shows a
heartbeat while the line is idle. Together they check a cable, a pair of ports
or an adapter by hand.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WIRE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "comm")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies are worked out where dpkg-shlibdeps (dpkg-dev) and file are at hand.
find_program(WIRE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(WIRE_FILE file)
if(WIRE_DPKG_SHLIBDEPS AND WIRE_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
