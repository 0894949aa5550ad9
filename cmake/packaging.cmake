# The program, its manual page and, in doc/pcxconv/, the licence and the
# changelog, in the forms a Debian package wants: a copyright file in the
# machine-readable format, and the changelog in Debian's format, which like
# the manual page is compressed with gzip -9n (no name, no time stamp).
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
add_custom_command(OUTPUT doc/pcxconv.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/pcxconv.1 doc/pcxconv.1
  COMMAND ${GZIP_PROGRAM} -9nf doc/pcxconv.1
  DEPENDS doc/pcxconv.1
  COMMENT "Compressing the manual page" VERBATIM)
add_custom_command(OUTPUT doc/changelog.gz
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/debian-changelog.sh
          ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_NAME} ${PCXCONV_MAINTAINER}
          doc/changelog.gz
  DEPENDS CHANGELOG.md packaging/debian-changelog.sh
  COMMENT "Writing the package's changelog" VERBATIM)
add_custom_target(pcxconv_docs ALL DEPENDS
  ${PROJECT_BINARY_DIR}/doc/pcxconv.1.gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)

# Installed directories are rwxr-xr-x whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS pcxconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}")
set(installed_binaries "\"${installed}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:pcxconv>\"")
if(NOT PCXCONV_STATIC)
  # Read, not run: a shared object needs no execute bit.
  install(TARGETS pcxconv_png LIBRARY DESTINATION ${PCXCONV_MODULE_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(TARGETS pcxconv_png_decoder LIBRARY DESTINATION ${PCXCONV_MODULE_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  string(APPEND installed_binaries
         " \"${installed}/${PCXCONV_MODULE_DIR}/$<TARGET_FILE_NAME:pcxconv_png>\"")
  string(APPEND installed_binaries
         " \"${installed}/${PCXCONV_MODULE_DIR}/$<TARGET_FILE_NAME:pcxconv_png_decoder>\"")
endif()
# A stripped install (the package, make install) also drops the compilers'
# version strings, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
              ${installed_binaries}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${PROJECT_BINARY_DIR}/doc/pcxconv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})

# The Debian package (make package) holds what the install step places,
# with the binary stripped. It is reproducible: cpack_project_config.cmake
# sets SOURCE_DATE_EPOCH, from which the DEB generator takes every time in
# the package; owners are root, and the members are in a fixed order. Only
# the mode of the debian-binary member follows the umask, so make package
# runs cpack with umask 022.
configure_file(packaging/cpack_project_config.cmake.in cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pcxconv)
set(CPACK_PACKAGE_CONTACT "${PCXCONV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert PCX images to PPM or PNG")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pcxconv reads one PCX image (monochrome, 4- and 16-colour planar or packed,\n256-colour, true colour with or without intensity) and writes it as a raw PPM\nimage or as a PNG image on standard output; a PNG of a paletted image keeps\nits palette and every pixel's index. It converts many files into a folder\nas well.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the binary's libraries
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
