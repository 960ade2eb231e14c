# The Pomrix library as a CMake package: find_package(Pomrix) gives the
# target Pomrix::pomrix, with the libraries it needs. Everything is found
# from where this file lies (an installation moved or copied elsewhere
# serves as well), and the system's libraries on the host's own machine.
include(CMakeFindDependencyMacro)
find_dependency(JPEG)
find_dependency(BZip2)
find_dependency(Threads)
# CBFlib as the library was built with it: the static archive first (the
# shared one loads HDF5 and its network stack at every start).
if(NOT TARGET Pomrix::cbf)
  find_library(POMRIX_CBF_LIBRARY NAMES libcbf.a cbf)
  find_library(POMRIX_DEFLATE_LIBRARY NAMES deflate)
  if(NOT POMRIX_CBF_LIBRARY OR NOT POMRIX_DEFLATE_LIBRARY)
    set(Pomrix_FOUND FALSE)
    set(Pomrix_NOT_FOUND_MESSAGE "Pomrix needs CBFlib (libcbf) and libdeflate, not found here")
    return()
  endif()
  add_library(Pomrix::cbf UNKNOWN IMPORTED)
  set_target_properties(Pomrix::cbf PROPERTIES IMPORTED_LOCATION "${POMRIX_CBF_LIBRARY}")
  add_library(Pomrix::deflate UNKNOWN IMPORTED)
  set_target_properties(Pomrix::deflate PROPERTIES IMPORTED_LOCATION "${POMRIX_DEFLATE_LIBRARY}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/PomrixTargets.cmake)
