#include <gdk/gdk.h>
#include <gtkmm/application.h>

#include <memory>

#include "app/main_form.h"
#include "app/run_time_error_guard.h"

int main(int /*argc*/, char** argv) {
  // The window places itself, which only X11 allows; under Wayland this
  // runs through XWayland.
  gdk_set_allowed_backends("x11");

  auto application = Gtk::Application::create("it.radiokelvo.KelvoPlayer", Gio::APPLICATION_NON_UNIQUE);
  kelvo::RunTimeErrorGuard guard(application);
  std::unique_ptr<kelvo::MainForm> form;
  application->signal_activate().connect([&] {
    // Start-up is an entry point like the others: a window that cannot be
    // built or loaded is reported, and never shown.
    guard.Run([&] {
      form = std::make_unique<kelvo::MainForm>(application, guard);
      application->add_window(form->window());
      form->Load();
    });
  });

  // The program reads no command line: GTK sees only the program name.
  char* no_arguments[] = {argv[0], nullptr};
  const int run_status = application->run(1, no_arguments);
  form.reset();
  return guard.exit_status() != 0 ? guard.exit_status() : run_status;
}
