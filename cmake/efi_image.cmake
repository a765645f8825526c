# PE32+ EFI images built from the firmware sources, with clang for the x86-64 Windows object
# format and lld-link: no imports, no C or C++ runtime, base relocations kept so the image
# loads at any address. The few functions the compiler emits calls to (memory copy and set,
# stack probing) come from common/lib/image/compiler_support.cpp, linked into every image.
#
#   add_efi_image(<target>
#     SUBSYSTEM <APPLICATION | BOOT_SERVICE_DRIVER | RUNTIME_DRIVER | 10 | 11 | 12>
#     ENTRY <symbol>           the entry point, EFI_IMAGE_ENTRY_POINT-shaped
#     [ENTRY_HEADER <header>]  ENTRY is a C++ function declared in this header (repository-
#                              relative); a generated extern "C" stub forwards to it
#     [DRIVER]                 one of the shipped drivers: listed in the DXE_EFI_DRIVERS global
#                              property (by OUTPUT_NAME; the target must be <OUTPUT_NAME>_efi)
#                              for the image tests, the benchmark and dxesim
#     [OUTPUT_NAME <name>]     file name without .efi (default: <target>), in DXE_EFI_DIR
#     [SOURCES <file>...]      compiled for this image only
#     [LIBS <target>...]       firmware libraries whose sources are compiled into the image,
#                              with the libraries they link, recursively
#     [DEFINITIONS <NAME[=VALUE]>...]
#     [COMPILE_OPTIONS <option>...]
#     [LINK_OPTIONS <lld-link option>...]   e.g. /filealign:0x1000, /merge:...
#     [DEPENDS <file>...])     extra inputs of the link (e.g. a /merge order file)
#
# Every image lands in DXE_EFI_DIR (<build>/efi). The target's EFI_IMAGE_FILE property holds
# its path, for tests and post-build steps (signing, appending data). Images exist only where
# clang and lld-link are found; DXE_EFI_IMAGES tells whether they are.
include_guard(GLOBAL)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_efi_default_cxx ${CMAKE_CXX_COMPILER})
endif()
find_program(DXE_EFI_CXX NAMES ${_efi_default_cxx} clang++ clang++-14 DOC "clang++ that compiles EFI image objects")
find_program(DXE_EFI_LINKER NAMES lld-link lld-link-14 DOC "lld-link that links EFI images")
if(DXE_EFI_CXX AND DXE_EFI_LINKER)
  set(DXE_EFI_IMAGES ON)
else()
  set(DXE_EFI_IMAGES OFF)
  message(STATUS "EFI images: clang++ or lld-link not found, the .efi targets are skipped")
endif()

# The freestanding C++ headers (<cstdint>, <type_traits>, <limits>, <new>, ...) are the host's
# libstdc++ ones: header-only, they hold no code, and the Windows target has none of its own.
# They are searched after clang's own headers, the C library's last (for their macros only).
if(DXE_EFI_IMAGES AND NOT DEFINED CACHE{DXE_EFI_SYSTEM_INCLUDES})
  execute_process(COMMAND ${DXE_EFI_CXX} -xc++ -E -v /dev/null OUTPUT_QUIET ERROR_VARIABLE _efi_v)
  string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)End of search list" _ ${_efi_v})
  string(REPLACE "\n" ";" _efi_dirs "${CMAKE_MATCH_1}")
  set(_efi_includes "")
  foreach(dir ${_efi_dirs})
    string(STRIP "${dir}" dir)
    if(dir STREQUAL "" OR dir MATCHES "/clang/[0-9.]+/include$")
      continue()
    elseif(dir MATCHES "/c\\+\\+/")
      list(APPEND _efi_includes -isystem ${dir})
    else()
      list(APPEND _efi_includes -idirafter ${dir})
    endif()
  endforeach()
  set(DXE_EFI_SYSTEM_INCLUDES "${_efi_includes}" CACHE INTERNAL "Header search path of EFI image objects")
endif()

set(DXE_EFI_DIR ${CMAKE_BINARY_DIR}/efi)
set(DXE_EFI_COMPILE_FLAGS
    --target=x86_64-unknown-windows-gnu -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -nostdinc++ -mno-red-zone -fno-stack-protector -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections -Wall -Wextra -Werror -Wno-unused-parameter
    $<IF:$<CONFIG:Debug>,-O1,-Os>)
set(DXE_EFI_LINK_FLAGS
    /nologo /machine:x64 /nodefaultlib /dynamicbase /opt:ref /opt:icf /debug:none)
set(DXE_EFI_SUPPORT_SOURCES ${CMAKE_SOURCE_DIR}/common/lib/image/compiler_support.cpp)

