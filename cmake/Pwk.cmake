# Helpers that keep each module's CMakeLists short.

set(PWK_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(PWK_WERROR)
    list(APPEND PWK_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports these two inside libstdc++'s inline string and algorithm code, where
# nothing overlaps or overflows. Only the -O3 builds leave them out; the default build, with
# the same code at -O2, still checks them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND PWK_WARNINGS
        $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-stringop-overflow>)
endif()

if(PWK_SANITIZE)
    add_compile_options(-fsanitize=${PWK_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${PWK_SANITIZE})
    # GCC's instrumentation makes -Wmaybe-uninitialized fire falsely inside std::regex and
    # Beast; the plain build keeps that warning as an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(APPEND PWK_WARNINGS -Wno-maybe-uninitialized)
    endif()
endif()

# pwk_module(<Name> [DEPS targets...]) builds every .cpp of the calling folder into the
# static library pwk_<Name>.
function(pwk_module name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(pwk_${name} STATIC ${sources})
    target_include_directories(pwk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(pwk_${name} PRIVATE ${PWK_WARNINGS})
    target_link_libraries(pwk_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# pwk_build_paths(<target> <name> <path> [<name> <path>...]) gives the target's code each path
# (generator expressions allowed) as pwk::build::<name>, a const char* defined in a source file
# written into the build tree; tests/support/BuildPaths.h declares the tests' ones. A path in a
# compile definition would keep the compiler cache from serving any other checkout.
function(pwk_build_paths target)
    set(code "// Written by CMake: folders and programs of this build tree.\nnamespace pwk::build {\n")
    set(pairs ${ARGN})
    while(pairs)
        list(POP_FRONT pairs name value)
        string(REPLACE "\\" "\\\\" value "${value}")
        string(REPLACE "\"" "\\\"" value "${value}")
        string(APPEND code "extern const char* const ${name} = \"${value}\";\n")
    endwhile()
    string(APPEND code "} // namespace pwk::build\n")
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
    file(GENERATE OUTPUT ${file} CONTENT "${code}")
    target_sources(${target} PRIVATE ${file})
endfunction()

# Test code is compiled without optimisation: it calls into the libraries, which keep the build
# type's, and -O0 takes a third to a half less time per test unit.
set(PWK_TEST_COMPILE_OPTIONS ${PWK_WARNINGS} -O0)

# Test programs link with gold where the compiler can use it: each carries the debug information
# of the libraries it links, which gold writes several times faster than the default linker.
# (lld 14 is faster still but unsafe here: where an inline function's unoptimised copy from a
# test unit wins over the libraries' split hot and cold copies, it leaves empty unwind entries
# at the start of other functions' cold parts, and an exception thrown there ends the program.)
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold PWK_HAVE_GOLD)
set(PWK_TEST_LINK_OPTIONS)
if(PWK_HAVE_GOLD)
    set(PWK_TEST_LINK_OPTIONS -fuse-ld=gold)
endif()

# pwk_test_support_program(<target>) gives a program built for the tests only the tests' compile
# and link options.
function(pwk_test_support_program target)
    target_compile_options(${target} PRIVATE ${PWK_TEST_COMPILE_OPTIONS})
    target_link_options(${target} PRIVATE ${PWK_TEST_LINK_OPTIONS})
endfunction()

# pwk_test_program(<Name> [SEPARATE_UNITS] [targets...]) builds every .cpp of the calling folder
# into the test program test_<Name>, linked with the given targets and the test framework
# (pwk_testmain, which also brings the build tree's paths: tests/support/BuildPaths.h).
# The sources are compiled in batches of a few per unit: most of a test unit's time goes to the
# headers it shares with its neighbours (two thirds of it, measured). File-local names must then
# differ between the files of one program; SEPARATE_UNITS keeps one unit per file instead.
function(pwk_test_program name)
    cmake_parse_arguments(ARG "SEPARATE_UNITS" "" "" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(test_${name} ${sources})
    if(NOT ARG_SEPARATE_UNITS)
        set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    pwk_test_support_program(test_${name})
    target_link_libraries(test_${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock
                          pwk_testmain)
endfunction()

# pwk_test(<Name> [SEPARATE_UNITS] [DEPS targets...] [LABELS labels...]) builds every .cpp of the calling folder
# into the test program test_<Name> and registers its tests with CTest. A program labelled
# "slow" is built only for `make test-slow` (target pwk_slow_tests), not by the default build.
function(pwk_test name)
    cmake_parse_arguments(ARG "SEPARATE_UNITS" "TIMEOUT" "DEPS;LABELS" ${ARGN})
    set(units)
    if(ARG_SEPARATE_UNITS)
        set(units SEPARATE_UNITS)
    endif()
    pwk_test_program(${name} ${units} ${ARG_DEPS})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    gtest_discover_tests(test_${name}
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        DISCOVERY_TIMEOUT 60)
    if("slow" IN_LIST ARG_LABELS)
        set_target_properties(test_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
        add_dependencies(pwk_slow_tests test_${name})
        # Until it is built, CTest lists the program as one failing test_<Name>_NOT_BUILT: that
        # entry gets the program's labels, so `ctest -LE slow` leaves it out too.
        set(unbuilt ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_unbuilt.cmake)
        file(GENERATE OUTPUT ${unbuilt} CONTENT
            "if(NOT EXISTS \"$<TARGET_FILE:test_${name}>\")\n  set_tests_properties(test_${name}_NOT_BUILT PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${unbuilt})
    endif()
endfunction()

# Adds every subfolder of the calling folder that has a CMakeLists.txt, in name order.
function(pwk_add_subfolders)
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
