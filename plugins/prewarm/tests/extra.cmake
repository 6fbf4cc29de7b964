# The exported-names check reads the built library.
add_dependencies(prewarm_test prewarm)
target_compile_definitions(prewarm_test PRIVATE PREWARM_LIB="$<TARGET_FILE:prewarm>")
foreach(test prewarm_test prewarm_mt_test)
  target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR}/plugins/common/tests)
endforeach()
