# Installation and packages.
#   Linux:   cmake --install <dir> puts the program, its .desktop entry and
#            hicolor icons under the prefix; cpack -G DEB makes a Debian package.
#   Windows: cpack -G NSIS makes a per-user installer, cpack -G ZIP a zip;
#            both carry wrenfield-share.exe, a readme and, when
#            WRENFIELD_WINDOWS_FFMPEG_DIR names a build of scripts/build-windows-ffmpeg,
#            ffmpeg.exe beside the program with its licences and source.
# Included from the top level after the application's targets exist.

include(GNUInstallDirs)

set(WRENFIELD_APP_ID example.wrenfield.share)

if(WIN32)
  # The program finds ffmpeg.exe beside itself, so everything sits at the top.
  if(TARGET wrenfield-share)
    install(TARGETS wrenfield-share RUNTIME DESTINATION .)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/readme.txt DESTINATION .)
  set(WRENFIELD_WINDOWS_FFMPEG_DIR "" CACHE PATH
      "A folder made by scripts/build-windows-ffmpeg: its ffmpeg.exe and licences ship with the program")
  if(WRENFIELD_WINDOWS_FFMPEG_DIR)
    if(NOT EXISTS ${WRENFIELD_WINDOWS_FFMPEG_DIR}/ffmpeg.exe)
      message(FATAL_ERROR "WRENFIELD_WINDOWS_FFMPEG_DIR has no ffmpeg.exe: ${WRENFIELD_WINDOWS_FFMPEG_DIR}")
    endif()
    install(PROGRAMS ${WRENFIELD_WINDOWS_FFMPEG_DIR}/ffmpeg.exe DESTINATION .)
    install(DIRECTORY ${WRENFIELD_WINDOWS_FFMPEG_DIR}/licenses/ DESTINATION licenses/ffmpeg)
  endif()
  set(CPACK_GENERATOR ZIP NSIS)
  set(CPACK_PACKAGE_FILE_NAME wrenfield-share-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/windows/cpack_project.cmake)
  # Our own installer script: per user, Japanese, no administrator rights.
  set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows ${CMAKE_MODULE_PATH})
  set(CPACK_WRENFIELD_NSIS_ICON ${PROJECT_SOURCE_DIR}/assets/icon.ico)
  set(CPACK_WRENFIELD_VI_VERSION ${PROJECT_VERSION}.0)
  set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
else()
  if(TARGET wrenfield-share)
    install(TARGETS wrenfield-share RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # PipeWire's module, found through the program's run path.
    install(TARGETS wrenfield_pipewire LIBRARY DESTINATION ${WRENFIELD_MODULE_INSTALL_DIR})
    file(RELATIVE_PATH module_from_bin /${CMAKE_INSTALL_BINDIR} /${WRENFIELD_MODULE_INSTALL_DIR})
    set_target_properties(wrenfield-share PROPERTIES INSTALL_RPATH "$ORIGIN/${module_from_bin}")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/${WRENFIELD_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  # Rendered from assets/icon.png by packaging/linux/render-icons.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/hicolor/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
          FILES_MATCHING PATTERN "*.png")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME wrenfield-share)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Wrenfield Share developers <dev@wrenfield.example>")
  # The libraries it links (Qt 6, libxcb, the C++ runtime) come from
  # dpkg-shlibdeps; FFmpeg is run, never linked, so it is named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Qt's Wayland platform makes the window a native one in a Wayland session
  # (not an XWayland one); screen capture there goes through the desktop portal.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, qt6-wayland")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-desktop-portal")
endif()

set(CPACK_PACKAGE_NAME wrenfield-share)
set(CPACK_PACKAGE_VENDOR "Wrenfield Share")
set(CPACK_PACKAGE_CONTACT "dev@wrenfield.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "One-button live streaming to Wrenfield")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Enter the stream key, choose the desktop, a monitor, a window or a camera, and press start. "
       "The stream is captured and published by the ffmpeg program; the window hides to the system tray.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY wrenfield-share)
set(CPACK_STRIP_FILES ON)
include(CPack)
