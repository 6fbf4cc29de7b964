# The one link test that keeps the real 10 s idle period.
vor_test_costs(Links.ASilentServerClosesTheClientWithinTenToTwentySeconds 20)
