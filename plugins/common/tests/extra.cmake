# The six rewriting plug-ins loaded together in a running node (tests/e2e/plugins_e2e.py, on the
# proxy end-to-end suite's Node).
proxy_e2e_script(plugins_e2e plugins_e2e.py 300 unit)
vor_test_costs(plugins_e2e 30)
