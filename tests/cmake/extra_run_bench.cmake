# The benchmark runner's comparisons and failure reports, over stand-in benchmark programs.
add_test(NAME RunBench.ComparisonsAndFailures
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/scripts/run_bench_test.py --source ${PROJECT_SOURCE_DIR})
set_tests_properties(RunBench.ComparisonsAndFailures PROPERTIES TIMEOUT 300)
