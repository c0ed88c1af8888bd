# Manual pages of the programs, made at build time from their reference pages (doc/<name>.md,
# the one source of both) with lowdown, compressed as Debian wants them (gzip -9n: no name
# or time stamp, so the same page gives the same bytes), installed to share/man/man1.
# Only builds that have the programs make them (the LuaRocks build has none).
include_guard(GLOBAL)

vesper_installed_programs(_man_sources)
if(NOT _man_sources)
  return()
endif()

find_program(VESPER_LOWDOWN lowdown)
find_program(VESPER_GZIP gzip)
if(NOT VESPER_LOWDOWN OR NOT VESPER_GZIP)
  message(FATAL_ERROR "lowdown and gzip make the manual pages (run scripts/bootstrap)")
endif()

set(VESPER_MAN_DIR "${CMAKE_BINARY_DIR}/man")
set(VESPER_MAN_PAGES)
foreach(_program IN LISTS _man_sources)
  set(_source "${PROJECT_SOURCE_DIR}/doc/${_program}.md")
  if(NOT EXISTS "${_source}")
    message(FATAL_ERROR "the manual page of ${_program} is made from ${_source}, which is missing")
  endif()
  set(_page "${VESPER_MAN_DIR}/${_program}.1")
  # The page's own metadata (title, section) names it; the date is left out so that the
  # page does not change with the day it was built.
  add_custom_command(OUTPUT "${_page}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VESPER_MAN_DIR}"
    COMMAND ${VESPER_LOWDOWN} -s -Tman -m "title:${_program}" -m "section:1"
            -M "source:vesper-native ${CMAKE_PROJECT_VERSION}" -o "${_page}" "${_source}"
    COMMAND ${VESPER_GZIP} -9nf "${_page}"
    DEPENDS "${_source}"
    COMMENT "Manual page ${_program}(1) from doc/${_program}.md"
    VERBATIM)
  list(APPEND VESPER_MAN_PAGES "${_page}.gz")
  install(FILES "${_page}.gz" DESTINATION share/man/man1)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${VESPER_MAN_PAGES})
