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

# pwk_test_program(<Name> [targets...]) builds every .cpp of the calling folder into the test
# program test_<Name>, linked with the given targets and the test framework.
function(pwk_test_program name)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(test_${name} ${sources})
    target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(test_${name} PRIVATE ${PWK_WARNINGS})
    target_compile_definitions(test_${name} PRIVATE
        PWK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        PWK_BINARY_DIR="${PROJECT_BINARY_DIR}"
        PWK_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
    target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock pwk_testmain)
endfunction()

# pwk_test(<Name> [DEPS targets...] [LABELS labels...]) builds every .cpp of the calling folder
# into the test program test_<Name> and registers its tests with CTest.
function(pwk_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
    pwk_test_program(${name} ${ARG_DEPS})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    gtest_discover_tests(test_${name}
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        DISCOVERY_TIMEOUT 60)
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
