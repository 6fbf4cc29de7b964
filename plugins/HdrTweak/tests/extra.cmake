# The exported-names check reads the built library.
add_dependencies(hdrtweak_test HdrTweak)
target_compile_definitions(hdrtweak_test PRIVATE HDRTWEAK_LIB="$<TARGET_FILE:HdrTweak>")
target_include_directories(hdrtweak_test PRIVATE ${CMAKE_SOURCE_DIR}/plugins/common/tests)
