# Test sources are compiled in batches: one compiler run for several files of
# a folder. Most of a test file's compile time is GoogleTest, the standard
# library and the fixture, which a batch parses and generates once.
#
# A file's batch comes from a hash of its name, and the number of batches of a
# folder is a power of two, one for every 32 files or part of them (most
# folders are one batch, which generates the templates they share once). So
# adding a file never puts two existing files together, and a growing folder
# only splits batches: a clash can only involve the file being added. The
# rule for test files is in the README ("Test files are compiled in
# batches").

option(VMOD_TEST_BATCHES "Compile the test files of a folder in batches" ON)

# Files that must be compiled alone: they define macros that change what the
# headers they include declare, or keep file-scope names that other files of
# their folder use too.
set(VMOD_TEST_SOLO
    tests/lib/libc_target_test.cpp
    tests/vyra/pci_id_probe_test.cpp)

set(VMOD_TEST_BATCH_FILES 32)

# In a batch every test file is an included one, which makes GCC take a
# fixture in an unnamed namespace for one declared in a header.
set(VMOD_TEST_BATCH_OPTIONS -Wno-subobject-linkage)

# Puts the .cpp sources of `target`, except those listed after SOLO (paths
# from the source folder), into batches: one for every `files` files or
# part of them, rounded up to a power of two, by a hash of each path. With
# BY_FOLDER the files of each top folder (runtime, lib, drivers, ...) are
# batched apart, so that a batch's object holds one folder's code only.
function(vmod_unity_batches target files)
    cmake_parse_arguments(arg "BY_FOLDER" "" "SOLO" ${ARGN})
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    set(parts "")
    foreach(src ${sources})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
        if(rel IN_LIST arg_SOLO)
            continue()
        endif()
        set(part all)
        if(arg_BY_FOLDER)
            string(REGEX REPLACE "/.*" "" part ${rel})
            string(MAKE_C_IDENTIFIER ${part} part)
        endif()
        list(APPEND parts ${part})
        list(APPEND batched_${part} ${src})
    endforeach()
    list(REMOVE_DUPLICATES parts)
    foreach(part ${parts})
        list(LENGTH batched_${part} n)
        set(count 1)
        set(room ${files})
        while(room LESS n)
            math(EXPR count "${count} * 2")
            math(EXPR room "${room} * 2")
        endwhile()
        set(prefix ${target})
        if(arg_BY_FOLDER)
            set(prefix ${target}_${part})
        endif()
        foreach(src ${batched_${part}})
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
            string(MD5 hash ${rel})
            string(SUBSTRING ${hash} 0 6 hash)
            math(EXPR batch "0x${hash} % ${count}")
            set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${prefix}_${batch})
        endforeach()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# The test files of `target` in batches, but the solo ones.
function(vmod_test_batches target)
    if(NOT VMOD_TEST_BATCHES)
        return()
    endif()
    vmod_unity_batches(${target} ${VMOD_TEST_BATCH_FILES} SOLO ${VMOD_TEST_SOLO})
    target_compile_options(${target} PRIVATE ${VMOD_TEST_BATCH_OPTIONS})
endfunction()
