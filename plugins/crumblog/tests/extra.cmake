# The exported-names check reads the built library.
add_dependencies(crumblog_test crumblog)
target_compile_definitions(crumblog_test PRIVATE CRUMBLOG_LIB="$<TARGET_FILE:crumblog>")
target_include_directories(crumblog_test PRIVATE ${CMAKE_SOURCE_DIR}/plugins/common/tests)
