# The Pomrix library as a CMake package: find_package(Pomrix) gives the
# target Pomrix::pomrix, with the libraries it needs.
include(CMakeFindDependencyMacro)
find_dependency(JPEG)
find_dependency(BZip2)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/PomrixTargets.cmake)
