# The man pages scn(1), scn.conf(5) and, with the server, scnd(8): each written
# once in Markdown (docs/man/NAME.SECTION.md), whose options, subcommands and
# exit codes are taken from the program's own --help and other sections from
# the docs (docs/sane.md, docs/scnd.md) when the page is built (cmake/man_page.py), so
# that page, --help and docs say the same; pandoc writes the roff. Installed
# into PREFIX/share/man by the tools' and the SANE backend's components.
find_program(SCN_PANDOC pandoc)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(NOT SCN_PANDOC)
  message(FATAL_ERROR "pandoc not found (Debian package pandoc): the man pages are built with it")
endif()

# A page's date is that of the changelog's latest entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_trailer REGEX "^ -- .*  ")
list(GET changelog_trailer 0 changelog_trailer)
string(REGEX REPLACE "^.*  [A-Za-z]+, ([0-9]+) ([A-Za-z]+) ([0-9]+) .*$" "\\1 \\2 \\3" SCN_MAN_DATE "${changelog_trailer}")

set(SCN_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# The docs pages whose sections a page may include.
file(GLOB SCN_MAN_INCLUDED_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
set(SCN_MAN_PAGES "")
# scn_man_page(NAME SECTION COMPONENT [PROGRAM TARGET]...)
function(scn_man_page name section component)
  set(page ${SCN_MAN_DIR}/${name}.${section})
  set(programs "")
  set(depends "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest program target)
    list(APPEND programs --program ${program}=$<TARGET_FILE:${target}>)
    list(APPEND depends ${target})
  endwhile()
  add_custom_command(OUTPUT ${page}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/man_page.py
      ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.md ${page} --pandoc ${SCN_PANDOC}
      --source ${PROJECT_SOURCE_DIR} --version ${PROJECT_VERSION} --date "${SCN_MAN_DATE}" ${programs}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.md ${PROJECT_SOURCE_DIR}/cmake/man_page.py
      ${SCN_MAN_INCLUDED_PAGES} ${PROJECT_SOURCE_DIR}/cmake/man_pages.cmake ${depends}
    COMMENT "Man page ${name}(${section})")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  set(SCN_MAN_PAGES ${SCN_MAN_PAGES} ${page} PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${SCN_MAN_DIR})
scn_man_page(scn 1 scn-tools scn scn)
scn_man_page(scn.conf 5 libsane-scn)
# SANE's backends have their page as sane-NAME(5): this one's is scn.conf(5).
file(WRITE ${SCN_MAN_DIR}/sane-scn.5 ".so man5/scn.conf.5\n")
install(FILES ${SCN_MAN_DIR}/sane-scn.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT libsane-scn)
if(TARGET scnd)
  scn_man_page(scnd 8 scn-tools scnd scnd)
endif()
add_custom_target(scn_man_pages ALL DEPENDS ${SCN_MAN_PAGES})
