# install.cmake - what `cmake --install` puts where, and the files that let
# other projects find the engine: the CMake package (find_package(ndx) giving
# ndx::ndx), a pkg-config file and, over the shared library, the Python module.
include(CMakePackageConfigHelpers)

set(NDX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ndx CACHE STRING
  "Where the CMake package files are installed, below the prefix")
set(NDX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
  "Where ndx.pc is installed, below the prefix")
set(NDX_PYTHON_DIR lib/python3/dist-packages CACHE STRING
  "Where the Python module is installed, below the prefix")
if(NDX_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set(NDX_PYTHON_DEFAULT ON)
else()
  set(NDX_PYTHON_DEFAULT OFF)
endif()
option(NDX_PYTHON "Install the Python module (needs the shared library)" ${NDX_PYTHON_DEFAULT})

# Library and header.
install(TARGETS ndx_engine EXPORT ndxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES engine/ndx.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Programs, the lister's upper-case name (a symbolic link) and the man pages.
# Installed programs find a shared engine beside them, relative to their folder.
# Programs with the static engine carry no search path at all: a build-tree
# path held in reserve for the installed one would be empty entries, which
# the loader takes for the current folder.
if(NDX_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  file(RELATIVE_PATH NDX_BIN_TO_LIB ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set(NDX_PROGRAM_RPATH "$ORIGIN/${NDX_BIN_TO_LIB}")
  set_target_properties(quintaro PROPERTIES INSTALL_RPATH "${NDX_PROGRAM_RPATH}")
  if(TARGET ndx_tool)
    set_target_properties(ndx_tool PROPERTIES INSTALL_RPATH "${NDX_PROGRAM_RPATH}")
  endif()
endif()
install(TARGETS quintaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES $<TARGET_FILE_DIR:quintaro>/QUINTARO DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ndx_tool)
  install(TARGETS ndx_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(page IN ITEMS ndx.1 quintaro.1)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page})
    install(FILES man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# CMake package.
install(EXPORT ndxTargets NAMESPACE ndx:: FILE ndxTargets.cmake DESTINATION ${NDX_CMAKE_DIR})
configure_package_config_file(cmake/ndxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ndxConfig.cmake INSTALL_DESTINATION ${NDX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ndxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ndxConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ndxConfigVersion.cmake DESTINATION ${NDX_CMAKE_DIR})

# pkg-config, relocatable: the prefix is found from the .pc file's own folder.
# The engine is C++: a static link needs the C++ runtime and libm (pkg-config
# --static adds them; the shared library carries them itself).
file(RELATIVE_PATH NDX_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${NDX_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" NDX_PC_TO_PREFIX "${NDX_PC_TO_PREFIX}")
set(NDX_PC_LIBS_PRIVATE "-lstdc++ -lm")
configure_file(cmake/ndx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ndx.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ndx.pc DESTINATION ${NDX_PKGCONFIG_DIR})

# Python module: the package, and where it finds the library relative to itself.
if(NDX_PYTHON)
  file(RELATIVE_PATH NDX_PY_TO_LIB ${CMAKE_INSTALL_PREFIX}/${NDX_PYTHON_DIR}/ndx ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  configure_file(cmake/_location.py.in ${CMAKE_CURRENT_BINARY_DIR}/python/_location.py @ONLY)
  install(DIRECTORY python/ndx/ DESTINATION ${NDX_PYTHON_DIR}/ndx
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_location.py DESTINATION ${NDX_PYTHON_DIR}/ndx)
endif()
