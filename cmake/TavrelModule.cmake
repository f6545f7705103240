# One static library per source folder: tavrel_<name> from src/<name>/*.cpp.
#
#   tavrel_module(<name> [USES <folder>...] [PUBLIC <lib>...] [PRIVATE <lib>...])
#
# USES names the project folders this one builds on; each must already be
# declared, so the folders form layers with no cycle (the order of the
# declarations in src/CMakeLists.txt is the floor plan).  Third-party
# libraries are PUBLIC only where this folder's headers include theirs.
set_property(GLOBAL PROPERTY TAVREL_MODULES "")

function(tavrel_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "USES;PUBLIC;PRIVATE")
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tavrel_module(${name}): unexpected arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  get_property(_known GLOBAL PROPERTY TAVREL_MODULES)
  set(_uses "")
  foreach(_dep IN LISTS M_USES)
    if(NOT _dep IN_LIST _known)
      message(FATAL_ERROR "src/${name} may only build on folders declared before it; '${_dep}' is not (a cycle or a wrong order)")
    endif()
    list(APPEND _uses tavrel_${_dep})
  endforeach()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.c)
  if(NOT _srcs)
    # A folder with no code yet still gives a target others can link.
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tavrel_${name} STATIC ${_srcs})
  target_include_directories(tavrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(tavrel_${name} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(tavrel_${name} PUBLIC ${_uses} ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY TAVREL_MODULES ${name})
endfunction()

# An include of a folder that is not below it, or a class of such a folder
# named ahead of its definition, breaks the floor plan even when it links; so
# does a private header (src/<folder>/detail/) included from outside its
# folder.  Checked at configure time over the sources (cmake/LayerCheck.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake)

function(tavrel_check_includes)
  get_property(_known GLOBAL PROPERTY TAVREL_MODULES)
  set(_floors "")
  foreach(_m IN LISTS _known)
    get_target_property(_libs tavrel_${_m} LINK_LIBRARIES)
    set(_allowed "")
    # Everything reachable through USES (transitively, via the link graph).
    set(_todo ${_libs})
    while(_todo)
      list(POP_FRONT _todo _l)
      if(_l MATCHES "^tavrel_(.+)$")
        set(_d ${CMAKE_MATCH_1})
        if(NOT _d IN_LIST _allowed)
          list(APPEND _allowed ${_d})
          get_target_property(_more ${_l} LINK_LIBRARIES)
          if(_more)
            list(APPEND _todo ${_more})
          endif()
        endif()
      endif()
    endwhile()
    list(JOIN _allowed "," _below)
    list(APPEND _floors "${_m}:${_below}")
  endforeach()
  tavrel_layer_check(${CMAKE_SOURCE_DIR} ${_floors})
endfunction()

# One GoogleTest program per test folder: test_<name> from tests/<name>/*.cpp.
function(tavrel_tests name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARGN} tavrel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    TAVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(TARGET tavrel_all_tests)
    add_dependencies(tavrel_all_tests test_${name})
  endif()
  # Cross-built tests run under the emulator and tell so (support/TestSupport.h).
  # There a hung test ends sooner: the emulator's own fork can hang a child
  # before it runs its program (see test-armhf in the Makefile).
  set(_env "")
  set(_timeout 300)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" _emulator)
    set(_env ENVIRONMENT "TAVREL_TEST_EMULATOR=${_emulator}")
    set(_timeout 150)
  endif()
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT ${_timeout} ${_env})
endfunction()
