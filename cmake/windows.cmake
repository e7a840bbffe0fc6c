# The Windows builds, 32-bit (i686) and 64-bit (x86_64): the libraries call the
# real Win32 API and carry their version resource compiled by the toolchain's
# resource compiler. What differs between the two widths is data: the module
# definition with each width's decorated names, the target an MSVC compiler of
# that width is (for the export check) and Wine's architecture.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(SCN_WINDOWS_ARCH x86_64)
  set(SCN_WINE_ARCH win64)
else()
  set(SCN_WINDOWS_ARCH i686)
  set(SCN_WINE_ARCH win32)
endif()
set(SCN_EXPORT_DEF ${CMAKE_CURRENT_SOURCE_DIR}/cmake/exports-${SCN_WINDOWS_ARCH}.def)
set(SCN_MSVC_TARGET ${SCN_WINDOWS_ARCH}-pc-windows-msvc)
# zlib (scn.exe's PNG images) is the toolchain's static one: the programs
# need no zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)

function(scn_platform_library name directory)
  target_sources(${name} PRIVATE ${directory}/version.rc)
  target_link_libraries(${name} PRIVATE kernel32 version)
  # The C++ runtime goes into the DLL, so that it needs only system DLLs; the
  # module definition names every export, so nothing else is exported.
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ ${SCN_EXPORT_DEF})
  set_target_properties(${name} PROPERTIES PREFIX "" LINK_DEPENDS ${SCN_EXPORT_DEF})
endfunction()
