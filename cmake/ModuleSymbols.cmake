# cmake -DNM=<nm> -DMODULE=<module.so> -DIMPORTS=<file> -DEXPORTS=<file> -P ModuleSymbols.cmake
#
# What the program that loads MODULE needs at its own link. IMPORTS, a linker script of
# EXTERN(...) lines: every symbol the module leaves undefined, so that the program takes the
# members of its static libraries that define them even when it calls none itself (names that
# nothing in the program defines stay out of it). EXPORTS, a dynamic list of every symbol the
# module names, defined or not: the program exports the ones it has, so the module binds to
# the program's functions and to its copies of shared inline data (one singleton, not two).
execute_process(COMMAND ${NM} -D --format=posix ${MODULE}
    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${NM} could not list the symbols of ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(undefined)
set(named)
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) ([A-Za-z])")
        continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    string(REGEX REPLACE "@.*$" "" name "${name}")
    list(APPEND named ${name})
    if(type STREQUAL "U")
        list(APPEND undefined ${name})
    endif()
endforeach()
list(REMOVE_DUPLICATES named)
list(REMOVE_DUPLICATES undefined)
list(SORT named)
list(SORT undefined)

set(imports "/* Written by cmake/ModuleSymbols.cmake from ${MODULE}. */\n")
foreach(name IN LISTS undefined)
    string(APPEND imports "EXTERN(${name})\n")
endforeach()
set(exports "{\n")
foreach(name IN LISTS named)
    string(APPEND exports "    ${name};\n")
endforeach()
string(APPEND exports "};\n")
# Written only when changed, so the program is relinked only then.
file(CONFIGURE OUTPUT ${IMPORTS} CONTENT "${imports}" @ONLY)
file(CONFIGURE OUTPUT ${EXPORTS} CONTENT "${exports}" @ONLY)
