# The Debian package of the Linux install (CPack, cpack -G DEB in the build
# tree): the three libraries, the platform library, the log formatter, scn,
# the public headers, the example benches and the SANE backend, laid out under
# /usr as Debian has it, the backend in /usr/lib/sane where Debian's SANE looks
# and its configuration in /etc/sane.d, so that once the package is installed
# scanimage -L lists the scanners.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME scanner-libraries)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Scanner libraries maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Scanner device access libraries SP_SCSI, SP_QZUSB, SP_USB, the scn tool and a SANE backend")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with DESTDIR, so that the configuration's absolute folder
# (/etc/sane.d) lands in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS sane-utils)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/sane.d/scn.conf\n/etc/sane.d/dll.d/scn\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
# Only the build's own files: not those of the tests' GoogleTest.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
