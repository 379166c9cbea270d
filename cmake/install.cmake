# Install rules, in two components: "runtime" (the host and the seeding
# tool, the platform and request/response libraries, the modules, the page,
# the configuration file, the service unit) and "dev" (the contract headers
# and a pkg-config file for outside module developers). Include after the
# subdirectories.
install(TARGETS orva_webapi_host orva-seed-root
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS orva_platform orva_webapi
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS orva_terminal_module orva_eventlog_module orva_sshpolicy_module
  LIBRARY DESTINATION ${ORVA_INSTALL_MODULEDIR} COMPONENT runtime)
install(DIRECTORY web/ DESTINATION ${ORVA_INSTALL_WEBDIR} COMPONENT runtime
  FILES_MATCHING PATTERN "*.html" PATTERN "*.js" PATTERN "*.css")

# The configuration file, the PAM service and the units: where they go
# depends on the prefix of the install itself (`cmake --install --prefix P`
# keeps them under P), so the rules run when installing. Only the prefix
# /usr (the package) puts its configuration in /etc and its units where this
# system's systemd looks for packaged units.
pkg_get_variable(ORVA_SYSTEM_UNITDIR systemd systemdsystemunitdir)
if(NOT ORVA_SYSTEM_UNITDIR)
  set(ORVA_SYSTEM_UNITDIR /lib/systemd/system)
endif()
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(orva_etc /etc)
    set(orva_unitdir \"${ORVA_SYSTEM_UNITDIR}\")
  else()
    set(orva_etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
    set(orva_unitdir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  endif()
  set(ORVA_HOST_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orva-webapi-host\")
  set(ORVA_CONFIG_PATH \"\${orva_etc}/${ORVA_CONFIG_BELOW_ETC}\")
  set(ORVA_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/orva-webapi\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/orva-webapi.service.in\"
    \"${CMAKE_BINARY_DIR}/installed/orva-webapi.service\" @ONLY)
  file(INSTALL DESTINATION \"\${orva_etc}/orva\" TYPE FILE
    FILES \"${CMAKE_SOURCE_DIR}/packaging/webapi.conf\")
  # Password logins: the host's PAM service, on the system's common stacks.
  file(INSTALL DESTINATION \"\${orva_etc}/pam.d\" TYPE FILE
    RENAME orva-webapi FILES \"${CMAKE_SOURCE_DIR}/packaging/orva-webapi.pam\")
  # The host's unit, and the telnet units the platform switches telnet with.
  file(INSTALL DESTINATION \"\${orva_unitdir}\" TYPE FILE FILES
    \"${CMAKE_BINARY_DIR}/installed/orva-webapi.service\"
    \"${CMAKE_SOURCE_DIR}/services/systemd/units/orva-telnet.socket\"
    \"${CMAKE_SOURCE_DIR}/services/systemd/units/orva-telnet@.service\")
" COMPONENT runtime)

set(ORVA_PACKAGE_MAINTAINER "ORVA maintainers <maintainers@orva.example>"
  CACHE STRING "Maintainer of the Debian packages")
# Debian wants a copyright file and a compressed changelog for each package.
string(TIMESTAMP ORVA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/changelog)
foreach(component runtime dev)
  set(package orva-webapi)
  if(component STREQUAL "dev")
    set(package orva-webapi-dev)
  endif()
  install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME orva-webapi COMPONENT runtime)
foreach(page orva-webapi-host.8 orva-seed-root.8)
  configure_file(packaging/${page} ${page} COPYONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/${page})
  install(FILES ${CMAKE_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
    COMPONENT runtime)
endforeach()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orva-webapi
  COMPONENT runtime)

install(FILES platform/orva_api.h platform/orva_services.h
  DESTINATION ${ORVA_INSTALL_INCLUDEDIR}/platform COMPONENT dev)
file(RELATIVE_PATH ORVA_PREFIX_FROM_PKGCONFIG
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(packaging/orva-module.pc.in orva-module.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orva-module.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
