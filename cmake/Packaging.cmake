# What `cmake --install` lays out (the usual Debian paths below the prefix)
# and the Debian package that CPack builds from the same rules.
include(GNUInstallDirs)

set(ZUVEDUR_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zuvedur)

install(TARGETS zuvedur RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The git module sits where the program looks for it (see
# orvanelib/archive/git_module.hpp), and is not executable.
install(TARGETS zuvedur_git LIBRARY DESTINATION ${ZUVEDUR_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${ZUVEDUR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/completion/zuvedur.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zuvedur)
install(FILES ${CMAKE_SOURCE_DIR}/completion/_zuvedur
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${ZUVEDUR_DOC_DIR})
# Debian keeps a package's licence as /usr/share/doc/PACKAGE/copyright.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${ZUVEDUR_DOC_DIR} RENAME copyright)
# The package's changelog, gzipped as Debian keeps it; dated by
# SOURCE_DATE_EPOCH when set, so that a rebuild gives the same package.
string(TIMESTAMP ZUVEDUR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${ZUVEDUR_DOC_DIR})
# The single-server units and the templated ones (one instance per profile).
install(FILES ${CMAKE_SOURCE_DIR}/examples/zuvedur-backup.service
              ${CMAKE_SOURCE_DIR}/examples/zuvedur-backup.timer
              ${CMAKE_SOURCE_DIR}/examples/zuvedur-backup@.service
              ${CMAKE_SOURCE_DIR}/examples/zuvedur-backup@.timer
        DESTINATION ${ZUVEDUR_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zuvedur)
# Debian versions must start with a digit, so the package carries the
# number of the version text ("p2.2" -> "2.2"); see README.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The zuvedur authors <zuvedur@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "backs up, lists and migrates the firewalls of an Orvane management server")
# Lines of the description stay within 80 columns, as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "zuvedur is a command-line tool for administrators of an Orvane central
management server. It backs up the configurations of the managed Vexor
firewalls, lists the fleet as a table or an XLSX workbook, and moves the
central SD-WAN configuration from a 6.4 to a 7.0 server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "zuvedur_${PROJECT_VERSION}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
