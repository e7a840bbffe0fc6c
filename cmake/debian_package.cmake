# The Debian packages of the Linux install, split as Debian splits them, built
# with Debian's own tools (dpkg-shlibdeps, dpkg-gencontrol, dpkg-deb) by
# cmake/debian/build-packages:
#
#   cmake --build build/native --target deb     (build/native/package/*.deb)
#
#   libsp-scsi2, libsp-qzusb2, libsp-usb2,      one package per shared library
#   libscnplatform2, libscnlogformat2           soname, ldconfig by its trigger
#   libscn-dev                                  headers, .so links, pkg-config
#                                               files, the CMake package
#   scn-tools                                   scn (and scnd with its unit),
#                                               man pages, examples, docs
#   libsane-scn                                 the SANE backend, its
#                                               configuration and the udev rule
#
# Each package is the install component of its name; what an install rule puts
# in no component of its own goes into scn-tools. The package descriptions are
# cmake/debian/control.in, the version and its history cmake/debian/changelog,
# the licences cmake/debian/copyright (shipped by every package).
set(SCN_PACKAGE_MAINTAINER "The scanner device access developers <developers@scanner-device-access.org>"
  CACHE STRING "The Maintainer of the Debian packages")
set(SCN_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)

# The changelog's latest entry names the version the packages are built at.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^scanner-libraries \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog's latest entry is not of version ${PROJECT_VERSION}: ${changelog_top}")
endif()
configure_file(cmake/debian/control.in ${SCN_DEBIAN_DIR}/control @ONLY)
configure_file(cmake/debian/changelog ${SCN_DEBIAN_DIR}/changelog COPYONLY)
configure_file(cmake/debian/copyright ${SCN_DEBIAN_DIR}/copyright COPYONLY)
file(REMOVE ${SCN_DEBIAN_DIR}/conffiles)  # of the package CPack made before the split

# The packages and their install components, one package a line.
set(packages "")
foreach(package ${SCN_LIBRARY_PACKAGES} libscn-dev libsane-scn)
  string(APPEND packages "${package} ${package}\n")
endforeach()
string(APPEND packages "scn-tools scn-tools Unspecified\n")
file(WRITE ${SCN_DEBIAN_DIR}/packages "${packages}")
list(JOIN SCN_LIBRARY_PACKAGES " " library_packages)
file(WRITE ${SCN_DEBIAN_DIR}/library-packages "${library_packages}\n")

add_custom_target(deb
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/debian/build-packages ${PROJECT_BINARY_DIR}
    ${PROJECT_BINARY_DIR}/package
  USES_TERMINAL
  COMMENT "Debian packages in ${PROJECT_BINARY_DIR}/package")
add_dependencies(deb SP_SCSI SP_QZUSB SP_USB scnplatform scnlogformat scn sane-scn scn_man_pages)
if(TARGET scnd)
  add_dependencies(deb scnd)
endif()
