# find_package(pcxconv): the imported targets pcxconv::pcxconv, the shared
# library, and pcxconv::static, the static one.
include("${CMAKE_CURRENT_LIST_DIR}/pcxconvTargets.cmake")
