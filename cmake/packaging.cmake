# The program, the library, their manual pages and, in each package's
# doc/PACKAGE/, the licence and the changelog, in the forms a Debian
# package wants: a copyright file in the machine-readable format, and the
# changelog in Debian's format, which like the manual pages is compressed
# with gzip -9n (no name, no time stamp).
set(PCXCONV_MAINTAINER "pcxconv developers <pcxconv@example.org>" CACHE STRING
    "The package's maintainer: a name and an address")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
file(STRINGS LICENSE license_lines)
list(FILTER license_lines INCLUDE REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" PCXCONV_COPYRIGHT "${license_lines}")
file(READ LICENSE license)
# The grant and the disclaimer, after the copyright line: one space before
# each line, a " ." for each empty one.
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" license "${license}")
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " PCXCONV_LICENSE_TEXT " ${license}")
configure_file(packaging/copyright.in doc/copyright @ONLY)

find_program(GZIP_PROGRAM gzip REQUIRED)
# The program's manual page and the library's.
foreach(section 1 3)
  add_custom_command(OUTPUT doc/pcxconv.${section}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/pcxconv.${section}
            doc/pcxconv.${section}
    COMMAND ${GZIP_PROGRAM} -9nf doc/pcxconv.${section}
    DEPENDS doc/pcxconv.${section}
    COMMENT "Compressing the manual page pcxconv(${section})" VERBATIM)
endforeach()
add_custom_command(OUTPUT doc/changelog.gz
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/debian-changelog.sh
          ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_NAME} ${PCXCONV_MAINTAINER}
          doc/changelog.gz
  DEPENDS CHANGELOG.md packaging/debian-changelog.sh
  COMMENT "Writing the package's changelog" VERBATIM)
add_custom_target(pcxconv_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/pcxconv.1.gz
  ${PROJECT_BINARY_DIR}/doc/pcxconv.3.gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)

# Installed directories are rwxr-xr-x whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Read, not run: a shared object needs no execute bit.
set(shared_object_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}")

# Every file is in one of three components, each a Debian package of its
# own: the program (pcxconv), the shared library (libpcxconv1) and what a
# program built on the library needs (libpcxconv-dev).
set(PCXCONV_COMPONENTS program runtime development)
set(PCXCONV_PACKAGES pcxconv libpcxconv${PCXCONV_LIBRARY_MAJOR} libpcxconv-dev)

# strip_binaries(COMPONENT [--strip-debug] FILE...): a stripped install
# (the packages, make install) also drops the compilers' version strings
# from the binaries FILE, as Debian's own packages do; from a static
# library with --strip-debug, which keeps the symbols it is linked by.
function(strip_binaries component)
  set(files "")
  foreach(file IN LISTS ARGN)
    if(file MATCHES "^--")
      string(APPEND files " ${file}")
    else()
      string(APPEND files " \"${installed}/${file}\"")
    endif()
  endforeach()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note ${files}
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

