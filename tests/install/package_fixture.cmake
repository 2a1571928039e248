# Run by CTest after the package tests were discovered: each needs the package
# that the DebianPackage.Build test makes.
foreach(test DebianPackage.ControlDataNamesVersionDependenciesAndConffiles
             DebianPackage.UnpacksIntoAThrowAwayRootThatRuns DebianPackage.LintianFindsNoError)
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED tessel_deb)
endforeach()
