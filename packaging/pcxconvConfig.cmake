# find_package(pcxconv): the imported targets pcxconv::pcxconv, the shared
# library, and pcxconv::static, the static one, which needs the threads
# library too.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/pcxconvTargets.cmake")
