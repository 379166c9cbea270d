# Where an installed tree keeps its parts, and how the installed host finds
# them: the modules and the page relative to its own executable (so a tree
# installed under any prefix, or unpacked into a staging root, is complete),
# the configuration file at its absolute place.
set(ORVA_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/orva/modules)
set(ORVA_INSTALL_WEBDIR ${CMAKE_INSTALL_DATADIR}/orva/web)
set(ORVA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/orva)
set(ORVA_INSTALL_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orva/webapi.conf)

file(RELATIVE_PATH ORVA_MODULES_FROM_BIN
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ORVA_INSTALL_MODULEDIR})
file(RELATIVE_PATH ORVA_WEB_FROM_BIN
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ORVA_INSTALL_WEBDIR})

# Installed programs find the project's libraries beside them, except in the
# system's own library directory, where the loader looks anyway. Modules need
# none: the host has loaded the libraries they name.
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} ORVA_LIBDIR_IS_SYSTEM)
if(ORVA_LIBDIR_IS_SYSTEM EQUAL -1)
  file(RELATIVE_PATH ORVA_LIB_FROM_BIN
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set(ORVA_BIN_INSTALL_RPATH "$ORIGIN/${ORVA_LIB_FROM_BIN}")
else()
  set(ORVA_BIN_INSTALL_RPATH "")
endif()
