# Files compiled into the desktop library.
korvane_embed(korvane_desktop_lib startkit_manifest_toml ${PROJECT_SOURCE_DIR}/resources/startkit/settings.toml)
korvane_embed(korvane_desktop_lib tray_icon_png ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)
# The window's command permissions (framework/permissions.hpp), read at start-up.
korvane_embed(korvane_desktop_lib window_capability ${CMAKE_CURRENT_SOURCE_DIR}/capabilities/default.json)
