# The URL pattern matcher (policydb::url): a static library that the rules store and the plug-ins
# rewriting by URL rules each link; the C record around it stays in the rules store.
add_library(urlrule STATIC ${CMAKE_CURRENT_LIST_DIR}/policydb_urlrule.cpp ${CMAKE_CURRENT_LIST_DIR}/policydb_urlrule_prefilter.cpp)
target_link_libraries(urlrule PUBLIC vorcore)
target_include_directories(urlrule PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(urlrule PROPERTIES POSITION_INDEPENDENT_CODE ON)
vor_library_defaults(urlrule)
