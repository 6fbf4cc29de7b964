# The UTF-8 check: a static library that the rules store's JSON writer and the admin API each
# link, and its test.
add_library(utf8text STATIC ${CMAKE_CURRENT_LIST_DIR}/utf8text.cpp)
target_include_directories(utf8text PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(utf8text PROPERTIES POSITION_INDEPENDENT_CODE ON)
vor_library_defaults(utf8text)

if(VOR_TESTS AND NOT VOR_FUZZ)
  add_executable(utf8text_test ${CMAKE_CURRENT_LIST_DIR}/tests/utf8text/utf8text_test.cpp)
  target_link_libraries(utf8text_test PRIVATE utf8text GTest::gtest GTest::gtest_main)
  target_compile_options(utf8text_test PRIVATE ${VOR_WARNINGS})
  gtest_discover_tests(utf8text_test DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit)
endif()
