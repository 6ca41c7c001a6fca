# library.cmake - the engine library.
#
# The sources are compiled once (position independent) into ndx_objects; from
# them come
#   ndx_engine   the public library, libndx.a or, with BUILD_SHARED_LIBS,
#                libndx.so.<major> that exports the ndx_* interface only;
#                named ndx::ndx inside this project and for its users;
#   ndx::internal a static library with every internal symbol, for the tests
#                (the same target as ndx_engine in a static build).
# Apart from them, ndx::test_platforms holds the platforms that inject faults
# and power loss, over ndx::internal; only tests and fuzz bodies link it.

include(GNUInstallDirs)

add_library(ndx_objects OBJECT ${NDX_ENGINE_SOURCES})
set_target_properties(ndx_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(ndx_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/engine)

# Optimisation across the engine's files at link time (GCC's LTO): an add or a
# find passes through a dozen small functions of five layers, which the
# compiler can only inline across files when it sees them all (about a tenth
# fewer instructions an operation). The objects are fat: they carry machine
# code beside the compiler's intermediate form, so that libndx.a also links
# into programs built without LTO or by another compiler. The links of this
# project (the shared library, the programs, the tests) optimise across the
# engine; an installed static engine is optimised where its user asks for it.
# Off in Debug, sanitizer and fuzz builds, and where the toolchain cannot do it.
set(NDX_LTO_DEFAULT OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT NDX_SANITIZE
   AND NOT NDX_FUZZ)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT NDX_LTO_SUPPORTED LANGUAGES CXX)
  set(NDX_LTO_DEFAULT ${NDX_LTO_SUPPORTED})
endif()
option(NDX_LTO "Optimise the engine across its files at link time (GCC)" ${NDX_LTO_DEFAULT})
if(NDX_LTO)
  # The engine's functions are not meant to be replaced from outside (the
  # shared library exports the C interface only): calls among them may be
  # inlined although the code is position independent.
  target_compile_options(ndx_objects PRIVATE -flto=auto -ffat-lto-objects -fno-semantic-interposition)
endif()

# GCC on x86 expands a copy or fill whose length it does not know, knows only
# to be bounded, or knows to be large (a node's 1 KiB) in place as a string
# instruction (rep movs, rep stos), which starts slowly for the short keys and
# records the engine copies and is slower than the C library's copy for the
# nodes it moves; with the whole engine in view at link time it found many
# more such copies (1M sequential appends about a fifth slower than through
# the C library). The C library's functions, chosen for the processor at load,
# do these copies (as Clang leaves them to it by itself).
set(NDX_STRINGOPS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-mstringop-strategy=libcall NDX_HAS_LIBCALL_STRINGOPS)
  if(NDX_HAS_LIBCALL_STRINGOPS)
    set(NDX_STRINGOPS -mstringop-strategy=libcall)
    target_compile_options(ndx_objects PRIVATE ${NDX_STRINGOPS})
  endif()
endif()

add_library(ndx_engine $<TARGET_OBJECTS:ndx_objects>)
add_library(ndx::ndx ALIAS ndx_engine)
set_target_properties(ndx_engine PROPERTIES
  OUTPUT_NAME ndx
  EXPORT_NAME ndx
  LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(ndx_engine PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/engine>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(NDX_LTO)
  # Inside this build every link of the engine optimises across it. The
  # compiler's warnings of that optimisation come at the link, where warnings
  # as errors must be asked for again.
  set(NDX_LTO_LINK -flto=auto ${NDX_STRINGOPS} $<$<BOOL:${NDX_WERROR}>:-Werror>)
  target_link_options(ndx_engine PRIVATE ${NDX_LTO_LINK})
  target_link_options(ndx_engine INTERFACE $<BUILD_INTERFACE:${NDX_LTO_LINK}>)
endif()

get_target_property(NDX_LIBRARY_TYPE ndx_engine TYPE)
if(NDX_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  # Only the C interface (extern "C" ndx_*) leaves the shared library; every
  # C++ symbol of the engine stays inside it.
  set(NDX_EXPORT_MAP ${CMAKE_CURRENT_SOURCE_DIR}/cmake/ndx.map)
  target_link_options(ndx_engine PRIVATE
    "LINKER:--version-script=${NDX_EXPORT_MAP}" "LINKER:--no-undefined")
  set_property(TARGET ndx_engine APPEND PROPERTY LINK_DEPENDS ${NDX_EXPORT_MAP})
  target_link_libraries(ndx_engine PRIVATE m)
  add_library(ndx_internal STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:ndx_objects>)
  target_include_directories(ndx_internal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/engine)
  if(NDX_LTO)
    target_link_options(ndx_internal INTERFACE ${NDX_LTO_LINK})
  endif()
  set_target_properties(ndx_internal PROPERTIES LINKER_LANGUAGE CXX)
  add_library(ndx::internal ALIAS ndx_internal)
else()
  # A static engine needs the C++ runtime and libm from whoever links it, a C
  # program included (a C++ link brings the runtime by itself, shared or, with
  # -static-libstdc++, built in).
  target_link_libraries(ndx_engine INTERFACE $<$<LINK_LANGUAGE:C>:stdc++> m)
  add_library(ndx::internal ALIAS ndx_engine)
endif()

# The fault and power-loss platforms: never installed, built only when a test
# or fuzz body links them.
add_library(ndx_test_platforms STATIC EXCLUDE_FROM_ALL ${NDX_TEST_PLATFORM_SOURCES})
target_link_libraries(ndx_test_platforms PUBLIC ndx::internal)
add_library(ndx::test_platforms ALIAS ndx_test_platforms)
