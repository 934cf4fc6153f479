#include <gdk/gdk.h>
#include <gtkmm/application.h>

#include <iostream>
#include <memory>

#include "app/main_form.h"
#include "app/run_time_error_report.h"

int main(int /*argc*/, char** argv) {
  // The window places itself, which only X11 allows; under Wayland this
  // runs through XWayland.
  gdk_set_allowed_backends("x11");

  auto application = Gtk::Application::create("it.radiokelvo.KelvoPlayer", Gio::APPLICATION_NON_UNIQUE);
  std::unique_ptr<kelvo::MainForm> form;
  int status = 0;
  application->signal_activate().connect([&] {
    try {
      form = std::make_unique<kelvo::MainForm>(application);
    } catch (const std::exception& error) {
      kelvo::ReportRunTimeError(nullptr, error);
      status = 1;
      return;
    }
    application->add_window(form->window());
    form->Load();
  });

  // The program reads no command line: GTK sees only the program name.
  char* no_arguments[] = {argv[0], nullptr};
  const int run_status = application->run(1, no_arguments);
  if (form && form->exit_status() != 0) {
    status = form->exit_status();
  }
  form.reset();
  return status != 0 ? status : run_status;
}
