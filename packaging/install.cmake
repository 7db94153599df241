# Where an installation puts the gateway, the TM server simulator, the service
# unit and the documentation. Included from the top level after the targets
# quillon and tmserver are defined.
#
# Everything belongs to one of two components, which become the two Debian
# packages: quillon (the gateway, its unit, its service user and its
# documentation) and tmserver (the simulator).

include(GNUInstallDirs)

# Relative to the prefix, so that an installation under /usr gives the places
# that systemd reads (/usr/lib/systemd/system, /usr/lib/sysusers.d).
set(QUILLON_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the install prefix")
set(QUILLON_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Folder of the sysusers.d entry, relative to the install prefix")
set(QUILLON_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "Folder of the tmpfiles.d entry, relative to the install prefix")

set(_quillon_packaging ${CMAKE_CURRENT_LIST_DIR})

# The binaries, each under the component of its package.
install(TARGETS quillon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillon)
install(TARGETS tmserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tmserver)
install(TARGETS quillon-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillon)

# The unit names the gateway by its full path. The file in the source tree
# says /usr/bin, where the package puts it; an installation under another
# prefix gets a unit that names the binary where that installation put it.
# The prefix is taken when the installation runs (cmake --install --prefix),
# not when the build was configured.
set(_quillon_unit_src ${_quillon_packaging}/quillon@.service)
set(_quillon_unit_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/unit)
install(CODE "
  set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${_bindir}\")
    set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
  endif()
  file(READ \"${_quillon_unit_src}\" _unit)
  string(REPLACE \"ExecStart=/usr/bin/quillon \" \"ExecStart=\${_bindir}/quillon \" _unit \"\${_unit}\")
  # A folder of its own for each destination: installations may run at once.
  string(MD5 _key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  file(WRITE \"${_quillon_unit_out}/\${_key}/quillon@.service\" \"\${_unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QUILLON_UNIT_DIR}\"
       TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${_quillon_unit_out}/\${_key}/quillon@.service\")
" COMPONENT quillon)

install(FILES ${_quillon_packaging}/quillon.sysusers
        DESTINATION ${QUILLON_SYSUSERS_DIR} RENAME quillon.conf COMPONENT quillon)
# The TM server's pipe folder /run/rexlink, group rexlink.
install(FILES ${_quillon_packaging}/quillon.tmpfiles
        DESTINATION ${QUILLON_TMPFILES_DIR} RENAME quillon.conf COMPONENT quillon)

# Each package's man page (compressed, as man pages are installed), copyright
# and Debian changelog. gzip -n leaves out the file's name and time, so that
# two builds of the same sources give the same package.
find_program(QUILLON_GZIP gzip REQUIRED)
set(_quillon_docs_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/docs)
foreach(_package quillon tmserver)
  set(PACKAGE ${_package})
  set(VERSION "${PROJECT_VERSION}-1")
  configure_file(${_quillon_packaging}/debian/changelog.in
                 ${_quillon_docs_out}/${_package}/changelog.Debian @ONLY)
  foreach(_plain ${_quillon_docs_out}/${_package}/changelog.Debian ${_quillon_packaging}/man/${_package}.1)
    get_filename_component(_name ${_plain} NAME)
    add_custom_command(OUTPUT ${_quillon_docs_out}/${_package}/${_name}.gz
                       COMMAND ${QUILLON_GZIP} -9nc ${_plain} > ${_quillon_docs_out}/${_package}/${_name}.gz
                       DEPENDS ${_plain} VERBATIM)
  endforeach()
  add_custom_target(${_package}_docs ALL DEPENDS ${_quillon_docs_out}/${_package}/changelog.Debian.gz
                                                 ${_quillon_docs_out}/${_package}/${_package}.1.gz)
  install(FILES ${_quillon_docs_out}/${_package}/${_package}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${_package})
  if(_package STREQUAL "quillon")
    # quillon-check comes in the gateway's package, and so does its man page.
    set(_check_page ${_quillon_docs_out}/quillon/quillon-check.1.gz)
    add_custom_command(OUTPUT ${_check_page}
                       COMMAND ${QUILLON_GZIP} -9nc ${_quillon_packaging}/man/quillon-check.1 > ${_check_page}
                       DEPENDS ${_quillon_packaging}/man/quillon-check.1 VERBATIM)
    add_custom_target(quillon_check_docs ALL DEPENDS ${_check_page})
    install(FILES ${_check_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quillon)
  endif()
  install(FILES ${_quillon_docs_out}/${_package}/changelog.Debian.gz ${_quillon_packaging}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_package})
endforeach()
unset(PACKAGE)
unset(VERSION)

# Documentation: the project's own texts, the service notes and the example
# instance configuration (which belongs in /etc/quillon/PIPE.conf). README.md
# and docs/ are read when the installation runs, so that texts added after the
# build was configured are taken too; a missing one fails the installation
# rather than leave a package without its guide.
get_filename_component(_quillon_root ${_quillon_packaging} DIRECTORY)
install(FILES ${_quillon_packaging}/README.service.md ${_quillon_packaging}/EXAMPLE.conf ${_quillon_root}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT quillon)
install(DIRECTORY ${_quillon_root}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT quillon)
