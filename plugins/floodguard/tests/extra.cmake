# The exported-names check reads the built library.
add_dependencies(floodguard_test floodguard)
target_compile_definitions(floodguard_test PRIVATE FLOODGUARD_LIB="$<TARGET_FILE:floodguard>")

# Through a running node: the cookie-less and cookie-sending clients' blocks and the connection
# limit (tests/e2e/floodguard_e2e.py, on the proxy end-to-end suite's Node).
proxy_e2e_script(floodguard_e2e floodguard_e2e.py 180 unit)
# A wrk flood naming another client in X-Forwarded-For beside that client sending the cookie
# back; also run in the ThreadSanitizer build (tests/e2e/floodguard_flood_e2e.py).
proxy_e2e_script(floodguard_e2e_flood floodguard_flood_e2e.py 240 threaded)
# 20,000 requests with random Host headers: resident memory beside a node without the plug-in
# (tests/e2e/floodguard_hosts_e2e.py).
proxy_e2e_script(floodguard_e2e_hosts floodguard_hosts_e2e.py 600 unit)

# The long end-to-end runs start first.
vor_test_costs(floodguard_e2e_hosts 46 floodguard_e2e_flood 20 floodguard_e2e 12)
