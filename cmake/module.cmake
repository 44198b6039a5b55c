# Sources and compile options of the module (everything the host would load).

file(GLOB_RECURSE VMOD_MODULE_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/runtime/*.cpp
    ${CMAKE_SOURCE_DIR}/lib/*.cpp
    ${CMAKE_SOURCE_DIR}/vyra515/*.cpp
    ${CMAKE_SOURCE_DIR}/drivers/*.cpp)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE VMOD_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Kernel code: no exceptions, no RTTI, no library headers beyond the
# compiler's freestanding ones.
set(VMOD_MODULE_OPTIONS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -nostdinc -isystem ${VMOD_COMPILER_INCLUDE}
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
    -Wall -Wextra -Werror -Wno-unused-parameter)

set(VMOD_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})

# The module's sources compile in batches, as the machine's do (one compiler
# run for every 16 files of a top folder or part of them, by a hash of the
# path): about half of a module file's compile time is parsing the headers
# it shares with the others. A batch keeps to one top folder, so the stress
# program's instrumented runtime and library take the place of whole
# batches of the module library linked after them. A file-scope name (in an
# unnamed namespace or static) is distinct across the whole module, and a
# file #undefs the macros it defines. Off, every file compiles alone.
option(VMOD_MODULE_BATCHES "Compile the module's sources in batches" ON)
set(VMOD_MODULE_BATCH_FILES 16)

# A library of the module's objects under `name`, with the module's options.
# ONLY keeps the module sources under those top folders (runtime, lib, ...);
# the rest of the arguments are more sources.
function(vmod_add_module_library name)
    cmake_parse_arguments(arg "" "" "ONLY" ${ARGN})
    set(sources ${VMOD_MODULE_SOURCES})
    if(arg_ONLY)
        list(JOIN arg_ONLY "|" folders)
        list(FILTER sources INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/(${folders})/")
    endif()
    list(APPEND sources ${arg_UNPARSED_ARGUMENTS})
    if(NOT sources)
        set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${VMOD_INCLUDE_DIRS})
    target_compile_options(${name} PRIVATE ${VMOD_MODULE_OPTIONS})
    if(VMOD_MODULE_BATCHES)
        vmod_unity_batches(${name} ${VMOD_MODULE_BATCH_FILES} BY_FOLDER)
    endif()
    if(NOT VMOD_TARGET_I386)
        # Native programs: the module's writable data in one range that a
        # new simulated machine puts back to its load-time image. With a
        # section per variable the sanitizers' records of each check (some
        # 11 MB of the sanitized module, written only by a report) keep out
        # of that range, which every program copies at its start and every
        # new machine copies back.
        target_compile_options(${name} PRIVATE -fdata-sections)
        target_link_options(${name} INTERFACE -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/module_state.ld)
    endif()
endfunction()
