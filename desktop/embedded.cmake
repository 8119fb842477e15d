# Files compiled into the desktop libraries.
korvane_embed(korvane_desktop_lib tray_icon_png ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)
