# The exported-names check reads the built library.
add_dependencies(refswap_test refswap)
target_compile_definitions(refswap_test PRIVATE REFSWAP_LIB="$<TARGET_FILE:refswap>")
target_include_directories(refswap_test PRIVATE ${CMAKE_SOURCE_DIR}/plugins/common/tests)
