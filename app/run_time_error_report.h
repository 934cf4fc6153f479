#pragma once

#include <gtkmm/window.h>

#include <exception>

namespace kelvo {

// The report of an error no action traps: written to standard error, then
// shown in a modal message dialog until the listener dismisses it. The
// caller ends the program afterwards with exit status 1.
void ReportRunTimeError(Gtk::Window* parent, const std::exception& error);

}  // namespace kelvo
