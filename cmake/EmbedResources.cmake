include_guard(GLOBAL)
# Compiles files into a target as an embedded-resource group (see kesp/resources/resources.h).
#
#   kesp_embed_resources(<target> GROUP <Group> BASE_DIR <dir> FILES <files...>)
#
# Each file is registered under its path relative to BASE_DIR, in group <Group>, before main. The generated
# source goes into a small static library linked whole into <target>, so the registrar is kept even though
# nothing refers to it by name.
find_package(Python3 REQUIRED COMPONENTS Interpreter GLOBAL)

function(kesp_embed_resources target)
    cmake_parse_arguments(ARG "" "GROUP;BASE_DIR" "FILES" ${ARGN})
    if(NOT ARG_GROUP OR NOT ARG_FILES)
        message(FATAL_ERROR "kesp_embed_resources: GROUP and FILES are required")
    endif()
    if(NOT ARG_BASE_DIR)
        set(ARG_BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    set(files)
    foreach(f ${ARG_FILES})
        get_filename_component(absolute ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND files ${absolute})
    endforeach()

    set(library ${target}_resources_${ARG_GROUP})
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/${library}.cpp)
    add_custom_command(
        OUTPUT ${generated}
        COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/embed_resources.py ${generated} ${ARG_GROUP}
                ${ARG_BASE_DIR} ${files}
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_resources.py ${files}
        COMMENT "Embedding resource group ${ARG_GROUP}"
        VERBATIM)
    kesp_link_resource_source(${target} ${library} ${generated})
endfunction()

# Builds a generated registrar source into its own small library, linked whole into <target> (publicly
# for libraries, so the executables linking them keep it too).
function(kesp_link_resource_source target library generated)
    add_library(${library} STATIC ${generated})
    target_link_libraries(${library} PRIVATE kesp_resources)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    else()
        target_link_libraries(${target} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    endif()
endfunction()
