# The compiler, the assembler and the linker run with a small preloaded
# library that asks for transparent huge pages on their large anonymous
# mappings, and with glibc's malloc doing the same for its heap: where the
# system hands out huge pages only on request (the "madvise" setting), this
# takes some 12 % off a compile, most of which went to page faults.
option(VMOD_COMPILER_HUGE_PAGES "Let the compiler and linker ask for transparent huge pages" ON)

set(thp_setting /sys/kernel/mm/transparent_hugepage/enabled)
if(NOT VMOD_COMPILER_HUGE_PAGES OR NOT EXISTS ${thp_setting})
    return()
endif()
file(READ ${thp_setting} thp)
if(thp MATCHES "\\[never\\]")
    return()
endif()

set(thp_library ${CMAKE_BINARY_DIR}/compiler_huge_pages.so)
execute_process(
    COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${thp_library} ${CMAKE_CURRENT_LIST_DIR}/compiler_huge_pages.c -ldl
    RESULT_VARIABLE thp_status OUTPUT_QUIET ERROR_QUIET)
if(NOT thp_status EQUAL 0)
    message(STATUS "Huge pages for the compiler: off (the preloaded library does not build)")
    return()
endif()
set(thp_launcher env LD_PRELOAD=${thp_library} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
set(CMAKE_C_COMPILER_LAUNCHER ${thp_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${thp_launcher})
set(CMAKE_C_LINKER_LAUNCHER ${thp_launcher})
set(CMAKE_CXX_LINKER_LAUNCHER ${thp_launcher})
