/*
 * Records a run-time error on standard error, then shows it in a modal dialog that blocks until
 * the listener dismisses it.
 */
#include "app/run_time_error_report.h"

#include <gtkmm/messagedialog.h>

#include <iostream>

#include "core/run_time_error.h"

namespace kelvo {

void ReportRunTimeError(Gtk::Window* parent, const std::exception& error) {
  // A RunTimeError supplies its own step and reason. Any other exception is credited to "Kelvo
  // Player", with what() as the reason.
  const auto* run_time_error = dynamic_cast<const RunTimeError*>(&error);
  const std::string step = run_time_error != nullptr ? run_time_error->step() : "Kelvo Player";
  const std::string reason = run_time_error != nullptr ? run_time_error->reason() : error.what();
  std::cerr << "kelvo-player: run-time error in " << step << ": " << reason << std::endl;

  Gtk::MessageDialog dialog("Errore di run-time in " + step, /*use_markup=*/false, Gtk::MESSAGE_ERROR,
                            Gtk::BUTTONS_OK, /*modal=*/true);
  dialog.set_title("Kelvo Player");
  dialog.set_secondary_text(reason);
  // When the parent is absent or hidden, as when Load fails before the window shows, the dialog is
  // centred on screen instead.
  if (parent != nullptr && parent->get_visible()) {
    dialog.set_transient_for(*parent);
  } else {
    dialog.set_position(Gtk::WIN_POS_CENTER);
  }
  // Runs a nested main loop and returns once the listener has pressed OK.
  dialog.run();
}

}  // namespace kelvo
