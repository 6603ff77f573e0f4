# End-to-end tests of the built Pontrel program with real clients (Debian's node-ws, headless Chromium,
# Python's websockets, a hixie-76 client of our own) against TCP targets on loopback. Each test
# starts its own Pontrel on a free port and its own targets.
set(PONTREL_E2E_DIR ${CMAKE_CURRENT_LIST_DIR}/pontrel_e2e)
find_program(PONTREL_E2E_NODE node)
foreach(name ws_client slow_reader chromium)
  if(PONTREL_E2E_NODE)
    add_test(NAME pontrel_e2e_${name} COMMAND ${PONTREL_E2E_NODE} --test ${PONTREL_E2E_DIR}/${name}.test.js)
    # ws is Debian's node-ws, in Debian's module directory, which a node of another vendor does
    # not search by itself.
    set_tests_properties(pontrel_e2e_${name} PROPERTIES
      ENVIRONMENT "PONTREL_BIN=$<TARGET_FILE:Pontrel>;NODE_PATH=/usr/share/nodejs" TIMEOUT 600)
  else()
    # Without node the test fails with its cause; it is not left out.
    add_test(NAME pontrel_e2e_${name} COMMAND /bin/sh -c
      "echo 'FAIL: node is missing: scripts/install-deps test installs nodejs' >&2; exit 1")
  endif()
endforeach()
# Debian's python3-websockets is importable by the system interpreter only.
foreach(name websockets_client hixie76_client descriptor_limit)
  add_test(NAME pontrel_e2e_${name} COMMAND /usr/bin/python3 ${PONTREL_E2E_DIR}/${name}.py)
  set_tests_properties(pontrel_e2e_${name} PROPERTIES
    ENVIRONMENT "PONTREL_BIN=$<TARGET_FILE:Pontrel>" TIMEOUT 300)
endforeach()
