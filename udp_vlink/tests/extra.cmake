# The link tests that wait out idle periods: the real ones of 10 s, and keep-alives over 7.5 s.
vor_test_costs(Links.ASilentServerClosesTheClientWithinTenToTwentySeconds 20
               Links.DataBothWaysBetweenOurClientAndServer 8)
