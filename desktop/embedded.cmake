# Documents compiled into the desktop library.
korvane_embed(korvane_desktop_lib startkit_manifest_toml ${PROJECT_SOURCE_DIR}/resources/startkit/settings.toml)
