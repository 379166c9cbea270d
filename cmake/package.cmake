# The Debian packages, made by `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both): orva-webapi (the
# host as a system service) and orva-webapi-dev (building outside modules).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orva-webapi)
set(CPACK_PACKAGE_VENDOR "ORVA")
set(CPACK_PACKAGE_CONTACT ${ORVA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web administration of an appliance's terminal settings")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orva-webapi)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
# libpam0g and libsystemd0: loaded on first use (the first password login;
# the service manager's notification, the journal, the systemd backend's
# bus), so shlibdeps cannot see them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "openssh-server, nftables, libpam0g, libsystemd0")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "inetutils-telnetd")
# The shlibs file names the two libraries; CPack's own would look at the
# modules too, which are plugins without a soname, and warn about each.
configure_file(${CMAKE_SOURCE_DIR}/packaging/shlibs.in ${CMAKE_BINARY_DIR}/shlibs @ONLY)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "orva-webapi-host serves the administration page and a JSON web API over
HTTPS; its modules switch the SSH shell and telnet services and set the
SSH daemon's port and ciphers. The service is installed disabled.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm
  ${CMAKE_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/triggers
  ${CMAKE_BINARY_DIR}/shlibs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME orva-webapi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DESCRIPTION_SUMMARY "headers and pkg-config file for orva-webapi-host modules")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "orva-webapi (= ${PROJECT_VERSION}), libjsoncpp-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "The contract between an API module, the host and the platform library:
build a module with `pkg-config --cflags --libs orva-module`.")

include(CPack)
