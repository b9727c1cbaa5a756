# Where `cmake --install` puts the product on Linux, and the Debian package
# that `cpack -G DEB` makes of it. The programs install themselves (src/host,
# src/service); the screens are compiled into `obrisk`. The development
# server, the tests and the benchmarks are never installed.

include(GNUInstallDirs)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The programs link only system libraries: no run-time search path of
  # their own once installed.
  set_target_properties(obrisk obrisk-service PROPERTIES INSTALL_RPATH "")

  # The systemd user unit of the headless agent. Its ExecStart names the
  # program by full path, which depends on the prefix chosen at install time
  # (cpack installs into /usr whatever the build was configured with).
  set(OBRISK_UNIT_SOURCE "${CMAKE_SOURCE_DIR}/packaging/obrisk-service.service")
  set(OBRISK_UNIT_STAGED "${CMAKE_BINARY_DIR}/packaging/obrisk-service.service")
  set(OBRISK_UNIT_PROGRAM "/usr/bin/obrisk-service")
  file(READ "${OBRISK_UNIT_SOURCE}" unit_text)
  string(FIND "${unit_text}" "ExecStart=${OBRISK_UNIT_PROGRAM}" unit_exec)
  if(unit_exec EQUAL -1)
    message(FATAL_ERROR "${OBRISK_UNIT_SOURCE} must start ${OBRISK_UNIT_PROGRAM}: the install step rewrites that path")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OBRISK_UNIT_SOURCE}")
  install(CODE "
    file(READ \"${OBRISK_UNIT_SOURCE}\" unit)
    string(REPLACE \"ExecStart=${OBRISK_UNIT_PROGRAM}\"
                   \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/obrisk-service\" unit \"\${unit}\")
    file(WRITE \"${OBRISK_UNIT_STAGED}\" \"\${unit}\")")
  # systemd looks in PREFIX/lib/systemd/user, never in a multiarch libdir.
  install(FILES "${OBRISK_UNIT_STAGED}" DESTINATION lib/systemd/user)

  # The manual page, compressed as Debian keeps them.
  set(OBRISK_MAN_SOURCE "${CMAKE_SOURCE_DIR}/packaging/obrisk-service.1")
  set(OBRISK_MAN_STAGED "${CMAKE_BINARY_DIR}/packaging/obrisk-service.1.gz")
  install(CODE "
    execute_process(COMMAND gzip -9 -n -c \"${OBRISK_MAN_SOURCE}\"
                    OUTPUT_FILE \"${OBRISK_MAN_STAGED}\" RESULT_VARIABLE gzip_result)
    if(NOT gzip_result EQUAL 0)
      message(FATAL_ERROR \"could not compress ${OBRISK_MAN_SOURCE}\")
    endif()")
  install(FILES "${OBRISK_MAN_STAGED}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # The application menu entry and its icon in the hicolor theme.
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/com.obrisk.agent.desktop"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES "${CMAKE_SOURCE_DIR}/src/ui/assets/icon.png"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps RENAME obrisk.png)
  if(EXISTS "${CMAKE_SOURCE_DIR}/src/ui/assets/icon.svg")
    install(FILES "${CMAKE_SOURCE_DIR}/src/ui/assets/icon.svg"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME obrisk.svg)
  endif()
endif()

set(CPACK_PACKAGE_NAME obrisk)
set(CPACK_PACKAGE_VENDOR "Obrisk")
set(CPACK_PACKAGE_CONTACT "Obrisk maintainers <maintainers@obrisk.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Storage agent that shares folders of this computer with Zenthra")
# Lines of the Debian description stay short; CPack indents the later ones.
set(CPACK_PACKAGE_DESCRIPTION "Obrisk connects this computer to a Zenthra account and lets the
Zenthra server see and manage the folders you choose to share. It contains
the desktop program (obrisk) and a headless agent with a systemd user unit
(obrisk-service).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries come from dpkg-shlibdeps; what Qt loads at run time
# (QML modules, image and icon plug-ins) has to be named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-dialogs, \
qml6-module-qt-labs-folderlistmodel, qml6-module-qtqml-workerscript, \
qml6-module-qtwebengine, qml6-module-qtwebchannel, libqt6svg6, qt6-image-formats-plugins")
# The device token is kept in the Secret Service, never in a file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, qt6-wayland")

include(CPack)
