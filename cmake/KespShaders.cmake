include_guard(GLOBAL)
# Precompiled shaders: runs a generator program (kesp/gpu/shader_sources.h) that writes the sources of a
# folder's programs, compiles them with glslc and embeds the SPIR-V into <target> in the resource group
# KespShaders, where ShaderLibrary finds it by the hash of the source.
#
#   kesp_precompile_shaders(<target> GENERATOR <generator executable target>)
#
# Several calls may embed into one target; the generator must not link <target>.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedResources.cmake)
find_program(KESP_GLSLC glslc REQUIRED)

function(kesp_precompile_shaders target)
    cmake_parse_arguments(ARG "" "GENERATOR" "" ${ARGN})
    if(NOT ARG_GENERATOR)
        message(FATAL_ERROR "kesp_precompile_shaders: GENERATOR is required")
    endif()
    set(library ${target}_shaders_${ARG_GENERATOR})
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/${library})
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/${library}.cpp)
    add_custom_command(
        OUTPUT ${generated}
        # Sanitized generators must not fail the build over what they leave allocated at exit.
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:${ARG_GENERATOR}> ${folder}
        COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/precompile_shaders.py ${generated} ${folder}
                ${KESP_GLSLC}
        DEPENDS ${ARG_GENERATOR} ${PROJECT_SOURCE_DIR}/cmake/precompile_shaders.py
                ${PROJECT_SOURCE_DIR}/cmake/embed_resources.py
        COMMENT "Precompiling the shaders of ${ARG_GENERATOR}"
        VERBATIM)
    kesp_link_resource_source(${target} ${library} ${generated})
endfunction()
