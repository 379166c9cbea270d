# Install rules: the host and the seeding tool, the platform and
# request/response libraries, the modules, the page, the contract headers
# with a pkg-config file for outside module developers, and the
# configuration file. Include after the subdirectories.
install(TARGETS orva_webapi_host orva-seed-root RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS orva_platform orva_webapi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS orva_terminal_module orva_eventlog_module
  LIBRARY DESTINATION ${ORVA_INSTALL_MODULEDIR})
install(FILES platform/orva_api.h platform/orva_services.h
  DESTINATION ${ORVA_INSTALL_INCLUDEDIR}/platform)
install(DIRECTORY web/ DESTINATION ${ORVA_INSTALL_WEBDIR}
  FILES_MATCHING PATTERN "*.html" PATTERN "*.js" PATTERN "*.css")

file(RELATIVE_PATH ORVA_PREFIX_FROM_PKGCONFIG
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(packaging/orva-module.pc.in orva-module.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orva-module.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES packaging/webapi.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orva)
