# libpcxconv for other programs: the shared library libpcxconv.so.MAJOR,
# built from the same sources as the static libpcxconv.a (pcxconv_library),
# the header <pcxconv.h>, pcxconv.pc for pkg-config and a CMake package
# for find_package(pcxconv). What each file is, and when MAJOR changes, is
# on the developers' page.

# The library's own version, apart from the program's: MAJOR is the
# SONAME's and goes up only when a program built against the library could
# break with the new one; MINOR when calls are added.
set(PCXCONV_LIBRARY_MAJOR 1)
set(PCXCONV_LIBRARY_MINOR 0)
# Exports the API's calls alone, each with its version node.
set(PCXCONV_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/pcx/pcxconv.map)
set(PCXCONV_HEADER ${PROJECT_SOURCE_DIR}/pcx/pcxconv.h)

# The folders the static library's users include from are the source
# tree's in the build, and the installed header's folder once installed.
get_target_property(build_folders pcxconv_library INTERFACE_INCLUDE_DIRECTORIES)
list(TRANSFORM build_folders REPLACE "^(.+)$" "$<BUILD_INTERFACE:\\1>")
set_target_properties(pcxconv_library PROPERTIES EXPORT_NAME static
  INTERFACE_INCLUDE_DIRECTORIES "${build_folders};$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

# The fully static build is for the benchmark and has no shared library.
if(NOT PCXCONV_STATIC)
  add_library(pcxconv_shared SHARED ${PCXCONV_LIBRARY_SOURCES})
  set_target_properties(pcxconv_shared PROPERTIES
    OUTPUT_NAME pcxconv EXPORT_NAME pcxconv
    VERSION ${PCXCONV_LIBRARY_MAJOR}.${PCXCONV_LIBRARY_MINOR}.0
    SOVERSION ${PCXCONV_LIBRARY_MAJOR}
    LINK_DEPENDS ${PCXCONV_VERSION_SCRIPT})
  # The static library's compile settings, so that both are built alike.
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
    get_target_property(value pcxconv_library ${property})
    if(value)
      set_property(TARGET pcxconv_shared PROPERTY ${property} "${value}")
    endif()
  endforeach()
  target_include_directories(pcxconv_shared INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/pcx>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # Position-independent, after the -fPIE of the hardening.
  target_compile_options(pcxconv_shared PRIVATE -fPIC)
  target_link_options(pcxconv_shared PRIVATE
    "LINKER:--version-script=${PCXCONV_VERSION_SCRIPT}" LINKER:--as-needed)
  # Every symbol resolved at link time, except in the sanitizer builds,
  # whose runtime only the program links.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(pcxconv_shared PRIVATE LINKER:--no-undefined)
  endif()
  # As for the modules: nothing of the C++ runtime needed beside it.
  if(PCXCONV_STATIC_LIBSTDCXX)
    target_link_options(pcxconv_shared PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endif()
