# Helpers that every folder's CMakeLists.txt uses to add itself to the build.
#
# The layers and their targets, lowest first:
#   ValdrinHost      Platforms/Integrity/Host: the kernel's services over Linux
#   ValdrinPlatform  DevicePlatform: the platform library (kel*) and file drivers
#   ValdrinBoard     Simulator: the simulated controller board
#   ValdrinRuntime   the components (Components/<Name>, Device/<Name>) with
#                    their OS parts (Platforms/Integrity/Sys/<Name>Integrity.cpp)
# A layer sees only the headers that the layers below it publish (linked by
# name into the build tree), never their folders, so a call across the host
# fence or into another component's *Internal.h does not compile.
# ValdrinHostBoard publishes what the board and the platform library need of
# the kernel stand-in beyond INTEGRITY.h (its server side, the device
# directory); only they and the device test support link it.
#
# Each component is a target of its own (valdrin_component()): it compiles
# against its own headers, those of the components it names and those that a
# named component's headers bring (PUBLIC), and nothing else. Only its OS part
# sees the kernel's and the platform library's headers. The objects of all
# components go into the one archive ValdrinRuntime, so that linking and the
# static component table are those of one runtime; everything that is not a
# component (start-up, tools, tests, fuzz targets, benchmarks) links that
# archive and sees every component's public headers.

