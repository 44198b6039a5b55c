# Tests of the i386 tree, registered in the native tree's CTest.

find_program(QEMU_I386 qemu-i386 REQUIRED)

add_test(NAME abi32.tests COMMAND ${QEMU_I386} ${CMAKE_BINARY_DIR}/i386/tests/abi32/abi32_tests)
add_test(NAME target.module_object
    COMMAND ${CMAKE_SOURCE_DIR}/tests/target/check_module_object.sh
            ${CMAKE_BINARY_DIR}/i386/vyra515.o ${CMAKE_SOURCE_DIR}/tests/target/host_exports.txt)
set_tests_properties(abi32.tests target.module_object PROPERTIES TIMEOUT 300)
