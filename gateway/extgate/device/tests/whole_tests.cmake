# The device-event and registration tests share a broker, a Redis, the key
# agent and the alarm service per program, and run those programs.
list(APPEND EXTGATE_DEVICE_WHOLE_TESTS extgate_events_test extgate_register_test extgate_status_e2e_test)
qorv_test_programs(TESTS extgate_events_test PROGRAMS alertdesk KeldAgent KeldTools)
qorv_test_programs(TESTS extgate_register_test PROGRAMS fleetreg KeldAgent KeldTools)
qorv_test_programs(TESTS extgate_status_e2e_test PROGRAMS extgate fleetreg alertdesk KeldAgent KeldTools)
