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

  # Files compressed as Debian keeps them (gzip -9, no name or time inside):
  # obrisk_install_gzipped(SOURCE DESTINATION NAME).
  function(obrisk_install_gzipped source destination name)
    set(staged "${CMAKE_BINARY_DIR}/packaging/${name}")
    install(CODE "
      execute_process(COMMAND gzip -9 -n -c \"${source}\" OUTPUT_FILE \"${staged}\" RESULT_VARIABLE gzip_result)
      if(NOT gzip_result EQUAL 0)
        message(FATAL_ERROR \"could not compress ${source}\")
      endif()")
    install(FILES "${staged}" DESTINATION "${destination}")
  endfunction()

  # The manual pages.
  foreach(page obrisk obrisk-service)
    obrisk_install_gzipped("${CMAKE_SOURCE_DIR}/packaging/${page}.1" ${CMAKE_INSTALL_MANDIR}/man1 ${page}.1.gz)
  endforeach()

  # Debian's copyright file and changelog, where every package keeps them.
  # The changelog's newest entry is this version.
  set(OBRISK_CHANGELOG "${CMAKE_SOURCE_DIR}/packaging/changelog")
  file(STRINGS "${OBRISK_CHANGELOG}" changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^obrisk \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "${OBRISK_CHANGELOG} must begin with an entry for ${PROJECT_VERSION}: ${changelog_head}")
  endif()
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/obrisk)
  obrisk_install_gzipped("${OBRISK_CHANGELOG}" ${CMAKE_INSTALL_DATADIR}/doc/obrisk changelog.gz)

  # What software centres show, for this version.
  set(OBRISK_METAINFO "${CMAKE_SOURCE_DIR}/packaging/com.obrisk.agent.metainfo.xml")
  file(READ "${OBRISK_METAINFO}" metainfo)
  if(NOT metainfo MATCHES "<release version=\"${PROJECT_VERSION}\"")
    message(FATAL_ERROR "${OBRISK_METAINFO} must list the release ${PROJECT_VERSION}")
  endif()
  install(FILES "${OBRISK_METAINFO}" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OBRISK_CHANGELOG}" "${OBRISK_METAINFO}")

  # The application menu entry and its icon in the hicolor theme: the SVG,
  # the drawn 512 px picture, and the sizes menus and panels ask for,
  # rendered from the SVG when installing.
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/com.obrisk.agent.desktop"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES "${CMAKE_SOURCE_DIR}/src/ui/assets/icon.png"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps RENAME obrisk.png)
  set(OBRISK_ICON_SVG "${CMAKE_SOURCE_DIR}/src/ui/assets/icon.svg")
  install(FILES "${OBRISK_ICON_SVG}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME obrisk.svg)
  find_program(RSVG_CONVERT rsvg-convert)
  if(NOT RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert renders the icons: apt-get install librsvg2-bin")
  endif()
  set(OBRISK_ICON_SIZES 16 22 24 32 48 64 128 256)
  foreach(size IN LISTS OBRISK_ICON_SIZES)
    set(staged "${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/obrisk.png")
    install(CODE "
      file(MAKE_DIRECTORY \"${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}\")
      execute_process(COMMAND \"${RSVG_CONVERT}\" -w ${size} -h ${size} -o \"${staged}\" \"${OBRISK_ICON_SVG}\"
                      RESULT_VARIABLE rsvg_result)
      if(NOT rsvg_result EQUAL 0)
        message(FATAL_ERROR \"could not render ${OBRISK_ICON_SVG} at ${size} px\")
      endif()")
    install(FILES "${staged}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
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
# Qt's own texts (standard buttons and dialogs) in the desktop's language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, qt6-wayland, qt6-translations-l10n")

include(CPack)
