# Debian packages of the installation laid out by packaging/install.cmake:
# "quillon" (the gateway as a service) and "tmserver" (the TM server
# simulator), one per install component. Included from the top level last,
# after every install rule. Build them with
#   cpack --config BUILD/CPackConfig.cmake -B OUTPUT_FOLDER

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "Quillon project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillon packaging team <packaging@quillon.invalid>")
# No package-wide summary: each component's description begins with its own.
set(CPACK_STRIP_FILES ON)

# Packages install below /usr whatever prefix the build was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The binaries' own install rules carry no component; the packages take only
# the components that packaging/install.cmake gives.
set(CPACK_COMPONENTS_ALL quillon tmserver)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the binaries link (libodbc2, the C++ runtime)
# come from dpkg-shlibdeps, with the versions the build needs; without it the
# gateway's two are named by hand. ODBC drivers are loaded at run time, so
# they are only suggested.
# systemd runs the unit and gives the maintainer scripts systemd-sysusers
# and systemd-tmpfiles; dpkg-shlibdeps adds its own to what is named here.
find_program(QUILLON_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUILLON_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_QUILLON_PACKAGE_DEPENDS "systemd")
else()
  set(CPACK_DEBIAN_QUILLON_PACKAGE_DEPENDS "libodbc2, systemd")
endif()

set(CPACK_DEBIAN_QUILLON_PACKAGE_NAME quillon)
set(CPACK_DEBIAN_QUILLON_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUILLON_PACKAGE_RECOMMENDS "unixodbc")
set(CPACK_DEBIAN_QUILLON_PACKAGE_SUGGESTS "libsqliteodbc, odbc-postgresql, odbc-mariadb, tmserver")
set(CPACK_DEBIAN_QUILLON_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_COMPONENT_QUILLON_DESCRIPTION
"Vantorel ODBC gateway between a TM server and SQL databases
Once per period the gateway fills a query template with live values from
the TM server, runs its statements on a relational database through ODBC,
and writes the rows that its queries return back into the TM server as
status and analog values.

The package runs one gateway per TM server pipe as the systemd service
quillon@PIPE, configured in /etc/quillon/PIPE.conf.")

set(CPACK_DEBIAN_TMSERVER_PACKAGE_NAME tmserver)
set(CPACK_DEBIAN_TMSERVER_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TMSERVER_DESCRIPTION
"TM server simulator for the Vantorel ODBC gateway
Serves the TM wire protocol on a Unix socket (and loopback TCP) from a
table of points that a file gives, logs every request and fails calls on
demand: for tests, demonstrations and trying a query template without a
plant.")

include(CPack)
