# eqtool_test runs the eqtool program; build it along with the test.
if(TARGET eqtool AND TARGET eqtool_test)
  add_dependencies(eqtool_test eqtool)
endif()
