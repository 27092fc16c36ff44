# One library target per folder, named after the folder ("kesp/core" -> kesp_core).
# Sources are every .cpp in the folder except main.cpp and the test files; tests are the *_test.cpp files
# and *_testing.cpp (shared fixtures without a main). Only the folder itself is globbed, so helper programs
# for tests live in the testing/ subfolder (kesp_test_program below). The tests are
# built into one executable per folder, "<target>_test", and registered with CTest.
#
#   kesp_module(DEPS <targets...> [TEST_DEPS <targets...>] [TEST_PROCESSORS <n>])
#
# TEST_PROCESSORS makes each test count as n of CTest's parallel slots, for tests that start heavy processes
# of their own (a browser engine), so a parallel run does not start more of them than the machine can serve.
function(kesp_module)
    cmake_parse_arguments(ARG "" "TEST_PROCESSORS" "DEPS;TEST_DEPS" ${ARGN})
    if(NOT ARG_TEST_PROCESSORS)
        set(ARG_TEST_PROCESSORS 1)
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" target ${rel})

    file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    set(sources)
    set(tests)
    foreach(f ${all_sources})
        if(f MATCHES "/main\\.cpp$")
            continue()
        elseif(f MATCHES "_test\\.cpp$" OR f MATCHES "_testing\\.cpp$")
            list(APPEND tests ${f})
        else()
            list(APPEND sources ${f})
        endif()
    endforeach()

    if(sources)
        add_library(${target} STATIC ${sources})
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
    set(KESP_MODULE_TARGET ${target} PARENT_SCOPE)
    set_property(GLOBAL APPEND PROPERTY KESP_MODULES ${target})

    if(KESP_BUILD_TESTS AND tests)
        add_executable(${target}_test ${tests})
        target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock
                              GTest::gtest_main)
        target_compile_definitions(${target}_test PRIVATE
            KESP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            KESP_BINARY_DIR="${PROJECT_BINARY_DIR}")
        # Tests never touch the real home; each test that stores files makes its own folder. The variables
        # go through env as the tests' launcher: gtest_discover_tests splits a list-valued ENVIRONMENT
        # property into separate properties, so only the first variable would reach the tests.
        set_target_properties(${target}_test PROPERTIES CROSSCOMPILING_EMULATOR
            "env;HOME=${PROJECT_BINARY_DIR}/testhome;XDG_DATA_HOME=${PROJECT_BINARY_DIR}/testhome/.local/share;XDG_CACHE_HOME=${PROJECT_BINARY_DIR}/testhome/.cache;XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/testhome/.config")
        gtest_discover_tests(${target}_test
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT 300 PROCESSORS ${ARG_TEST_PROCESSORS})
        set(KESP_MODULE_TEST_TARGET ${target}_test PARENT_SCOPE)
    endif()
endfunction()

# A program with its own main that a folder's tests start (a driver, a peer process, a writer, a crash
# handler). Its sources live in the folder's testing/ subfolder; call this after kesp_module. The program
# links the folder's library and DEPS, is built into <build>/<folder>/testing/<name> before the folder's
# test executable, and that executable gets its path as the macro <NAME>_PATH (upper case, "-" as "_").
#
#   kesp_test_program(<name> SOURCES testing/<file>.cpp... [DEPS <targets...>])
function(kesp_test_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    if(NOT KESP_BUILD_TESTS)
        return()
    endif()
    if(NOT KESP_MODULE_TARGET OR NOT ARG_SOURCES)
        message(FATAL_ERROR "kesp_test_program(${name}): call it after kesp_module, with SOURCES")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${KESP_MODULE_TARGET} ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/testing)
    if(KESP_MODULE_TEST_TARGET)
        add_dependencies(${KESP_MODULE_TEST_TARGET} ${name})
        string(TOUPPER "${name}_PATH" macro)
        string(REPLACE "-" "_" macro ${macro})
        target_compile_definitions(${KESP_MODULE_TEST_TARGET} PRIVATE ${macro}="$<TARGET_FILE:${name}>")
    endif()
endfunction()

# Static libraries may link each other in a circle and still build; dependencies must point down only,
# so the configuration stops on the first circle among the project's own targets.
function(kesp_check_no_link_cycles)
    get_property(modules GLOBAL PROPERTY KESP_MODULES)
    set(done)
    foreach(module ${modules})
        _kesp_visit_links(${module} "" done)
    endforeach()
endfunction()

function(_kesp_visit_links target path done_var)
    set(done ${${done_var}})
    if(target IN_LIST done)
        return()
    endif()
    if(target IN_LIST path)
        list(APPEND path ${target})
        list(JOIN path " -> " circle)
        message(FATAL_ERROR "Libraries link in a circle: ${circle}")
    endif()
    list(APPEND path ${target})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
        get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    foreach(link ${links})
        # Whole-archive links name their library inside a generator expression.
        string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.+)>$" "\\1" link "${link}")
        if(TARGET ${link})
            get_target_property(imported ${link} IMPORTED)
            if(NOT imported)
                _kesp_visit_links(${link} "${path}" done)
            endif()
        endif()
    endforeach()
    list(APPEND done ${target})
    set(${done_var} ${done} PARENT_SCOPE)
endfunction()
