# Helpers that every folder's CMakeLists.txt uses to add itself to the build.
#
# The layers and their targets, lowest first:
#   ValdrinHost      Platforms/Integrity/Host: the kernel's services over Linux
#   ValdrinPlatform  DevicePlatform: the platform library (kel*) and file drivers
#   ValdrinBoard     Simulator: the simulated controller board
#   ValdrinRuntime   Platforms/Integrity/Sys, Components, Device: the runtime
# A layer sees only the headers that the layers below it publish (copied by
# name into the build tree as links), never their folders, so a call across
# the host fence or into another component's *Internal.h does not compile.
# ValdrinHostBoard publishes what the board and the platform library need of
# the kernel stand-in beyond INTEGRITY.h (its server side, the device
# directory); only they and the test support link it.

# Adds each listed folder that has a CMakeLists.txt; a folder without one is
# searched one level down (Components/<Name>/, Device/<Name>/ ...). A listed
# folder that does not exist is an error.
function(valdrin_add_folders)
  foreach(folder ${ARGN})
    set(path ${CMAKE_SOURCE_DIR}/${folder})
    if(NOT IS_DIRECTORY ${path})
      message(FATAL_ERROR "valdrin_add_folders: there is no folder ${folder}")
    elseif(EXISTS ${path}/CMakeLists.txt)
      add_subdirectory(${path})
    else()
      file(GLOB children LIST_DIRECTORIES true ${path}/*)
      list(SORT children)
      foreach(child ${children})
        if(EXISTS ${child}/CMakeLists.txt)
          add_subdirectory(${child})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# valdrin_publish_headers(<target> <headers...>): makes the headers visible,
# by their file names, to everything that links the target.
function(valdrin_publish_headers target)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${dir})
  foreach(header ${ARGN})
    get_filename_component(name ${header} NAME)
    if(NOT IS_SYMLINK ${dir}/${name})
      file(CREATE_LINK ${header} ${dir}/${name} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()

# The headers of the current folder that other components may include: all
# but *Internal.h.
function(valdrin_public_headers out)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "Internal\\.h$")
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# valdrin_component([SOURCES ...] [TESTS ...] [LIBS ...] [TEST_LIBS ...])
# Adds the folder's sources to the runtime, publishes its headers but the
# *Internal.h ones, and builds its unit tests as one GoogleTest executable
# named after the folder, which also sees the folder's internal headers.
# Without SOURCES every *.c/*.cpp of the folder is taken, without TESTS every
# tests/*.cpp.
function(valdrin_component)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;LIBS;TEST_LIBS" ${ARGN})
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(NOT ARG_TESTS)
    file(GLOB ARG_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  valdrin_public_headers(headers)
  valdrin_publish_headers(ValdrinRuntime ${headers})
  if(ARG_SOURCES)
    target_sources(ValdrinRuntime PRIVATE ${ARG_SOURCES})
  endif()
  if(ARG_LIBS)
    target_link_libraries(ValdrinRuntime PUBLIC ${ARG_LIBS})
  endif()
  if(ARG_TESTS)
    valdrin_test(${name}Tests ${ARG_TESTS} LIBS ${ARG_TEST_LIBS})
  endif()
endfunction()

# valdrin_test(<target> sources... [LIBS ...]): a GoogleTest executable on the
# runtime and the test support (which brings the simulated board); it sees the internal
# headers of the folder that adds it. Every test case runs as its own ctest
# entry (own process).
function(valdrin_test target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ValdrinRuntime ValdrinTestSupport GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
