# The installed tree: one directory holds both programs with the files they read beside themselves
# (their ini files and the command definitions) and write there (ZolServer's log), the database
# files, the systemd units that -install writes for that directory, the relay's address guard and
# the log rotation snippet. `cmake --install` lays it out; `cpack` makes the Debian package of it.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/zolserver" CACHE PATH "Install directory" FORCE)
endif()

install(TARGETS ZolServer Pontrel RUNTIME DESTINATION .)
# Settings and definitions stand beside the programs, as they are read there. ZolServer.ini holds
# the MySQL password: root alone reads it.
set(ZOL_PUBLIC_CONFIG_FILES ${ZOL_CONFIG_FILES})
list(FILTER ZOL_PUBLIC_CONFIG_FILES EXCLUDE REGEX "/ZolServer\\.ini$")
install(FILES ${ZOL_PUBLIC_CONFIG_FILES} DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/config/ZolServer.ini DESTINATION . PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql ${CMAKE_SOURCE_DIR}/db/site-setup.sql
              ${CMAKE_SOURCE_DIR}/db/server.cnf
        DESTINATION db)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/Pontrel-relay-targets.conf DESTINATION systemd)

# The units and the rotation snippet name the directory the tree is installed in, which is only
# known at install time (`cmake --install --prefix`, or the package's).
set(ZOL_UNIT_STAGE ${CMAKE_BINARY_DIR}/packaging/stage)
install(CODE "
  set(stage \"${ZOL_UNIT_STAGE}\")
  file(REMOVE_RECURSE \"\${stage}\")
  file(MAKE_DIRECTORY \"\${stage}\")
  execute_process(COMMAND \"$<TARGET_FILE:zol_write_units>\" \"\${stage}\" \"\${CMAKE_INSTALL_PREFIX}\"
                  RESULT_VARIABLE written)
  if(NOT written EQUAL 0)
    message(FATAL_ERROR \"No units can be written for \${CMAKE_INSTALL_PREFIX}\")
  endif()
  set(ZOL_LOG_PATH \"\${CMAKE_INSTALL_PREFIX}/ZolServerLOG.txt\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/logrotate.in\" \"\${stage}/zolserver\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/systemd\" TYPE FILE
       FILES \"\${stage}/ZolServer.service\" \"\${stage}/Pontrel.service\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/logrotate\" TYPE FILE FILES \"\${stage}/zolserver\")
")

# ---- the Debian package -----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zolserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZolServer maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZolServer and Pontrel, the servers of a fleet of measuring instruments")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The ini files are the site's settings: dpkg keeps the edited ones on an upgrade.
set(ZOL_CONFFILES "")
foreach(f ${ZOL_CONFIG_FILES})
  get_filename_component(n ${f} NAME)
  string(APPEND ZOL_CONFFILES "${CMAKE_INSTALL_PREFIX}/${n}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${ZOL_CONFFILES}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
