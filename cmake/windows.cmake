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

# A native build tree of the same sources: the tests under Wine hold the bench
# variants' scans and sessions against its scn and libraries (tests/win32).
set(SCN_NATIVE_BUILD "" CACHE PATH "a native build tree whose scn the scans and sessions under Wine are held against")

# Writes a generated file only when its content changes, and exactly as given
# (file(CONFIGURE) would take the decorated names' @...@ for variables).
function(scn_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} present)
    if(present STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

# The Win32 functions that scnplatform.dll stands in for, in this width's
# spelling: the 64-bit names carry no stdcall decoration.
set(SCN_PLATFORM_DEF_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/platform/scnplatform.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SCN_PLATFORM_DEF_SOURCE})
file(READ ${SCN_PLATFORM_DEF_SOURCE} platform_definition_source)
set(platform_definition "${platform_definition_source}")
if(SCN_WINDOWS_ARCH STREQUAL "x86_64")
  string(REGEX REPLACE "@[0-9]+" "" platform_definition "${platform_definition}")
endif()
set(SCN_PLATFORM_DEF ${CMAKE_CURRENT_BINARY_DIR}/scnplatform-${SCN_WINDOWS_ARCH}.def)
scn_write_if_changed(${SCN_PLATFORM_DEF} "${platform_definition}")

# The bench variants fill the import slots of those functions themselves, from
# the scnplatform.dll beside them (variant/load_platform.cpp, reading the list
# that the module definition gives), before the C runtime starts.
string(REGEX MATCHALL "\n[ \t]+[A-Za-z]+@[0-9]+=" platform_entries "${platform_definition_source}")
set(platform_imports "")
foreach(entry ${platform_entries})
  string(REGEX REPLACE "^\n[ \t]+([A-Za-z]+)@([0-9]+)=$" "SCN_PLATFORM_IMPORT(\\1, \\2)" line "${entry}")
  string(APPEND platform_imports "${line}\n")
endforeach()
set(SCN_VARIANT_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/variant)
scn_write_if_changed(${SCN_VARIANT_GENERATED}/platform_imports.inc "${platform_imports}")
set(SCN_BENCH_DIR ${PROJECT_BINARY_DIR}/bench)
add_library(scn_variant_loader OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/variant/load_platform.cpp)
target_include_directories(scn_variant_loader PRIVATE ${SCN_VARIANT_GENERATED})
target_compile_options(scn_variant_loader PRIVATE ${SCN_WARNINGS})
if(SCN_WINDOWS_ARCH STREQUAL "x86_64")
  set(SCN_VARIANT_ENTRY ScnVariantEntry)
else()
  set(SCN_VARIANT_ENTRY _ScnVariantEntry@12)
endif()

