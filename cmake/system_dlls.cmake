# System DLLs come from the system folder only, in every executable the
# build makes.
#
# Windows looks for an imported DLL beside the program before the system
# folder unless the DLL is one of the KnownDLLs, so a version.dll dropped
# beside an installer runs with the installer's rights. The DLLs of the
# system that are not KnownDLLs are therefore delay-loaded: an executable
# imports them through delayload::<name> (a library that this file makes
# from the toolchain's own import library), and its first call into one
# loads it, and every other DLL of the list, from the system folder
# (platform/processes/dll_search_windows.cpp). Its import table keeps only
# KnownDLLs, which the loader takes from the system's own list
# (tests/e2e/test_dll_search.py reads every table back).
# The loader's own rule for this, DependentLoadFlags in the load
# configuration, is not honoured by Wine 8, which the tests run under.

find_program(STELVIK_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
find_program(STELVIK_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)

# The system DLLs any executable here imports that are not KnownDLLs; and
# shell32 and ole32, which are, but whose builds in Wine import user32.dll
# and that one version.dll: loaded with the executable, before the rule
# holds, they would bring in a version.dll from the executable's folder.
set(STELVIK_DELAYED_DLLS bcrypt crypt32 secur32 version winhttp wintrust
  shell32 ole32)

foreach(dll IN LISTS STELVIK_DELAYED_DLLS)
  find_library(STELVIK_IMPORT_LIB_${dll} NAMES lib${dll}.a REQUIRED)
  set(out ${CMAKE_BINARY_DIR}/delayload/lib${dll}_delayed.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/delayload
    COMMAND ${CMAKE_COMMAND} -DNM=${STELVIK_NM} -DDLLTOOL=${STELVIK_DLLTOOL}
      -DIMPORT_LIB=${STELVIK_IMPORT_LIB_${dll}} -DOUTPUT=${out}
      -P ${CMAKE_CURRENT_LIST_DIR}/delay_import.cmake
    DEPENDS ${STELVIK_IMPORT_LIB_${dll}} ${CMAKE_CURRENT_LIST_DIR}/delay_import.cmake
    COMMENT "Delay-import library for ${dll}.dll"
    VERBATIM)
  add_custom_target(delayload_${dll}_lib DEPENDS ${out})
  add_library(delayload_${dll} INTERFACE)
  target_link_libraries(delayload_${dll} INTERFACE ${out})
  add_dependencies(delayload_${dll} delayload_${dll}_lib)
  add_library(delayload::${dll} ALIAS delayload_${dll})
endforeach()

# The first code of each process: the search rule and the delay-load
# hooks, before any static constructor that might call the system.
add_library(stelvik_dll_search OBJECT
  ${PROJECT_SOURCE_DIR}/src/platform/processes/dll_search_windows.cpp)
target_include_directories(stelvik_dll_search PRIVATE ${PROJECT_SOURCE_DIR}/src)
# The list for the unit: "bcrypt.dll","crypt32.dll",...
list(TRANSFORM STELVIK_DELAYED_DLLS REPLACE "(.+)" "\"\\1.dll\"" OUTPUT_VARIABLE names)
list(JOIN names "," names)
target_compile_definitions(stelvik_dll_search PRIVATE "STELVIK_DELAYED_DLLS=${names}")
target_link_libraries(stelvik_dll_search PRIVATE stelvik_options)

# stelvik_system_dlls_only(<executable>): the executable loads system DLLs
# from the system folder only. It must import any of STELVIK_DELAYED_DLLS
# through delayload::<name>, never by the plain name.
function(stelvik_system_dlls_only target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "stelvik_system_dlls_only(${target}): not an executable")
  endif()
  # An object of the executable itself: the linker keeps it, where it
  # would drop an archive member that nothing refers to.
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:stelvik_dll_search>)
endfunction()
