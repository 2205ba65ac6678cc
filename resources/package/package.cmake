# Debian packages from the install rules: `cpack -G DEB` in a build tree makes sentryd_*.deb
# (server, tools, modules, the module header, the sample policy and the logrotate file) and,
# with the GUI, ruleadm_*.deb. Install rules without a component belong to "server".
# Dependencies come from dpkg-shlibdeps. See docs/operations.md.

# Files under /etc belong to the package alone: a plain `cmake --install` must never replace
# an administrator's policy.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../sample-policy.conf
        DESTINATION /etc/sentryd RENAME sentryd.conf COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/logrotate
        DESTINATION /etc/logrotate.d RENAME sentryd COMPONENT server EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sentryd)
set(CPACK_PACKAGE_VENDOR "sentryd")
set(CPACK_PACKAGE_CONTACT "sentryd maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sentryd, a policy-controlled SOCKS 4 and 5 proxy")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
if(SENTRYD_GUI)
  list(APPEND CPACK_COMPONENTS_ALL ruleadm)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME sentryd)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "logrotate, iputils-ping, traceroute")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "The server, its tools and modules. sentryd serves SOCKS 4 and 5 clients
(CONNECT, BIND, UDP ASSOCIATE, ping, traceroute) judged by an ordered policy file,
with modules, logging, accounting and a live monitor.
Installing it creates the sentryd account and the service; it starts nothing until
the administrator enables it.")
# postinst names the module directory the package installs the modules into.
set(SENTRYD_PACKAGE_MODULE_DIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/sentryd/modules")
configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${CMAKE_BINARY_DIR}/package/postinst
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/package/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RULEADM_PACKAGE_NAME ruleadm)
set(CPACK_DEBIAN_RULEADM_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RULEADM_PACKAGE_RECOMMENDS "sentryd")
set(CPACK_DEBIAN_RULEADM_DESCRIPTION "The administration tool. ruleadm edits sentryd's policy in pages and dialogs,
shows it as sentences and starts, stops and reconfigures the service.")

include(CPack)