# The import libraries of the Windows package, for MSVC hosts and for mingw
# hosts (cmake/windows_package.cmake).
# Both are made from the module definition of the width: the
# MSVC ones by llvm-dlltool, naming the exports as an MSVC compiler names the
# header's declarations; the mingw ones by the toolchain's dlltool, binding
# this toolchain's names of the same functions to those exports.
set(SCN_IMPORT_LIB_DIR ${PROJECT_BINARY_DIR}/lib)
file(MAKE_DIRECTORY ${SCN_IMPORT_LIB_DIR}/msvc ${SCN_IMPORT_LIB_DIR}/mingw)
find_program(SCN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(NOT SCN_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found (Debian package llvm): the MSVC import libraries need it")
endif()
if(SCN_WINDOWS_ARCH STREQUAL "x86_64")
  set(msvc_machine i386:x86-64)
else()
  set(msvc_machine i386)
endif()

# The mingw hosts' module definition: each decorated export is imported under
# the name this toolchain gives the function ("internal == external").
file(READ ${SCN_EXPORT_DEF} export_definition)
string(REGEX REPLACE "\n([ \t]+)([^;=\n \t]+)=([^\n \t]+)" "\n\\1\\3 == \\2" mingw_definition
  "${export_definition}")
set(SCN_MINGW_IMPORT_DEF ${CMAKE_CURRENT_BINARY_DIR}/exports-${SCN_WINDOWS_ARCH}-mingw.def)
scn_write_if_changed(${SCN_MINGW_IMPORT_DEF} "${mingw_definition}")

set(SCN_MSVC_IMPORT_LIBS "")
set(SCN_MINGW_IMPORT_LIBS "")
foreach(library SP_SCSI SP_QZUSB SP_USB)
  set(msvc ${SCN_IMPORT_LIB_DIR}/msvc/${library}.lib)
  set(mingw ${SCN_IMPORT_LIB_DIR}/mingw/lib${library}.dll.a)
  add_custom_command(OUTPUT ${msvc} ${mingw}
    COMMAND ${SCN_LLVM_DLLTOOL} -m ${msvc_machine} -d ${SCN_EXPORT_DEF} -D ${library}.dll -l ${msvc}
    COMMAND ${CMAKE_DLLTOOL} -d ${SCN_MINGW_IMPORT_DEF} -D ${library}.dll -l lib${library}.dll.a
    WORKING_DIRECTORY ${SCN_IMPORT_LIB_DIR}/mingw
    DEPENDS ${SCN_EXPORT_DEF} ${SCN_MINGW_IMPORT_DEF}
    COMMENT "Import libraries of ${library}.dll for MSVC and mingw hosts")
  list(APPEND SCN_MSVC_IMPORT_LIBS ${msvc})
  list(APPEND SCN_MINGW_IMPORT_LIBS ${mingw})
endforeach()
add_custom_target(scn_import_libraries ALL DEPENDS ${SCN_MSVC_IMPORT_LIBS} ${SCN_MINGW_IMPORT_LIBS})

# scn_windows_dll(TARGET DIRECTORY): what a scanner DLL is linked
# with: its version resource, the system libraries and its exports.
function(scn_windows_dll name directory)
  target_sources(${name} PRIVATE ${directory}/version.rc)
  target_link_libraries(${name} PRIVATE kernel32 version)
  # The C++ runtime goes into the DLL, so that it needs only system DLLs; the
  # module definition names every export, so nothing else is exported.
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ ${SCN_EXPORT_DEF})
  set_target_properties(${name} PROPERTIES PREFIX "" LINK_DEPENDS ${SCN_EXPORT_DEF})
endfunction()

# The product DLL, and its bench variant of the same objects, exports and
# version resource, built into bench/ under the same name, whose calls of the
# subset go to scnplatform.dll in place of KERNEL32.
function(scn_platform_library name directory)
  scn_windows_dll(${name} ${directory})
  add_library(${name}_bench SHARED $<TARGET_OBJECTS:${name}_objects> $<TARGET_OBJECTS:scn_frame>
    $<TARGET_OBJECTS:scn_variant_loader>)
  scn_windows_dll(${name}_bench ${directory})
  target_link_options(${name}_bench PRIVATE -Wl,-e,${SCN_VARIANT_ENTRY})
  set_target_properties(${name}_bench PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${SCN_BENCH_DIR} ARCHIVE_OUTPUT_DIRECTORY ${SCN_BENCH_DIR})
endfunction()

# scnplatform.dll goes beside the bench variants, once the whole tree has
# defined its targets.
function(scn_bench_folder)
  if(TARGET scnplatform)
    add_custom_target(scn_bench ALL
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:scnplatform> ${SCN_BENCH_DIR}/
      COMMENT "scnplatform.dll beside the bench variants")
    add_dependencies(scn_bench scnplatform SP_SCSI_bench SP_QZUSB_bench SP_USB_bench)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL scn_bench_folder)

