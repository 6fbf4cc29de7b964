# The exported-names check reads the built library.
add_dependencies(redirfix_test redirfix)
target_compile_definitions(redirfix_test PRIVATE REDIRFIX_LIB="$<TARGET_FILE:redirfix>")
target_include_directories(redirfix_test PRIVATE ${CMAKE_SOURCE_DIR}/plugins/common/tests)
