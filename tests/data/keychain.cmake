# The real keychain: QtKeychain against gnome-keyring in a private D-Bus session.
tarvelo_add_test(test_data_keychain SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keychain_test.cpp LIBS tarvelo_data
  LABELS data keychain WRAPPER ${PROJECT_SOURCE_DIR}/tests/with-keyring)
add_test(NAME whoami_keeps_identity
  COMMAND ${PROJECT_SOURCE_DIR}/tests/with-keyring ${CMAKE_CURRENT_SOURCE_DIR}/whoami_twice.sh $<TARGET_FILE:tarvelo-cli>)
set_tests_properties(whoami_keeps_identity PROPERTIES LABELS "data;keychain")
