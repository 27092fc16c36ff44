# One library target per folder, named after the folder ("kesp/core" -> kesp_core).
# Sources are every .cpp in the folder except main.cpp and the test files; tests are the *_test.cpp files
# and *_testing.cpp (shared fixtures without a main). Only the folder itself is globbed, so helper programs
# for tests live in a subfolder with their own add_executable. The tests are
# built into one executable per folder, "<target>_test", and registered with CTest.
#
#   kesp_module(DEPS <targets...> [TEST_DEPS <targets...>])
function(kesp_module)
    cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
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

    if(KESP_BUILD_TESTS AND tests)
        add_executable(${target}_test ${tests})
        target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock
                              GTest::gtest_main)
        target_compile_definitions(${target}_test PRIVATE
            KESP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            KESP_BINARY_DIR="${PROJECT_BINARY_DIR}")
        gtest_discover_tests(${target}_test
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT 300
                # Tests never touch the real home; each test that stores files makes its own folder.
                ENVIRONMENT "HOME=${PROJECT_BINARY_DIR}/testhome;XDG_DATA_HOME=${PROJECT_BINARY_DIR}/testhome/.local/share;XDG_CACHE_HOME=${PROJECT_BINARY_DIR}/testhome/.cache;XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/testhome/.config")
        set(KESP_MODULE_TEST_TARGET ${target}_test PARENT_SCOPE)
    endif()
endfunction()
