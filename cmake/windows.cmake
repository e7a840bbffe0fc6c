# The 32-bit Windows build: the libraries call the real Win32 API and carry
# their version resource compiled by the toolchain's resource compiler.
set(SCN_EXPORT_DEF ${CMAKE_CURRENT_SOURCE_DIR}/cmake/exports.def)

function(scn_platform_library name directory)
  target_sources(${name} PRIVATE ${directory}/version.rc)
  target_link_libraries(${name} PRIVATE kernel32 version)
  # The C++ runtime goes into the DLL, so that it needs only system DLLs; the
  # module definition names every export, so nothing else is exported.
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ ${SCN_EXPORT_DEF})
  set_target_properties(${name} PROPERTIES PREFIX "" LINK_DEPENDS ${SCN_EXPORT_DEF})
endfunction()
