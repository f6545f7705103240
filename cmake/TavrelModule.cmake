# One static library per source folder: tavrel_<name> from src/<name>/*.cpp.
# Folders may depend on each other in cycles (static libraries allow it).
function(tavrel_module name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.c)
  if(NOT _srcs)
    # A folder with no code yet still gives a target others can link.
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tavrel_${name} STATIC ${_srcs})
  target_include_directories(tavrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(tavrel_${name} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(tavrel_${name} PUBLIC ${ARGN})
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
  # Cross-built tests run under the emulator and tell so (support/TestSupport.h).
  set(_env "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" _emulator)
    set(_env ENVIRONMENT "TAVREL_TEST_EMULATOR=${_emulator}")
  endif()
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 300 ${_env})
endfunction()
