# The exported-names check reads the built library.
add_dependencies(agentswap_test AgentSwap)
target_compile_definitions(agentswap_test PRIVATE AGENTSWAP_LIB="$<TARGET_FILE:AgentSwap>")
target_include_directories(agentswap_test PRIVATE ${CMAKE_SOURCE_DIR}/plugins/common/tests)
