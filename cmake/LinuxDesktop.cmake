# The Linux program on the desktop: its icon built in, the menu entry and icon for the icon
# theme, the install rules and the Debian package. Included from the top directory, after the
# program's target.
include(GNUInstallDirs)

# The icon the program's windows show, decoded here: the program builds it from its pixels and
# loads no image loader at start-up. GdkPixbuf reads the .ico, and also writes it as PNG for the
# icon theme.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(icon2png res/icon2png.cpp)
target_link_libraries(icon2png PRIVATE PkgConfig::GDK_PIXBUF)

set(icon_cpp ${CMAKE_CURRENT_BINARY_DIR}/MAINICON.pixels.cpp)
add_custom_command(OUTPUT ${icon_cpp}
  COMMAND icon2png --pixels MAINICON.RGBA ${CMAKE_CURRENT_SOURCE_DIR}/res/MAINICON.ico ${icon_cpp}
  DEPENDS icon2png res/MAINICON.ico
  COMMENT "Building the icon's pixels into the program")
add_library(clipexport_icon OBJECT ${icon_cpp})
target_link_libraries(clipexport_icon PRIVATE vcl)
target_link_libraries(clipexport PRIVATE clipexport_icon)

set(icon_png ${CMAKE_CURRENT_BINARY_DIR}/clipexport.png)
add_custom_command(OUTPUT ${icon_png}
  COMMAND icon2png ${CMAKE_CURRENT_SOURCE_DIR}/res/MAINICON.ico ${icon_png}
  DEPENDS icon2png res/MAINICON.ico
  COMMENT "Converting the icon for the icon theme")
add_custom_target(clipexport_png ALL DEPENDS ${icon_png})

install(TARGETS clipexport RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES res/clipexport.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${icon_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clipexport)
set(CPACK_PACKAGE_VENDOR "clipexport developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Saves the clipboard's RTF, HTML or Quzelle data to a file, byte for byte")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A dialog with three buttons that writes the bytes the clipboard holds as rich\n"
  "text, HTML or Quzelle data, unchanged, into Clipboard.rtf, Clipboard.html or\n"
  "Clipboard.qzf in the current folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "clipexport developers <clipexport@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
