# The Debian package: `cmake --build <dir> --target package` (or `cpack -G DEB`
# in the build folder) writes ostrel-agent_<version>_amd64.deb there. The
# version is the project's with the commit, `x.y.z+git<short hash>`.
find_package(Git QUIET)
set(OSTREL_GIT_HASH "unknown")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE OSTREL_GIT_HASH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(OSTREL_DEB_VERSION "${PROJECT_VERSION}+git${OSTREL_GIT_HASH}")
set(OSTREL_DEB_MAINTAINER "ostrel_agent developers <ostrel-agent@example.org>"
  CACHE STRING "The package's Maintainer field (and its changelog's signature)")

install(TARGETS ostrel_agent RUNTIME DESTINATION sbin)
# Not world-readable: it holds the site's default management password.
install(FILES packaging/configuration.yaml DESTINATION /etc/ostrel
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES packaging/ostrel-agent.service DESTINATION lib/systemd/system)
install(FILES README.md DESTINATION share/doc/ostrel-agent)
install(FILES packaging/copyright DESTINATION share/doc/ostrel-agent)
install(FILES docs/alerts/ostrel_agent.rules.yml DESTINATION share/doc/ostrel-agent/alerts)

# The changelog of a native package (its version has no Debian revision),
# compressed as lintian expects (gzip -9n: no name, no time).
string(TIMESTAMP OSTREL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(DEB_VERSION ${OSTREL_DEB_VERSION})
set(DEB_DATE ${OSTREL_DEB_DATE})
set(DEB_MAINTAINER ${OSTREL_DEB_MAINTAINER})
configure_file(packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_target(ostrel_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DESTINATION share/doc/ostrel-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-agent)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_VERSION ${OSTREL_DEB_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTREL_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "site agent for bare-metal server provisioning")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Runs beside a data centre site's DHCP server and does the site-local steps of
a bare-metal server's life for a central controller: network isolation, port
collection, OS clean, PXE reboot, install, reinstall, initialisation, delivery
check and management-address discovery. It reports every outcome to Kafka.")
# The libraries the binary links, as dpkg-shlibdeps finds them, and the
# programs it runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client, ipmitool, iputils-ping")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
