# Read by ctest after the discovered tests. A test that waits out one of the gateway's
# real time limits starts first, so that its wait overlaps the rest of the suite instead
# of ending it. A name that no longer exists is ignored.
set_tests_properties(LimitsTest.RequestHeadThatNeverCompletesIsAnswered408AndClosed PROPERTIES COST 1000)
