# Installing for a host developer: the libraries with their sonames, the
# platform library they call, the public headers, the log formatter for hosts,
# scn (and scnd), the man pages, the example benches, pkg-config files, a CMake
# package (find_package(Scn [COMPONENTS ...]) gives Scn::SP_SCSI, Scn::SP_QZUSB,
# Scn::SP_USB, Scn::logformat and Scn::headers) and the SANE backend.
#
# Every file belongs to an install component named after the Debian package
# that ships it (cmake/debian_package.cmake): one per shared library soname,
# libscn-dev, scn-tools and libsane-scn. cmake --install installs them all.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(SP_SCSI PROPERTIES VERSION 2.0.0.1 SOVERSION 2)
set_target_properties(SP_QZUSB PROPERTIES VERSION 2.0.0.2 SOVERSION 2)
set_target_properties(SP_USB PROPERTIES VERSION 2.0.0.7 SOVERSION 2)
set_target_properties(scnplatform PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 2)
set_target_properties(scnlogformat PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 2
  EXPORT_NAME logformat)
# Installed libraries find the platform library beside them, and scn finds it in ../LIBDIR.
set_target_properties(SP_SCSI SP_QZUSB SP_USB PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(scn PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

add_library(scn_headers INTERFACE)
target_include_directories(scn_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(scn_headers PROPERTIES EXPORT_NAME headers)
foreach(library SP_SCSI SP_QZUSB SP_USB scnlogformat)
  target_link_libraries(${library} INTERFACE scn_headers)
endforeach()

# The Debian package of each library: lib + the soname's name, lower case, "_" as "-".
set(SCN_LIBRARY_PACKAGES "")
foreach(library SP_SCSI SP_QZUSB SP_USB scnplatform scnlogformat)
  string(TOLOWER "lib${library}2" package)
  string(REPLACE "_" "-" package ${package})
  set(SCN_PACKAGE_OF_${library} ${package})
  list(APPEND SCN_LIBRARY_PACKAGES ${package})
  install(TARGETS ${library} EXPORT ScnTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${package} NAMELINK_COMPONENT libscn-dev)
endforeach()
install(TARGETS scn_headers EXPORT ScnTargets INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/scn/scn.h include/scn/logformat.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/scn
  COMPONENT libscn-dev)

# The tools: scn, the network scanning server when it is built, the example
# benches (SCN_BENCH=PREFIX/share/scn/examples/bench.json), the minimal host,
# the man pages and the documentation.
install(TARGETS scn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT scn-tools)
install(FILES examples/bench.json examples/bench-faults.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/scn/examples COMPONENT scn-tools)
install(FILES examples/host/host.c examples/host/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/scn/examples/host COMPONENT scn-tools)
# The network scanning server (a daemon: SBINDIR) and its systemd unit, which
# nothing enables: the package has no maintainer script.
if(TARGET scnd)
  install(TARGETS scnd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT scn-tools)
  if(EXISTS ${PROJECT_SOURCE_DIR}/scnd/scnd.service)
    install(FILES scnd/scnd.service DESTINATION lib/systemd/system COMPONENT scn-tools)
  endif()
endif()
file(GLOB SCN_DOC_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/scn-tools COMPONENT scn-tools)
install(FILES ${SCN_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/scn-tools/docs COMPONENT scn-tools)

set(SCN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Scn)
install(EXPORT ScnTargets NAMESPACE Scn:: DESTINATION ${SCN_CMAKE_DIR} COMPONENT libscn-dev)
configure_package_config_file(cmake/ScnConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/ScnConfig.cmake
  INSTALL_DESTINATION ${SCN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ScnConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ScnConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ScnConfigVersion.cmake
  DESTINATION ${SCN_CMAKE_DIR} COMPONENT libscn-dev)

# The pkg-config files find the prefix from where they lie, so the installed
# tree can be moved.
file(RELATIVE_PATH SCN_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(library SP_SCSI SP_QZUSB SP_USB)
  set(SCN_PC_NAME ${library})
  set(SCN_PC_LIBRARY ${library})
  set(SCN_PC_DESCRIPTION "Scanner device access library ${library} (SCN_H_* interface)")
  configure_file(cmake/scn-library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${library}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${library}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT libscn-dev)
endforeach()
set(SCN_PC_NAME scn-logformat)
set(SCN_PC_LIBRARY scnlogformat)
set(SCN_PC_DESCRIPTION "Formats the scanner libraries' log lines (%S, %I64x), scn/logformat.h")
configure_file(cmake/scn-library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/scn-logformat.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/scn-logformat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT libscn-dev)

# The SANE backend in PREFIX/LIBDIR/sane (for the prefix /usr on Debian
# /usr/lib/x86_64-linux-gnu/sane, where Debian's SANE looks), with its
# configuration and the dll.d entry that names it in PREFIX/etc/sane.d, or
# /etc/sane.d for the prefix /usr; the udev rule that lets the group scanner
# reach the devices goes where udev reads it for the prefix /usr
# (/usr/lib/udev/rules.d), else into PREFIX/share/scn/udev for the
# administrator to copy. These folders are chosen when installing, as the
# prefix may be given then (cmake --install --prefix).
#
# SCN_SANE_SYSTEM=ON makes the backend of an install under another prefix
# (/usr/local) one of the system's too: a link to it in the system's SANE
# backend folder and its dll.d entry in /etc/sane.d/dll.d, so that every SANE
# program of the machine (saned, simple-scan) loads it. Through the link the
# backend still takes its libraries and scn.conf from its own prefix. An
# install script run by hand takes it too (cmake -DSCN_SANE_SYSTEM=ON -P
# cmake_install.cmake).
install(TARGETS sane-scn LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/sane NAMELINK_SKIP
  COMPONENT libsane-scn)
option(SCN_SANE_SYSTEM "Also link the installed SANE backend into the system's SANE folders" OFF)
find_package(PkgConfig REQUIRED)
pkg_get_variable(SCN_SYSTEM_SANE_LIBDIR sane-backends libdir)
if(NOT SCN_SYSTEM_SANE_LIBDIR)
  set(SCN_SYSTEM_SANE_LIBDIR /usr/${CMAKE_INSTALL_LIBDIR})
endif()
install(CODE "set(scn_sane_conf \"${PROJECT_SOURCE_DIR}/sane/scn.conf\")
  set(scn_sane_entry \"${PROJECT_BINARY_DIR}/sane/dll.d/scn\")
  set(scn_udev_rule \"${PROJECT_SOURCE_DIR}/examples/udev/60-scanner-access.rules\")
  set(scn_sane_backend \"${CMAKE_INSTALL_LIBDIR}/sane/$<TARGET_SONAME_FILE_NAME:sane-scn>\")
  if(NOT DEFINED SCN_SANE_SYSTEM)
    set(SCN_SANE_SYSTEM ${SCN_SANE_SYSTEM})
  endif()
  set(scn_system_sane_folder \"${SCN_SYSTEM_SANE_LIBDIR}/sane\")
  set(scn_datadir \"${CMAKE_INSTALL_DATADIR}\")" COMPONENT libsane-scn)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(scn_sane_config /etc/sane.d)
    set(scn_udev_folder /usr/lib/udev/rules.d)
  else()
    set(scn_sane_config ${CMAKE_INSTALL_PREFIX}/etc/sane.d)
    set(scn_udev_folder ${CMAKE_INSTALL_PREFIX}/${scn_datadir}/scn/udev)
  endif()
  file(INSTALL ${scn_sane_conf} DESTINATION "${scn_sane_config}")
  file(INSTALL ${scn_sane_entry} DESTINATION "${scn_sane_config}/dll.d")
  file(INSTALL ${scn_udev_rule} DESTINATION "${scn_udev_folder}")
  set(backend "${CMAKE_INSTALL_PREFIX}/${scn_sane_backend}")
  get_filename_component(name "${backend}" NAME)
  if(SCN_SANE_SYSTEM AND NOT "${backend}" STREQUAL "${scn_system_sane_folder}/${name}")
    message(STATUS "Linking: $ENV{DESTDIR}${scn_system_sane_folder}/${name} -> ${backend}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${scn_system_sane_folder}")
    file(CREATE_LINK "${backend}" "$ENV{DESTDIR}${scn_system_sane_folder}/${name}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${scn_system_sane_folder}/${name}")
    if(NOT scn_sane_config STREQUAL "/etc/sane.d")
      file(INSTALL ${scn_sane_entry} DESTINATION /etc/sane.d/dll.d)
    endif()
  endif()
]] COMPONENT libsane-scn)

include(cmake/man_pages.cmake)
include(cmake/debian_package.cmake)
