# iec_application(<name>
#   SOURCES <c files>...
#   CODE_AREA <index> <address> <size>       the code area: code and constants
#   DATA_AREA <index> <address> <size>       the data area: variables
#   [RETAIN_AREA <index> <address> <size>]   the retain area
#   [LINK_OPTIONS <options>...]
#   [BOOT_INDEX <n>]                         boot application list entry (default 1)
#   [NO_PACK])
#
# Compiles a freestanding C application into one image linked at its area
# addresses (below 2 GiB, where the sanitizers leave memory to the program,
# so that every address fits the 32-bit words of downloads and boot
# projects), <binary dir>/<name>/<name>.elf, and, unless NO_PACK is given,
# packs it with iecpack into <binary dir>/<name>/pack/: <name>.requests,
# <name>.app, <name>.crc and <name>.cfg. The target IecApp<name> builds both;
# its properties IEC_IMAGE and IEC_PACK_DIR name the results.
#
# The application is compiled with its own fixed flags and the project's C
# compiler, never with the runtime's options (sanitizers and the like would
# pull in code outside the image).

function(iec_application name)
  set(IEC_TOOLS_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_parse_arguments(ARG "NO_PACK" "BOOT_INDEX" "SOURCES;CODE_AREA;DATA_AREA;RETAIN_AREA;LINK_OPTIONS" ${ARGN})
  foreach(kind CODE DATA)
    list(LENGTH ARG_${kind}_AREA areaArgs)
    if(NOT areaArgs EQUAL 3)
      message(FATAL_ERROR "iec_application(${name}): ${kind}_AREA takes <index> <address> <size>")
    endif()
  endforeach()
  if(NOT ARG_BOOT_INDEX)
    set(ARG_BOOT_INDEX 1)
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})

  # Linker script and layout source.
  set(IEC_APP_NAME ${name})
  list(GET ARG_CODE_AREA 0 codeIndex)
  list(GET ARG_CODE_AREA 1 IEC_CODE_ADDRESS)
  list(GET ARG_CODE_AREA 2 IEC_CODE_SIZE)
  list(GET ARG_DATA_AREA 0 dataIndex)
  list(GET ARG_DATA_AREA 1 IEC_DATA_ADDRESS)
  list(GET ARG_DATA_AREA 2 IEC_DATA_SIZE)
  set(IEC_LAYOUT_ROWS "  {${codeIndex}u, IEC_AREA_TYPE_CODE, ${IEC_CODE_ADDRESS}ull, ${IEC_CODE_SIZE}ull},")
  string(APPEND IEC_LAYOUT_ROWS "\n  {${dataIndex}u, IEC_AREA_TYPE_DATA, ${IEC_DATA_ADDRESS}ull, ${IEC_DATA_SIZE}ull},")
  set(IEC_LAYOUT_META "IEC_META(IEC_META_AREA, ${codeIndex}u, IEC_AREA_TYPE_CODE, 0, ${IEC_CODE_ADDRESS}ull, ${IEC_CODE_SIZE}ull, \"\", \"\");")
  string(APPEND IEC_LAYOUT_META "\nIEC_META(IEC_META_AREA, ${dataIndex}u, IEC_AREA_TYPE_DATA, 0, ${IEC_DATA_ADDRESS}ull, ${IEC_DATA_SIZE}ull, \"\", \"\");")
  if(ARG_RETAIN_AREA)
    list(LENGTH ARG_RETAIN_AREA retainArgs)
    if(NOT retainArgs EQUAL 3)
      message(FATAL_ERROR "iec_application(${name}): RETAIN_AREA takes <index> <address> <size>")
    endif()
    list(GET ARG_RETAIN_AREA 0 retainIndex)
    list(GET ARG_RETAIN_AREA 1 retainAddress)
    list(GET ARG_RETAIN_AREA 2 retainSize)
    string(APPEND IEC_LAYOUT_ROWS "\n  {${retainIndex}u, IEC_AREA_TYPE_RETAIN | IEC_AREA_TYPE_DATA, ${retainAddress}ull, ${retainSize}ull},")
    string(APPEND IEC_LAYOUT_META "\nIEC_META(IEC_META_AREA, ${retainIndex}u, IEC_AREA_TYPE_RETAIN | IEC_AREA_TYPE_DATA, 0, ${retainAddress}ull, ${retainSize}ull, \"\", \"\");")
    set(IEC_RETAIN_PHDR "  retain PT_LOAD FLAGS(6);")
    set(IEC_RETAIN_SECTIONS
"  . = ${retainAddress};
  __iec_retain_start = .;
  .iec_retain (NOLOAD) : { *(.iec_retain) } :retain
  __iec_retain_end = .;
  ASSERT(__iec_retain_end - __iec_retain_start <= ${retainSize}, \"the retain variables do not fit into the retain area of ${name}\")")
  else()
    set(IEC_RETAIN_PHDR "")
    set(IEC_RETAIN_SECTIONS
"  .iec_retain : { *(.iec_retain) } :data
  ASSERT(SIZEOF(.iec_retain) == 0, \"${name} declares retain variables but has no retain area\")")
  endif()
  set(script ${dir}/${name}.ld)
  set(layout ${dir}/${name}_layout.c)
  configure_file(${IEC_TOOLS_DIR}/iec_app.ld.in ${script} @ONLY)
  configure_file(${IEC_TOOLS_DIR}/iec_layout.c.in ${layout} @ONLY)

  set(flags -std=c11 -O2 -g -Wall -Wextra -Werror -fPIE -ffreestanding -nostdlib -fno-stack-protector
            -fcf-protection=none -fno-plt -fno-omit-frame-pointer -fno-asynchronous-unwind-tables
            -fvisibility=hidden -I${IEC_TOOLS_DIR} -I${CMAKE_SOURCE_DIR}/Components/ComponentManager)
  set(objects)
  foreach(source ${ARG_SOURCES} ${IEC_TOOLS_DIR}/iec_app.c ${layout})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(base ${source} NAME_WE)
    set(object ${dir}/${base}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_C_COMPILER} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${base} of IEC application ${name}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(image ${dir}/${name}.elf)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_C_COMPILER} -nostdlib -pie -Wl,--no-dynamic-linker -Wl,-T,${script} -Wl,-z,norelro
            -Wl,-z,noexecstack -Wl,--build-id=none -Wl,-z,max-page-size=4096 -Wl,--no-warn-rwx-segments
            ${objects} ${ARG_LINK_OPTIONS} -o ${image}
    DEPENDS ${objects} ${script}
    COMMENT "Linking IEC application ${name}"
    VERBATIM)
  set(outputs ${image})

  if(NOT ARG_NO_PACK)
    set(pack ${dir}/pack)
    set(packed ${pack}/${name}.requests ${pack}/${name}.app ${pack}/${name}.crc ${pack}/${name}.cfg)
    add_custom_command(
      OUTPUT ${packed}
      COMMAND iecpack ${image} -o ${pack} --boot-index ${ARG_BOOT_INDEX}
      DEPENDS ${image} iecpack
      COMMENT "Packing IEC application ${name}"
      VERBATIM)
    list(APPEND outputs ${packed})
  endif()

  add_custom_target(IecApp${name} ALL DEPENDS ${outputs})
  set_target_properties(IecApp${name} PROPERTIES IEC_IMAGE ${image} IEC_PACK_DIR ${dir}/pack)
endfunction()
