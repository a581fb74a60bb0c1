# Helpers that every folder's CMakeLists.txt uses to add itself to the build.

# Adds each listed folder that has a CMakeLists.txt; a folder without one is
# searched one level down (Components/<Name>/, Device/<Name>/ ...).
function(valdrin_add_folders)
  foreach(folder ${ARGN})
    set(path ${CMAKE_SOURCE_DIR}/${folder})
    if(EXISTS ${path}/CMakeLists.txt)
      add_subdirectory(${path})
    elseif(IS_DIRECTORY ${path})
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

# valdrin_component([SOURCES ...] [TESTS ...] [LIBS ...] [TEST_LIBS ...])
# Adds the folder's sources to the runtime, makes its headers visible to all,
# and builds its unit tests as one GoogleTest executable named after the folder.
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
  target_include_directories(ValdrinRuntime PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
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
# runtime library; every test case runs as its own ctest entry (own process).
function(valdrin_test target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ValdrinRuntime ValdrinTestSupport GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