# Where the kernel's and the platform library's published headers lie: what
# an OS part sees beyond its component.
set(VALDRIN_KERNEL_INCLUDES ${CMAKE_BINARY_DIR}/include/ValdrinHost ${CMAKE_BINARY_DIR}/include/ValdrinPlatform)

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
  valdrin_link_headers(${dir} ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()

# valdrin_link_headers(<dir> <headers...>): links each header into <dir> by
# its file name; a second header of the same name is an error.
function(valdrin_link_headers dir)
  file(MAKE_DIRECTORY ${dir})
  foreach(header ${ARGN})
    get_filename_component(name ${header} NAME)
    if(IS_SYMLINK ${dir}/${name})
      file(READ_SYMLINK ${dir}/${name} old)
      if(NOT old STREQUAL header)
        file(REMOVE ${dir}/${name})
      endif()
    endif()
    if(NOT IS_SYMLINK ${dir}/${name})
      file(CREATE_LINK ${header} ${dir}/${name} SYMBOLIC)
    endif()
  endforeach()
endfunction()

# valdrin_component(<Name>
#   [PUBLIC <components>...]  components whose headers its own headers include
#   [USES <components>...]    components its sources (and OS part) call
#   [LIBS <libraries>...]     libraries only this component compiles and links against
#   [SOURCES ...] [TESTS ...] [TEST_LIBS ...])
# Declares the component of the current folder, which must be named <Name>:
# an object library <Name> of its sources (default: every *.c/*.cpp of the
# folder), its OS part Platforms/Integrity/Sys/<Name>Integrity.cpp (when
# there is one) as the object library <Name>Integrity, its public headers
# (all but *Internal.h) in include/<Name>/ of the build tree, and its unit
# tests (default: tests/*.cpp) as the GoogleTest executable <Name>Tests,
# which also sees the folder's internal headers. The component manager's
# headers are visible to every component. Include directories are set once
# every component is declared (valdrin_resolve_components()).
function(valdrin_component name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;USES;LIBS;SOURCES;TESTS;TEST_LIBS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT name STREQUAL folder)
    message(FATAL_ERROR "valdrin_component(${name}) in the folder ${folder}: a component is named like its folder")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "valdrin_component(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(NOT ARG_TESTS)
    file(GLOB ARG_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()

  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "Internal\\.h$")
  valdrin_link_headers(${CMAKE_BINARY_DIR}/include/${name} ${headers})

  set(parts)
  if(ARG_SOURCES)
    add_library(${name} OBJECT ${ARG_SOURCES})
    list(APPEND parts ${name})
  else()
    add_library(${name} INTERFACE)
  endif()
  set(osPart ${CMAKE_SOURCE_DIR}/Platforms/Integrity/Sys/${name}Integrity.cpp)
  if(EXISTS ${osPart})
    add_library(${name}Integrity OBJECT ${osPart})
    target_include_directories(${name}Integrity PRIVATE ${VALDRIN_KERNEL_INCLUDES})
    list(APPEND parts ${name}Integrity)
  endif()
  foreach(part ${parts})
    target_include_directories(${part} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    if(ARG_LIBS)
      target_link_libraries(${part} PRIVATE ${ARG_LIBS})
    endif()
    target_sources(ValdrinRuntime PRIVATE $<TARGET_OBJECTS:${part}>)
    # The symbol fence's record of the part: its objects and the libraries it
    # may call (scripts/check-symbols).
    set(libFiles)
    foreach(lib ${ARG_LIBS})
      list(APPEND libFiles $<TARGET_LINKER_FILE:${lib}>)
    endforeach()
    list(JOIN libFiles " " libText)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fence/${part}.txt
         CONTENT "libs ${libText}\nobjects $<JOIN:$<TARGET_OBJECTS:${part}>, >\n")
  endforeach()
  if(ARG_LIBS)
    # The archive's users link the libraries; only the component compiles
    # against their headers.
    target_link_libraries(ValdrinRuntime PRIVATE ${ARG_LIBS})
  endif()
  target_include_directories(ValdrinRuntime INTERFACE ${CMAKE_BINARY_DIR}/include/${name})

  set_property(GLOBAL APPEND PROPERTY VALDRIN_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_PUBLIC ${ARG_PUBLIC})
  set_property(GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_USES ${ARG_USES})
  set_property(GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_PARTS ${parts})
  set_property(GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_LIBS ${ARG_LIBS})
  set_property(GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_DIR ${CMAKE_CURRENT_SOURCE_DIR})

  if(ARG_TESTS)
    valdrin_test(${name}Tests ${ARG_TESTS} LIBS ${ARG_TEST_LIBS})
  endif()
endfunction()

# The public headers a component brings to those that name it: its own and,
# following PUBLIC, those its headers include.
function(valdrin_public_closure out)
  set(result)
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending name)
    if(name IN_LIST result)
      continue()
    endif()
    get_property(known GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_DIR SET)
    if(NOT known)
      message(FATAL_ERROR "a component names ${name}, which is not a component")
    endif()
    list(APPEND result ${name})
    get_property(public GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_PUBLIC)
    list(APPEND pending ${public})
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Called once all folders are added: gives each component the include
# directories of what it names and writes the dependency graph
# (valdrin-components.dot in the build tree).
function(valdrin_resolve_components)
  get_property(components GLOBAL PROPERTY VALDRIN_COMPONENTS)
  get_property(osParts GLOBAL PROPERTY VALDRIN_OS_PARTS)
  foreach(osPart ${osParts})
    get_filename_component(osName ${osPart} NAME_WE)
    string(REGEX REPLACE "Integrity$" "" owner ${osName})
    if(NOT owner IN_LIST components)
      message(FATAL_ERROR "${osPart}: the OS part of ${owner}, which is not a component")
    endif()
  endforeach()
  set(graph "digraph components {\n  rankdir=LR;\n  node [shape=box, fontsize=10];\n")
  foreach(name ${components})
    get_property(public GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_PUBLIC)
    get_property(uses GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_USES)
    get_property(parts GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_PARTS)
    get_property(libs GLOBAL PROPERTY VALDRIN_COMPONENT_${name}_LIBS)
    valdrin_public_closure(visible ${name} ComponentManager ${public} ${uses})
    set(dirs)
    foreach(other ${visible})
      list(APPEND dirs ${CMAKE_BINARY_DIR}/include/${other})
    endforeach()
    foreach(part ${parts})
      target_include_directories(${part} PRIVATE ${dirs})
    endforeach()
    string(APPEND graph "  \"${name}\";\n")
    foreach(other ${public} ${uses})
      if(NOT other STREQUAL name)
        string(APPEND graph "  \"${name}\" -> \"${other}\";\n")
      endif()
    endforeach()
  endforeach()
  string(APPEND graph "}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/valdrin-components.dot "${graph}")
endfunction()

# valdrin_test(<target> sources... [LIBS ...]): a GoogleTest executable on the
# runtime and the test support (which brings the simulated board); it sees
# the internal headers of the folder that adds it. Every test case runs as
# its own ctest entry (own process).
function(valdrin_test target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  valdrin_layer_test(${target} ${ARG_UNPARSED_ARGUMENTS} LIBS ValdrinRuntime ValdrinTestSupport ${ARG_LIBS})
endfunction()

# valdrin_layer_test(<target> sources... LIBS <layers>...): a GoogleTest
# executable that links only the layers named (and what they bring), for the
# tests of the kernel stand-in, the platform library and the board, which
# must not start a component.
function(valdrin_layer_test target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
