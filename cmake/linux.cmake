# The Linux build: the libraries call the Win32 subset that libscnplatform.so
# implements, and carry their version resource in an ELF section.
find_package(nlohmann_json 3 REQUIRED)

# Libraries are installed into the system's multiarch folder where it has one
# (Debian: lib/x86_64-linux-gnu), under every prefix: Debian's dynamic loader,
# pkg-config and CMake search PREFIX/lib/x86_64-linux-gnu, and the Debian
# packages are laid out so. -DCMAKE_INSTALL_LIBDIR=lib gives the plain folder.
# A build tree configured before this choice holds GNUInstallDirs' "lib"
# (its own help text, not a value given with -D): that moves once too.
if(CMAKE_LIBRARY_ARCHITECTURE AND IS_DIRECTORY /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
   AND NOT SCN_LIBDIR_CHOSEN)
  get_property(libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR OR
     (CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND libdir_help STREQUAL "Object code libraries (lib)"))
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)" FORCE)
  endif()
  set(SCN_LIBDIR_CHOSEN ON CACHE INTERNAL "the multiarch LIBDIR was chosen once")
endif()
include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)
# Real USB scanners are reached through libusb.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
# Recordings may be gzip-compressed.
find_package(ZLIB REQUIRED)

# GCC gives the statics of inline functions and templates STB_GNU_UNIQUE
# binding, and the dynamic loader never unloads a library that has such a
# symbol: a host's dlclose would leave the platform library, its threads and
# libusb behind. Our libraries are built without that binding.
set(SCN_UNLOADABLE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
# A call into another library (a scanner library's into the platform's, the
# platform's into the C library's) jumps through its address in the global
# offset table, not through a stub of the procedure linkage table: one jump
# less on every command's road.
set(SCN_LIBRARY_CALLS -fno-plt)
target_compile_options(scn_frame PRIVATE ${SCN_UNLOADABLE} ${SCN_LIBRARY_CALLS})
set(SCN_LIBRARY_OPTIONS ${SCN_UNLOADABLE} ${SCN_LIBRARY_CALLS})

# The platform library: the Win32 front (platform/front), its instrumentation
# (platform/instrument), the device-class rules (platform/classes), recording
# and its format (platform/recording) and the backends side by side: the
# simulated bench (platform/bench, whose device kinds register themselves),
# the machine's devices (platform/linux) and the replay of a recording
# (platform/replay).
file(GLOB SCN_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/front/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/instrument/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/classes/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/recording/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/replay/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/bench/*.cpp)
add_library(scnplatform SHARED ${SCN_PLATFORM_SOURCES})
# The platform library sees its own folder only; whoever links it names the
# folders it may see itself.
scn_include_view(scnplatform platform)
target_compile_options(scnplatform PRIVATE ${SCN_WARNINGS} ${SCN_UNLOADABLE} ${SCN_LIBRARY_CALLS})
# The platform library stands for the system: everything it defines is visible,
# so another implementation can be put in its place.
set_target_properties(scnplatform PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
# Whole, not function by function: its own calls bind inside it at link time
# rather than through its procedure linkage table, and the compiler may inline
# them, which a command's path through the front, the instrumentation and the
# class rules needs (every indirect jump costs, the more under emulation).
target_compile_options(scnplatform PRIVATE -fno-semantic-interposition)
target_link_options(scnplatform PRIVATE -Wl,-Bsymbolic-functions)
target_link_libraries(scnplatform PRIVATE nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS} PkgConfig::LIBUSB ZLIB::ZLIB)

add_executable(mkversion tools/mkversion/mkversion.cpp)
target_compile_options(mkversion PRIVATE ${SCN_WARNINGS})

set(SCN_EXPORT_MAP ${CMAKE_CURRENT_SOURCE_DIR}/cmake/exports.map)

function(scn_platform_library name directory)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.cpp)
  add_custom_command(OUTPUT ${generated}
    COMMAND mkversion ${CMAKE_CURRENT_SOURCE_DIR}/${directory}/version.rc ${generated}
    DEPENDS mkversion ${CMAKE_CURRENT_SOURCE_DIR}/${directory}/version.rc
    COMMENT "Version resource of ${name}")
  target_sources(${name} PRIVATE ${generated})
  target_link_libraries(${name} PRIVATE scnplatform)
  target_compile_options(${name} PRIVATE ${SCN_UNLOADABLE})
  target_link_options(${name} PRIVATE -Wl,--version-script=${SCN_EXPORT_MAP} -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${SCN_EXPORT_MAP})
endfunction()
