# The Debian package (scripts/package): the server, its static files, the
# systemd unit, the default configuration and the maintainer scripts that
# create the service account and /etc/ferrix/config.json.
include(GNUInstallDirs)

install(TARGETS ferrix RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static/ DESTINATION share/ferrix/static
        PATTERN ".stamp" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.json DESTINATION share/ferrix)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ferrix.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/ferrix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ferrix")
set(CPACK_PACKAGE_CONTACT "Ferrix maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Self-hosted managed file transfer server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries the binary links: the transfer tool it drives, the
# certificates its TLS peers are checked against, and what the maintainer
# scripts use.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rclone, ca-certificates, passwd, coreutils, sed")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
