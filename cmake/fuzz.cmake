# The fuzz tree: the module and the simulated machine built with clang,
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# instrumentation, and one fuzz program per outside input (fuzz/).

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz tree needs clang (configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()

if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Coverage builds (scripts/fuzz.sh's report) add clang's source-based
# coverage and leave the sanitizers out.
option(VMOD_FUZZ_COVERAGE "Instrument for clang's coverage report" OFF)
set(VMOD_SANITIZE OFF)
if(VMOD_FUZZ_COVERAGE)
    add_compile_options(-fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer-no-link)
    add_link_options(-fprofile-instr-generate)
else()
    set(VMOD_SANITIZE ON)
    add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer)
    # The module's allocators and the machine's fibers tell ASan what they
    # do under GCC's marker of an ASan build, which clang 14 does not set.
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
    add_link_options(-fsanitize=address,undefined)
endif()
set(HOST_WINDOW_BASE "0x200000000000ULL" CACHE STRING "Native address of the host's 4 GB address space")
add_compile_definitions(HOST_WINDOW_BASE=${HOST_WINDOW_BASE})
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VMOD_HAVE_LLD)
if(VMOD_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()
option(VMOD_PCH "Precompile the standard headers of the simulated machine" ON)

vmod_add_module_library(vmod)
add_subdirectory(sim)
add_subdirectory(fuzz)
