# The build's code signing, with an unencrypted minisign secret key (minisign -G -W): the key's public half is
# compiled into a library's signature check as the key the build trusts, and programs are signed after they
# are linked, each by its own target "<program>-signature".
#
#   ostrel_trust_build_key(<library> <secret key file>)
#   ostrel_sign_programs(<secret key file> <program targets...>)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(ostrel_trust_build_key library key)
    execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/minisign_public_key.py ${key}
                    OUTPUT_VARIABLE public_key RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot read the signing key ${key}")
    endif()
    target_compile_definitions(${library} PRIVATE OSTREL_BUILD_PUBLIC_KEY="${public_key}")
    # Another key in the same file means another public half to compile in.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${key})
endfunction()

function(ostrel_sign_programs key)
    foreach(program ${ARGN})
        # The stamp is older than the program after each link, so the program is signed again then only.
        set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${program}.signed)
        add_custom_command(OUTPUT ${stamp}
            COMMAND ostrel-sign ${key} $<TARGET_FILE:${program}>
            COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
            DEPENDS ostrel-sign ${program} ${key}
            COMMENT "Signing ${program}" VERBATIM)
        add_custom_target(${program}-signature DEPENDS ${stamp})
    endforeach()
endfunction()
