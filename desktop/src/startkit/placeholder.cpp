// Startkit installer.
