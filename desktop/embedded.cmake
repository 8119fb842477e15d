# Files compiled into the layers that read them.
korvane_embed(korvane_startkit startkit_manifest_toml ${PROJECT_SOURCE_DIR}/resources/startkit/settings.toml)
korvane_embed(korvane_tray tray_icon_png ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)
# The window's command permissions (framework/permissions.hpp), read at start-up.
korvane_embed(korvane_framework window_capability ${CMAKE_CURRENT_SOURCE_DIR}/capabilities/default.json)
