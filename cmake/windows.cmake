# The 32-bit Windows build: the libraries call the real Win32 API and carry
# their version resource compiled by the toolchain's resource compiler.
function(scn_platform_library name directory)
  target_sources(${name} PRIVATE ${directory}/version.rc)
  target_link_libraries(${name} PRIVATE kernel32 version)
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  set_target_properties(${name} PROPERTIES PREFIX "")
endfunction()
