# Checks that the driver's typed registers refuse what they should: compiles
# each case of SNIPPET (register_types.cpp) alone with the module's options.
# The case "accepted" must compile, so that a broken include or option
# cannot make every refusal pass; every line marked "// refused: NAME" must
# fail to compile with CASE_NAME defined, and the compiler must report an
# error on that line.
#   cmake -DCXX=... -DSNIPPET=... -DFLAGS="opt|opt|..." -P check_register_types.cmake
string(REPLACE "|" ";" flags "${FLAGS}")
get_filename_component(snippet_name "${SNIPPET}" NAME)

function(compile_case name result_var output_var)
    execute_process(COMMAND ${CXX} ${flags} -std=c++20 -fsyntax-only -DCASE_${name} ${SNIPPET}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${result_var} ${result} PARENT_SCOPE)
    set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures 0)
compile_case(accepted result output)
if(NOT result EQUAL 0)
    message("accepted: the uses that must compile do not:\n${output}")
    math(EXPR failures "${failures} + 1")
endif()

file(STRINGS ${SNIPPET} lines)
set(line_number 0)
set(cases 0)
foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(NOT line MATCHES "// refused: ([a-z_]+)")
        continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    math(EXPR cases "${cases} + 1")
    compile_case(${name} result output)
    if(result EQUAL 0)
        message("${name}: compiles, but must not (line ${line_number})")
        math(EXPR failures "${failures} + 1")
    elseif(NOT output MATCHES "${snippet_name}:${line_number}:[0-9]+: error")
        message("${name}: refused, but not on line ${line_number}:\n${output}")
        math(EXPR failures "${failures} + 1")
    else()
        message("${name}: refused on line ${line_number}")
    endif()
endforeach()

if(cases EQUAL 0)
    message(FATAL_ERROR "no refused case found in ${SNIPPET}")
endif()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} of ${cases} refusals and the accepted case failed their check")
endif()
message("accepted case compiles; ${cases} refused cases refused where marked")