install(TARGETS pcxconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
set(program_binaries ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:pcxconv>)
if(NOT PCXCONV_STATIC)
  install(TARGETS pcxconv_png pcxconv_png_decoder
          LIBRARY DESTINATION ${PCXCONV_MODULE_DIR} COMPONENT program
          PERMISSIONS ${shared_object_permissions})
  list(APPEND program_binaries ${PCXCONV_MODULE_DIR}/$<TARGET_FILE_NAME:pcxconv_png>
       ${PCXCONV_MODULE_DIR}/$<TARGET_FILE_NAME:pcxconv_png_decoder>)
endif()
strip_binaries(program ${program_binaries})
install(FILES ${PROJECT_BINARY_DIR}/doc/pcxconv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT program)

# The library: the shared one and its link, the static one, the header,
# the pkg-config file and the CMake package. The package of the shared
# library holds the real file and the SONAME's link to it; the -dev
# package the link without a number, which the linker takes.
if(NOT PCXCONV_STATIC)
  install(TARGETS pcxconv_shared EXPORT pcxconvTargets
          LIBRARY DESTINATION ${PCXCONV_LIBRARY_DIR} COMPONENT runtime
                  NAMELINK_COMPONENT development
          PERMISSIONS ${shared_object_permissions})
  strip_binaries(runtime ${PCXCONV_LIBRARY_DIR}/$<TARGET_FILE_NAME:pcxconv_shared>)
endif()
install(TARGETS pcxconv_library EXPORT pcxconvTargets
        ARCHIVE DESTINATION ${PCXCONV_LIBRARY_DIR} COMPONENT development)
strip_binaries(development --strip-debug
               ${PCXCONV_LIBRARY_DIR}/$<TARGET_FILE_NAME:pcxconv_library>)
install(FILES ${PCXCONV_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/doc/pcxconv.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT development)
# pcxconv.pc names the folders where it is installed, so it is written at
# install time, when the prefix is known (make install PREFIX=DIR, /usr in
# the package).
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir \"${PCXCONV_LIBRARY_DIR}\")
  set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(folder libdir includedir)
    if(NOT IS_ABSOLUTE \"\${\${folder}}\")
      set(\${folder} \"\\\${prefix}/\${\${folder}}\")
    endif()
  endforeach()
  set(version \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/pcxconv.pc.in\"
                 \"${PROJECT_BINARY_DIR}/pcxconv.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${PCXCONV_LIBRARY_DIR}/pkgconfig\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pcxconv.pc\")" COMPONENT development)
# find_package(pcxconv): the targets pcxconv::pcxconv (shared) and
# pcxconv::static, found from wherever the files are installed.
set(cmake_package_dir ${PCXCONV_LIBRARY_DIR}/cmake/pcxconv)
install(EXPORT pcxconvTargets NAMESPACE pcxconv:: DESTINATION ${cmake_package_dir}
        COMPONENT development)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(cmake/pcxconvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY AnyNewerVersion)
install(FILES packaging/pcxconvConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/pcxconvConfigVersion.cmake
        DESTINATION ${cmake_package_dir} COMPONENT development)

# Each package's licence and changelog.
foreach(component package IN ZIP_LISTS PCXCONV_COMPONENTS PCXCONV_PACKAGES)
  install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The Debian packages (make package), one a component, hold what the
# install step places, with the binaries stripped. They are reproducible:
# cpack_project_config.cmake sets SOURCE_DATE_EPOCH, from which the DEB
# generator takes every time in them; owners are root, and the members are
# in a fixed order. Only the mode of the debian-binary member follows the
# umask, so make package runs cpack with umask 022.
configure_file(packaging/cpack_project_config.cmake.in cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pcxconv)
set(CPACK_PACKAGE_CONTACT "${PCXCONV_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PCXCONV_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
foreach(component package IN ZIP_LISTS PCXCONV_COMPONENTS PCXCONV_PACKAGES)
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SOURCE pcxconv)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SOURCE pcxconv)
# The library's packages get a Multi-Arch field afterwards: they can be
# installed for several architectures at once, as their files of one
# architecture are in its own folder and the others are the same for all.
set(CPACK_PCXCONV_MULTIARCH_PACKAGES libpcxconv${PCXCONV_LIBRARY_MAJOR} libpcxconv-dev)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/amend_packages.cmake)

set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "convert PCX images to PPM or PNG
pcxconv reads one PCX image (monochrome, 4- and 16-colour planar or packed,
256-colour, true colour with or without intensity) and writes it as a raw PPM
image or as a PNG image on standard output; a PNG of a paletted image keeps
its palette and every pixel's index. It converts many files into a folder
as well.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)  # Depends from the binary's libraries

set(library_description "libpcxconv decodes PCX images (monochrome, 4- and 16-colour planar or
packed, 256-colour, true colour with or without intensity) for the program
that links it: from memory, a read callback or a stream, row by row into
the caller's buffer, as palette indices or as RGB or RGBA samples. Every
error is returned with its message; limits on size and memory keep
untrusted files in bounds.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "PCX image decoding library
${library_description}
.
This package holds the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The symbols file, from which a package built on the library takes the
# version it needs of it; the shlibs file, for older tools, asks for this
# release; the trigger that runs ldconfig.
set(runtime_control ${PROJECT_SOURCE_DIR}/packaging/libpcxconv${PCXCONV_LIBRARY_MAJOR})
file(WRITE ${PROJECT_BINARY_DIR}/packaging/shlibs "libpcxconv ${PCXCONV_LIBRARY_MAJOR} \
libpcxconv${PCXCONV_LIBRARY_MAJOR} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${runtime_control}/symbols
    ${PROJECT_BINARY_DIR}/packaging/shlibs ${runtime_control}/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "PCX image decoding library - development files
${library_description}
.
This package holds the header, the static library, the manual page and
the files with which pkg-config and CMake find the library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libpcxconv${PCXCONV_LIBRARY_MAJOR} (= ${PROJECT_VERSION})")
include(CPack)