# The platform library as scnplatform.dll: the Win32 front, its
# instrumentation, the device-class rules, recording and replay, and the
# backends side by side: the simulated bench and the machine's own devices
# through the system (platform/windows). It exports the Win32 functions it
# serves by the module definition of its width, under their undecorated
# system names (a 32-bit link kills the stdcall decoration of the exported
# names), defined inside as scn_NAME, so that the DLL itself calls the
# system's. Its objects are a library of their own, for test programs that
# link them.
file(GLOB SCN_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/front/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/front/windows/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/instrument/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/classes/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/recording/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/replay/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/bench/*.cpp)
# The front's Linux parts: modules (platform/front/windows has Windows' own)
# and the version resources of ELF files.
list(REMOVE_ITEM SCN_PLATFORM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/front/module.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/front/version_resource.cpp)
add_library(scnplatform_objects OBJECT ${SCN_PLATFORM_SOURCES})
scn_include_view(scnplatform_objects platform)
# nlohmann/json is header-only: the system's copy, seen through a link in the
# view so that the toolchain's own headers stay first.
find_path(SCN_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${SCN_NLOHMANN_INCLUDE}/nlohmann
  ${PROJECT_BINARY_DIR}/include-views/scnplatform_objects/nlohmann SYMBOLIC)
target_compile_options(scnplatform_objects PRIVATE ${SCN_WARNINGS})
add_library(scnplatform SHARED $<TARGET_OBJECTS:scnplatform_objects>)
# Recordings may be gzip-compressed: zlib, the toolchain's static one.
find_package(ZLIB REQUIRED)
target_link_libraries(scnplatform PRIVATE ZLIB::ZLIB)
# The 32-bit DLL's entry point gives back the runtime's semaphores as it
# unloads (platform/front/windows/runtime_semaphores.cpp).
set(SCN_PLATFORM_LINK_OPTIONS -static -static-libgcc -static-libstdc++ ${SCN_PLATFORM_DEF}
  $<$<STREQUAL:${SCN_WINDOWS_ARCH},i686>:-Wl,--kill-at -Wl,-e,_ScnPlatformEntry@12>)
target_link_options(scnplatform PRIVATE ${SCN_PLATFORM_LINK_OPTIONS})
set_target_properties(scnplatform PROPERTIES PREFIX "" LINK_DEPENDS ${SCN_PLATFORM_DEF})

# The same functions as an importer names them (the published stdcall names,
# CloseHandle@4, in a 32-bit build; the plain names in a 64-bit one), and an
# import library of them: a program or DLL linked against it ahead of
# kernel32 calls scnplatform.dll for each of them (dlltool's -k keeps the
# decoration out of the names imported).
set(SCN_PLATFORM_IMPORT_DEF ${PROJECT_BINARY_DIR}/scnplatform-imports.def)
string(REGEX REPLACE "=scn_[A-Za-z]+(@[0-9]+)?" "" scn_platform_imports "${platform_definition}")
file(CONFIGURE OUTPUT ${SCN_PLATFORM_IMPORT_DEF} CONTENT "${scn_platform_imports}" @ONLY)
find_program(SCN_DLLTOOL NAMES ${SCN_WINDOWS_ARCH}-w64-mingw32-dlltool REQUIRED)
set(SCN_PLATFORM_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/libscnplatform-imports.a)
add_custom_command(OUTPUT ${SCN_PLATFORM_IMPORT_LIBRARY}
  COMMAND ${SCN_DLLTOOL} -d ${SCN_PLATFORM_IMPORT_DEF} -l ${SCN_PLATFORM_IMPORT_LIBRARY} -k
  DEPENDS ${SCN_PLATFORM_IMPORT_DEF}
  COMMENT "Import library of scnplatform.dll")
add_custom_target(scnplatform_import_library DEPENDS ${SCN_PLATFORM_IMPORT_LIBRARY})
add_library(scnplatform_imports INTERFACE)
add_dependencies(scnplatform_imports scnplatform_import_library scnplatform)
target_link_libraries(scnplatform_imports INTERFACE ${SCN_PLATFORM_IMPORT_LIBRARY})
