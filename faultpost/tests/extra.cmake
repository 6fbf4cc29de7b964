# crashme: the crashing program of the reporter's end-to-end tests, its own code uninstrumented
# (the crash must reach the hook, not a sanitizer) and built for its call stack. It links
# vorcore for cu_CreateThread, and with it any sanitizer runtime vorcore needs.
add_executable(crashme ${CMAKE_CURRENT_SOURCE_DIR}/tests/crashme.cpp)
target_include_directories(crashme PRIVATE ${CMAKE_SOURCE_DIR}/outside/faultpost-hook)
target_compile_options(crashme PRIVATE ${VOR_WARNINGS} -O0 -g -fno-sanitize=all)
target_link_libraries(crashme PRIVATE vorcore ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(crashme PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

add_dependencies(faultpost_crash_test crashme faultpost faultpost-hook)
target_compile_definitions(faultpost_crash_test PRIVATE
  CRASHME_BIN="$<TARGET_FILE:crashme>"
  FAULTPOST_BIN="$<TARGET_FILE:faultpost>"
  FAULTPOST_HOOK="$<TARGET_FILE:faultpost-hook>")

add_test(NAME faultpost_hook_symbols COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/hook_symbols_test.sh
         $<TARGET_FILE:faultpost-hook>)
set_tests_properties(faultpost_hook_symbols PROPERTIES LABELS unit)

# The node test: the daemon with the edge server, the real hook and reporter copied into its
# bin/, and a sub-module (uninstrumented, as crashme is) that crashes on request.
add_library(crash_submodule SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/crash_submodule.cpp)
target_link_libraries(crash_submodule PRIVATE edgeserv)
vor_shared_library(crash_submodule)
target_compile_options(crash_submodule PRIVATE ${VOR_WARNINGS} -O0 -g -fno-sanitize=all)
target_link_options(crash_submodule PRIVATE -fno-sanitize=all)
set_target_properties(crash_submodule PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fixtures)

add_dependencies(faultpost_node_test crash_submodule edgeserv voraux quorind quorinctl faultpost faultpost-hook)
target_compile_definitions(faultpost_node_test PRIVATE
  QUORIN_BIN_DIR="${CMAKE_BINARY_DIR}"
  EDGESERV_LIB="$<TARGET_FILE:edgeserv>"
  CRASH_SUBMODULE="$<TARGET_FILE:crash_submodule>"
  FAULTPOST_BIN="$<TARGET_FILE:faultpost>"
  FAULTPOST_HOOK="$<TARGET_FILE:faultpost-hook>")
