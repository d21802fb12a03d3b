# cmake -DNM=<nm> -DDLLTOOL=<dlltool> -DIMPORT_LIB=<lib.a> -DOUTPUT=<out.a>
#   -P delay_import.cmake
# Writes OUTPUT, a delay-import library with every function that the
# toolchain's import library IMPORT_LIB names, for the same DLL: nothing of
# it is kept by hand, so it follows the toolchain.
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS NM DLLTOOL IMPORT_LIB OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "delay_import.cmake: ${var} is not set")
  endif()
endforeach()

# The DLL's name as the import library records it ("WINHTTP.dll").
execute_process(COMMAND ${DLLTOOL} --identify ${IMPORT_LIB}
  OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE failed)
if(failed OR dll STREQUAL "" OR dll MATCHES "[ \n]")
  message(FATAL_ERROR "${DLLTOOL} --identify ${IMPORT_LIB}: no single DLL name (${dll})")
endif()

# Each import is an "I __imp_<name>" symbol; a function also has its
# "T <name>" jump, a variable has none and must stay an ordinary import.
execute_process(COMMAND ${NM} ${IMPORT_LIB}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${IMPORT_LIB} failed")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(imports "")
set(functions "")
foreach(line IN LISTS lines)
  if(line MATCHES " I __imp_([^ ]+)$")
    list(APPEND imports ${CMAKE_MATCH_1})
  elseif(line MATCHES " T ([^ ]+)$")
    list(APPEND functions ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES imports)
if(NOT imports)
  message(FATAL_ERROR "${IMPORT_LIB}: no imports found")
endif()
set(def "LIBRARY \"${dll}\"\nEXPORTS\n")
foreach(name IN LISTS imports)
  if(name IN_LIST functions)
    string(APPEND def "${name}\n")
  else()
    string(APPEND def "${name} DATA\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.def "${def}")

execute_process(COMMAND ${DLLTOOL} --input-def ${OUTPUT}.def --dllname ${dll}
  --output-delaylib ${OUTPUT}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${DLLTOOL}: no delay-import library for ${dll}")
endif()
