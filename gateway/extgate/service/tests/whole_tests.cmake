# The service-core tests whose cases share a Redis, a broker or a registry
# (each program starts its peers once), and the programs they run.
list(APPEND EXTGATE_CORE_WHOLE_TESTS extgate_records_test extgate_status_mq_test extgate_fleetreg_test)
qorv_test_programs(TESTS extgate_fleetreg_test PROGRAMS fleetreg KeldAgent KeldTools)
