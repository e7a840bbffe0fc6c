# The Windows package of the build's width, one zip (CPack):
#   SP_SCSI.dll SP_QZUSB.dll SP_USB.dll scn.exe   the product DLLs and the host tool
#   bench/                                        the bench variants and scnplatform.dll
#   include/scn/scn.h                             the header for hosts
#   lib/msvc/SP_*.lib                             import libraries for MSVC hosts
#   lib/mingw/libSP_*.dll.a                       import libraries for mingw hosts
#   examples/                                     the example benches and recordings,
#                                                 and the example host (examples/host)
#   README.txt                                    for Windows developers
#   LICENSE.txt, THIRD-PARTY.txt                  the project's licence (MIT), the
#                                                 code of others linked in and theirs
# (the import libraries are made in windows.cmake).
install(FILES $<TARGET_FILE:SP_SCSI> $<TARGET_FILE:SP_QZUSB> $<TARGET_FILE:SP_USB> DESTINATION .)
install(PROGRAMS $<TARGET_FILE:scn> DESTINATION .)
install(FILES $<TARGET_FILE:SP_SCSI_bench> $<TARGET_FILE:SP_QZUSB_bench> $<TARGET_FILE:SP_USB_bench>
  DESTINATION bench)
if(TARGET scnplatform)
  install(FILES $<TARGET_FILE:scnplatform> DESTINATION bench)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/scn/scn.h DESTINATION include/scn)
install(FILES ${SCN_MSVC_IMPORT_LIBS} DESTINATION lib/msvc)
install(FILES ${SCN_MINGW_IMPORT_LIBS} DESTINATION lib/mingw)
file(GLOB example_benches ${PROJECT_SOURCE_DIR}/examples/*.json)
file(GLOB example_recordings ${PROJECT_SOURCE_DIR}/examples/recordings/*.scnrec)
install(FILES ${example_benches} DESTINATION examples)
install(FILES ${example_recordings} DESTINATION examples/recordings)
install(FILES ${PROJECT_SOURCE_DIR}/examples/windows/scan_host.c DESTINATION examples/host)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/README-windows.txt DESTINATION . RENAME README.txt)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/THIRD-PARTY-windows.txt DESTINATION . RENAME THIRD-PARTY.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME scanner-libraries)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME scanner-libraries-${PROJECT_VERSION}-${SCN_WINE_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
