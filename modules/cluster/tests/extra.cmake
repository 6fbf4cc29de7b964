# The loader test loads cluster sub-modules from its runtime tree: a fixture library whose
# syncnet calls resolve against the test program, which exports them.
add_library(cluster_submodule_fixture SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/cluster_submodule_fixture.cpp)
target_include_directories(cluster_submodule_fixture PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${VORCORE_PUBLIC_INCLUDE}
                           ${CMAKE_SOURCE_DIR}/modules/zazudaza ${CMAKE_SOURCE_DIR}/outside/voraux)
target_compile_options(cluster_submodule_fixture PRIVATE ${VOR_WARNINGS} -fvisibility=hidden)
set_target_properties(cluster_submodule_fixture PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures/cluster)
add_dependencies(syncnet_loader_mt_test cluster_submodule_fixture)
set_target_properties(syncnet_loader_mt_test PROPERTIES ENABLE_EXPORTS ON)
target_compile_definitions(syncnet_loader_mt_test PRIVATE
                           CLUSTER_FIXTURE="$<TARGET_FILE:cluster_submodule_fixture>")

# Three nodes end to end: the laid-out node as master and two slaves, each with a python origin.
add_test(NAME syncnet_e2e COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/syncnet_e2e.py
         --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR} --plugin $<TARGET_FILE:e2e_refusing_plugin>)
set_tests_properties(syncnet_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS unit)

# The exports test reads the built library's dynamic symbols.
add_dependencies(syncnet_noini_test syncnet)
target_compile_definitions(syncnet_noini_test PRIVATE SYNCNET_LIB="$<TARGET_FILE:syncnet>")
