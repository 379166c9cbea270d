# Where an installed tree keeps its parts, and how the installed host finds
# them: the modules, the page and the configuration file relative to its own
# executable (so a tree installed under any prefix, or unpacked into a
# staging root, is complete and reads nothing outside it; a host run from
# the build tree finds no configuration file there). The one exception is the
# prefix /usr, whose configuration is in /etc.
set(ORVA_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/orva/modules)
set(ORVA_INSTALL_WEBDIR ${CMAKE_INSTALL_DATADIR}/orva/web)
set(ORVA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/orva)
# Below the prefix (any but /usr) and below /etc (the prefix /usr): decided
# when installing, by the prefix `cmake --install --prefix` gives.
set(ORVA_CONFIG_BELOW_ETC orva/webapi.conf)

file(RELATIVE_PATH ORVA_MODULES_FROM_BIN
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ORVA_INSTALL_MODULEDIR})
file(RELATIVE_PATH ORVA_WEB_FROM_BIN
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ORVA_INSTALL_WEBDIR})
file(RELATIVE_PATH ORVA_PREFIX_FROM_BIN
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX})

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