# Every source of <lib> and of the static libraries it links, recursively, into <out_var>.
function(_efi_collect_sources lib out_var seen_var)
  set(seen ${${seen_var}})
  set(sources ${${out_var}})
  if(NOT TARGET ${lib} OR lib IN_LIST seen)
    return()
  endif()
  list(APPEND seen ${lib})
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(src ${lib_sources})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      if(src MATCHES "\\.(c|cc|cpp)$")
        list(APPEND sources ${src})
        # The library's own definitions reach its sources in the image as in the host build.
        set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY _EFI_LIB_OF_${src} ${lib})
      endif()
    endforeach()
    get_target_property(links ${lib} LINK_LIBRARIES)
  else()
    get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
  endif()
  foreach(dep ${links})
    _efi_collect_sources(${dep} sources seen)
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
  set(${seen_var} ${seen} PARENT_SCOPE)
endfunction()

function(add_efi_image target)
  cmake_parse_arguments(E "DRIVER" "SUBSYSTEM;ENTRY;ENTRY_HEADER;OUTPUT_NAME"
                        "SOURCES;LIBS;DEFINITIONS;COMPILE_OPTIONS;LINK_OPTIONS;DEPENDS" ${ARGN})
  if(NOT DXE_EFI_IMAGES)
    return()
  endif()
  if(NOT E_ENTRY)
    message(FATAL_ERROR "add_efi_image(${target}): ENTRY is required")
  endif()
  set(subsystems APPLICATION efi_application 10 efi_application BOOT_SERVICE_DRIVER efi_boot_service_driver
                 11 efi_boot_service_driver RUNTIME_DRIVER efi_runtime_driver 12 efi_runtime_driver)
  list(FIND subsystems "${E_SUBSYSTEM}" at)
  if(at LESS 0 OR E_SUBSYSTEM STREQUAL "")
    message(FATAL_ERROR "add_efi_image(${target}): SUBSYSTEM must be APPLICATION, BOOT_SERVICE_DRIVER, "
                        "RUNTIME_DRIVER, 10, 11 or 12")
  endif()
  math(EXPR at "${at} + 1")
  list(GET subsystems ${at} subsystem)
  if(NOT E_OUTPUT_NAME)
    set(E_OUTPUT_NAME ${target})
  endif()

  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.efi.d)
  set(sources ${DXE_EFI_SUPPORT_SOURCES})
  foreach(src ${E_SOURCES})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${src})
  endforeach()
  set(seen "")
  foreach(lib ${E_LIBS})
    _efi_collect_sources(${lib} sources seen)
  endforeach()
  set(entry ${E_ENTRY})
  if(E_ENTRY_HEADER)
    set(stub ${work}/image_entry.cpp)
    file(CONFIGURE OUTPUT ${stub} @ONLY CONTENT
"// Generated: the image entry point, forwarding to the driver's entry function.
#include \"@E_ENTRY_HEADER@\"

extern \"C\" EFI_STATUS EFIAPI EfiImageEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  return @E_ENTRY@(ImageHandle, SystemTable);
}
")
    list(APPEND sources ${stub})
    set(entry EfiImageEntry)
  endif()
  list(REMOVE_DUPLICATES sources)

  set(defines "")
  foreach(d ${E_DEFINITIONS})
    list(APPEND defines -D${d})
  endforeach()
  set(objects "")
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel MATCHES "^\\.\\./")
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
      set(rel gen/${rel})
    endif()
    set(obj ${work}/${rel}.obj)
    set(lib_defines "")
    get_property(owner DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY _EFI_LIB_OF_${src})
    if(owner)
      list(GET owner 0 owner)
      set(owner_defines "$<TARGET_PROPERTY:${owner},COMPILE_DEFINITIONS>")
      set(lib_defines "$<$<BOOL:${owner_defines}>:-D$<JOIN:${owner_defines},$<SEMICOLON>-D>>")
    endif()
    get_filename_component(obj_dir ${obj} DIRECTORY)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${DXE_EFI_CXX} ${DXE_EFI_COMPILE_FLAGS} ${DXE_EFI_SYSTEM_INCLUDES} -I${CMAKE_SOURCE_DIR} ${defines}
              ${lib_defines} ${E_COMPILE_OPTIONS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "EFI object ${rel}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(image ${DXE_EFI_DIR}/${E_OUTPUT_NAME}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DXE_EFI_DIR}
    COMMAND ${DXE_EFI_LINKER} ${DXE_EFI_LINK_FLAGS} /subsystem:${subsystem} /entry:${entry} ${E_LINK_OPTIONS}
            /out:${image} ${objects}
    DEPENDS ${objects} ${E_DEPENDS}
    COMMENT "EFI image ${E_OUTPUT_NAME}.efi"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  set_target_properties(${target} PROPERTIES EFI_IMAGE_FILE ${image})
  if(E_DRIVER)
    if(NOT target STREQUAL "${E_OUTPUT_NAME}_efi")
      message(FATAL_ERROR "add_efi_image(${target}): a DRIVER image's target is named ${E_OUTPUT_NAME}_efi")
    endif()
    set_property(GLOBAL APPEND PROPERTY DXE_EFI_DRIVERS ${E_OUTPUT_NAME})
  endif()
endfunction()
