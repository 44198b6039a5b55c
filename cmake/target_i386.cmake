# The real target: i386, freestanding, linked into one relocatable object
# whose only undefined symbols are the host's exports.

set(VMOD_I386_OPTIONS
    -m32 -march=i686 -fno-pic -fno-pie -fno-stack-protector -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-omit-frame-pointer
    -mgeneral-regs-only -fno-tree-loop-distribute-patterns)

file(GLOB VMOD_ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/i386/*.cpp)

# The module's own byte routines and the processor layer stay apart from the
# rest, so that the 32-bit tests link the rest as it ships, with the C
# library and their own processor stand-ins.
set(VMOD_TARGET_LIBC ${CMAKE_SOURCE_DIR}/lib/libc_target.cpp)
set(VMOD_TARGET_SOURCES ${VMOD_MODULE_SOURCES})
list(REMOVE_ITEM VMOD_TARGET_SOURCES ${VMOD_TARGET_LIBC})

add_library(vmod_target OBJECT ${VMOD_TARGET_SOURCES})
if(VMOD_MODULE_BATCHES)
    vmod_unity_batches(vmod_target ${VMOD_MODULE_BATCH_FILES} BY_FOLDER)
endif()
add_library(vmod_target_base OBJECT ${VMOD_TARGET_LIBC} ${VMOD_ARCH_SOURCES})
# The module object carries its own byte routines; hosted builds use the C library's.
target_compile_definitions(vmod_target_base PRIVATE VMOD_TARGET_OBJECT=1)
if(VMOD_FULL_DEBUG_INFO)
    set(VMOD_I386_DEBUG -g)
else()
    set(VMOD_I386_DEBUG -g1)
endif()
foreach(lib vmod_target vmod_target_base)
    target_include_directories(${lib} PRIVATE ${VMOD_INCLUDE_DIRS})
    target_compile_options(${lib} PRIVATE ${VMOD_MODULE_OPTIONS} ${VMOD_I386_OPTIONS} -O2 ${VMOD_I386_DEBUG})
endforeach()

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/vyra515.o
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdlib -r -o ${CMAKE_BINARY_DIR}/vyra515.o
            $<TARGET_OBJECTS:vmod_target> $<TARGET_OBJECTS:vmod_target_base> -lgcc
    DEPENDS vmod_target vmod_target_base $<TARGET_OBJECTS:vmod_target> $<TARGET_OBJECTS:vmod_target_base>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the i386 module object")
add_custom_target(module_object ALL DEPENDS ${CMAKE_BINARY_DIR}/vyra515.o)

# The tests that depend on the 32-bit ABI, run under qemu-i386.
add_subdirectory(tests/abi32)
