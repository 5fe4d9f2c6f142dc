# The Linux program on the desktop: its window's icon built in; the menu entry, the icons of the
# icon theme, the AppStream metadata, the manual page and the Debian package's documents; the
# install rules and the Debian package. Included from the top directory, after the program's
# target.
include(GNUInstallDirs)

# The name the desktop knows the program by: the menu entry's, the icons' and the metadata's.
set(CLIPEXPORT_APP_ID example.c_seed_09ebffc2.clipexport)

# The icon the program's windows show, decoded here: the program builds it from its pixels and
# loads no image loader at start-up.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(iconpixels res/iconpixels.cpp)
target_link_libraries(iconpixels PRIVATE PkgConfig::GDK_PIXBUF)

set(icon_cpp ${CMAKE_CURRENT_BINARY_DIR}/MAINICON.pixels.cpp)
add_custom_command(OUTPUT ${icon_cpp}
  COMMAND iconpixels MAINICON.RGBA ${CMAKE_CURRENT_SOURCE_DIR}/res/MAINICON.ico ${icon_cpp}
  DEPENDS iconpixels res/MAINICON.ico
  COMMENT "Building the icon's pixels into the program")
add_library(clipexport_icon OBJECT ${icon_cpp})
target_link_libraries(clipexport_icon PRIVATE vcl)
target_link_libraries(clipexport PRIVATE clipexport_icon)

# The icon theme's pictures, drawn at each size from the one source, which is also the scalable
# icon.
pkg_check_modules(ICONDRAW REQUIRED IMPORTED_TARGET cairo glib-2.0)
add_executable(icondraw res/icondraw.cpp)
target_link_libraries(icondraw PRIVATE PkgConfig::ICONDRAW)
set(CLIPEXPORT_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_svg ${CMAKE_CURRENT_SOURCE_DIR}/res/clipexport.svg)
set(icon_pngs)
foreach(size IN LISTS CLIPEXPORT_ICON_SIZES)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${CLIPEXPORT_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
    COMMAND icondraw ${icon_svg} ${size} ${png}
    DEPENDS icondraw ${icon_svg}
    COMMENT "Drawing the ${size}x${size} icon")
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  list(APPEND icon_pngs ${png})
endforeach()

# Debian wants its documents compressed at the highest level, without a time stamp.
set(man_gz ${CMAKE_CURRENT_BINARY_DIR}/clipexport.1.gz)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
foreach(pair "res/clipexport.1|${man_gz}" "res/changelog|${changelog_gz}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/${in} ${out}
    DEPENDS ${in} VERBATIM)
endforeach()
add_custom_target(clipexport_desktop ALL DEPENDS ${icon_pngs} ${man_gz} ${changelog_gz})

# The changelog's newest entry is this version's.
file(STRINGS res/changelog changelog_top LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/res/changelog)
if(NOT changelog_top MATCHES "^clipexport \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "res/changelog begins \"${changelog_top}\", not with version ${PROJECT_VERSION}")
endif()

install(TARGETS clipexport RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES res/${CLIPEXPORT_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES res/${CLIPEXPORT_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${CLIPEXPORT_APP_ID}.svg)
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES res/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A cache of the theme's icons, where there is one, must learn of ours: in the Debian package the
# icon theme's trigger sees to it, here it is a plain install's own doing. Where there is none,
# the toolkit reads the folders themselves.
install(CODE "set(clipexport_hicolor \"${CMAKE_INSTALL_DATADIR}/icons/hicolor\")")
install(CODE [[
  set(hicolor "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${clipexport_hicolor}")
  find_program(update_icon_cache gtk-update-icon-cache)
  if(EXISTS "${hicolor}/icon-theme.cache" AND update_icon_cache)
    execute_process(COMMAND "${update_icon_cache}" --quiet --force --ignore-theme-index "${hicolor}")
  endif()
]])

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
# The project's own address, the one its commits carry.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "clipexport developers <maintainers@users.noreply.c-seed-09ebffc2.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
