// The shell's hooks into the application: set-up at readiness, what closing
// the window does (hide while a tray shows the icon, else quit), the exit
// clean-up, and the reaction to a second launch.
#pragma once

#include "framework/app_handle.hpp"
#include "framework/single_instance.hpp"

#include <functional>

namespace korvane_desktop::hooks {

// Creates the tray (its error is fatal to the caller), then shows and focuses
// window `main`, ignoring failures.
common::Result<void> setup(framework::AppHandle& app);

// A window was asked to close. While a tray shows the program's icon (and
// with it Show Window and Quit) the window is hidden; with none, nothing
// could bring it back or end the program, so the close quits as the tray's
// Quit does. Answers true: the window itself is never destroyed.
bool on_close_requested(framework::AppHandle& app, std::string_view label);

// The final exit event: window `main` is hidden, then the agent core
// library's clean-up of child processes (which may wait for an npm install
// to put things back), then of preview dev servers. Runs once, on the UI
// thread.
void on_exit(framework::AppHandle& app);

// A second launch: logged, then window `main` is un-minimised, shown and
// focused on the UI thread. The message's contents are not used. Any thread.
void on_second_launch(framework::AppHandle& app, const framework::single_instance::Message& message);

// The exit clean-up steps; replaceable so tests can count them.
void set_exit_cleanup(std::function<void()> cleanup);

}  // namespace korvane_desktop::hooks
