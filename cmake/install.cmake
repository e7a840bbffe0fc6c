# Installing for a host developer: the libraries with their sonames, the
# platform library they call, the public headers, the log formatter for hosts,
# scn, the example benches, pkg-config files and a CMake package
# (find_package(Scn [COMPONENTS ...]) gives Scn::SP_SCSI, Scn::SP_QZUSB,
# Scn::SP_USB, Scn::logformat and Scn::headers).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(SP_SCSI PROPERTIES VERSION 2.0.0.1 SOVERSION 2)
set_target_properties(SP_QZUSB PROPERTIES VERSION 2.0.0.2 SOVERSION 2)
set_target_properties(SP_USB PROPERTIES VERSION 2.0.0.7 SOVERSION 2)
set_target_properties(scnplatform PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 2)
set_target_properties(scnlogformat PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 2
  EXPORT_NAME logformat)
# Installed libraries find the platform library beside them, and scn finds it in ../lib.
set_target_properties(SP_SCSI SP_QZUSB SP_USB PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(scn PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

add_library(scn_headers INTERFACE)
target_include_directories(scn_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(scn_headers PROPERTIES EXPORT_NAME headers)
foreach(library SP_SCSI SP_QZUSB SP_USB scnlogformat)
  target_link_libraries(${library} INTERFACE scn_headers)
endforeach()

install(TARGETS SP_SCSI SP_QZUSB SP_USB scnplatform scnlogformat scn_headers EXPORT ScnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS scn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/scn/scn.h include/scn/logformat.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/scn)
# The example benches (SCN_BENCH=PREFIX/share/scn/examples/bench.json), the
# minimal host and the udev rule for real scanners.
install(FILES examples/bench.json examples/bench-faults.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/scn/examples)
install(FILES examples/host/host.c examples/host/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/scn/examples/host)
install(FILES examples/udev/60-scanner-access.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/scn/udev)

set(SCN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Scn)
install(EXPORT ScnTargets NAMESPACE Scn:: DESTINATION ${SCN_CMAKE_DIR})
configure_package_config_file(cmake/ScnConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/ScnConfig.cmake
  INSTALL_DESTINATION ${SCN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ScnConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ScnConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ScnConfigVersion.cmake
  DESTINATION ${SCN_CMAKE_DIR})

# The pkg-config files find the prefix from where they lie, so the installed
# tree can be moved.
file(RELATIVE_PATH SCN_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(library SP_SCSI SP_QZUSB SP_USB)
  set(SCN_PC_NAME ${library})
  set(SCN_PC_LIBRARY ${library})
  set(SCN_PC_DESCRIPTION "Scanner device access library ${library} (SCN_H_* interface)")
  configure_file(cmake/scn-library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${library}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${library}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
set(SCN_PC_NAME scn-logformat)
set(SCN_PC_LIBRARY scnlogformat)
set(SCN_PC_DESCRIPTION "Formats the scanner libraries' log lines (%S, %I64x), scn/logformat.h")
configure_file(cmake/scn-library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/scn-logformat.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/scn-logformat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The SANE backend where SANE's dll backend looks under the prefix
# (PREFIX/lib/sane; Debian's SANE searches /usr/lib/sane too), with its
# configuration and the dll.d entry that names it in PREFIX/etc/sane.d, or
# /etc/sane.d for the prefix /usr. The folder is chosen when installing, as
# the prefix may be given then (cmake --install --prefix, CPack).
install(TARGETS sane-scn LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/sane NAMELINK_SKIP)
install(CODE "set(scn_sane_conf \"${PROJECT_SOURCE_DIR}/sane/scn.conf\")
  set(scn_sane_entry \"${PROJECT_BINARY_DIR}/sane/dll.d/scn\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(scn_sane_config /etc/sane.d)
  else()
    set(scn_sane_config ${CMAKE_INSTALL_PREFIX}/etc/sane.d)
  endif()
  file(INSTALL ${scn_sane_conf} DESTINATION "${scn_sane_config}")
  file(INSTALL ${scn_sane_entry} DESTINATION "${scn_sane_config}/dll.d")
]])

include(cmake/debian_package.cmake)
