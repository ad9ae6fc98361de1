# The extgate program: main.cpp over the libraries the build has.  The
# service core is always there; the device layer, its drivers and the media
# server join when their folders define them.  The drivers register
# themselves from static objects: main.cpp calls each driver's link
# function so that the object holding its factory is linked in.
add_executable(extgate ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(extgate PRIVATE extgate_core)
if(TARGET extgate_device)
  target_link_libraries(extgate PRIVATE extgate_device)
  target_compile_definitions(extgate PRIVATE EXTGATE_HAVE_DEVICE=1)
  if(TARGET extgate_onvif)
    target_link_libraries(extgate PRIVATE extgate_onvif)
    target_compile_definitions(extgate PRIVATE EXTGATE_HAVE_ONVIF=1)
  endif()
  if(TARGET extgate_xdq)
    target_link_libraries(extgate PRIVATE extgate_xdq)
    target_compile_definitions(extgate PRIVATE EXTGATE_HAVE_XDQ=1)
  endif()
endif()
if(TARGET extgate_media)
  target_link_libraries(extgate PRIVATE extgate_media)
  target_compile_definitions(extgate PRIVATE EXTGATE_HAVE_MEDIA=1)
endif()

# The program's own tests: it runs with real Redis, RabbitMQ and the key agent.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  qorv_add_tests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests LIBS extgate_core WHOLE extgate_startup_test extgate_road_test)
  qorv_test_programs(TESTS extgate_startup_test PROGRAMS extgate KeldAgent KeldTools)
  # With the real registry (and its MariaDB).
  qorv_test_programs(TESTS extgate_road_test PROGRAMS extgate fleetreg KeldAgent KeldTools)
  # The Xdq camera of the road test plays on the test SDK, opened by the
  # gateway through LD_LIBRARY_PATH like the vendor's.
  if(TARGET extgate_road_test AND TARGET fake_qlpusdk)
    add_dependencies(extgate_road_test fake_qlpusdk)
    target_link_libraries(extgate_road_test PRIVATE fake_qlpusdk)
    target_compile_definitions(extgate_road_test PRIVATE FAKE_QLPUSDK_DIR="$<TARGET_FILE_DIR:fake_qlpusdk>")
  endif()
  # The device methods and the device search through the whole program.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/methods)
    qorv_add_tests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/methods LIBS extgate_core WHOLE extgate_methods_test)
    qorv_test_programs(TESTS extgate_methods_test PROGRAMS extgate KeldAgent KeldTools)
  endif()
  # Commands beside a frozen camera, refused logins and escaped log fields
  # through the whole program.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/dispatch)
    qorv_add_tests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/dispatch LIBS extgate_core WHOLE extgate_dispatch_test)
    qorv_test_programs(TESTS extgate_dispatch_test PROGRAMS extgate KeldAgent KeldTools)
  endif()
endif()

# The whole road: urlsmith's URLs played through playhub, dash and flowcast
# from extgate's media server, with the real registry; and the faults.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/road AND TARGET dash_core AND TARGET flowcast_core AND TARGET urlsmith_core)
  qorv_add_tests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/road LIBS extgate_core service_framework WHOLE extgate_live_road_test)
  qorv_test_programs(TESTS extgate_live_road_test
    PROGRAMS extgate fleetreg urlsmith playhub dash flowcast KeldAgent KeldTools)
  # 60 s of real-time play and four 30 s liveness probes, on a busy machine.
  if(TEST extgate_live_road_test)
    set_tests_properties(extgate_live_road_test PROPERTIES TIMEOUT 1200)
  endif()
  if(TARGET extgate_live_road_test AND TARGET fake_qlpusdk)
    add_dependencies(extgate_live_road_test fake_qlpusdk)
    target_link_libraries(extgate_live_road_test PRIVATE fake_qlpusdk)
    target_include_directories(extgate_live_road_test PRIVATE ${PROJECT_SOURCE_DIR}/media/dash)
    target_compile_definitions(extgate_live_road_test PRIVATE FAKE_QLPUSDK_DIR="$<TARGET_FILE_DIR:fake_qlpusdk>")
  endif()
endif()
