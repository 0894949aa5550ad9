# Run by cpack once it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# amends the control part of the library's packages where the DEB
# generator of Debian 12's CMake can't be told what to write. It gives them
# the field Multi-Arch: same, and takes from the shared library's package
# the maintainer scripts that call ldconfig (a dpkg trigger, in its
# control part, runs it instead). The files and their md5sums stay as they
# are; the members keep the package's time and root as owner, so the
# packages stay reproducible.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "_.*" "" name "${name}")
  if(NOT name IN_LIST CPACK_PCXCONV_MULTIARCH_PACKAGES)
    continue()
  endif()
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/amend-${name}")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/control")
  execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${work}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND tar -xzf ../control.tar.gz WORKING_DIRECTORY "${work}/control"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${work}/control/postinst" "${work}/control/postrm")
  file(READ "${work}/control/control" control)
  string(REPLACE "\nSection: " "\nMulti-Arch: same\nSection: " control "${control}")
  file(WRITE "${work}/control/control" "${control}")
  file(GLOB members RELATIVE "${work}/control" "${work}/control/*")
  list(SORT members)
  list(TRANSFORM members PREPEND "./")
  # Every member left is a plain file, rw-r--r--.
  execute_process(
    COMMAND tar -c --format=gnu --owner=0 --group=0 --numeric-owner --mode=u=rw,go=r
            "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -f ../control.tar ${members}
    WORKING_DIRECTORY "${work}/control" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${work}/control.tar.gz")
  execute_process(COMMAND gzip -9n control.tar WORKING_DIRECTORY "${work}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB data RELATIVE "${work}" "${work}/data.tar.*")
  # ar's deterministic mode: owner 0, mode rw-r--r--, and time 0.
  file(REMOVE "${package}")
  execute_process(COMMAND ar rcD "${package}" debian-binary control.tar.gz ${data}
                  WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
