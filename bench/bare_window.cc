// The start-up reference: the least a gtkmm program does to put a window of
// the player's size (345 x 521 px at 96 dpi) on the screen, started the way
// the player starts (a non-unique Gtk::Application on the X11 backend).
#include <gdk/gdk.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <memory>

int main(int /*argc*/, char** argv) {
  gdk_set_allowed_backends("x11");
  auto application = Gtk::Application::create("it.radiokelvo.BenchBareWindow", Gio::APPLICATION_NON_UNIQUE);
  std::unique_ptr<Gtk::Window> window;
  application->signal_activate().connect([&] {
    window = std::make_unique<Gtk::Window>();
    window->set_title("Bench Bare Window");
    window->set_default_size(345, 521);
    window->set_resizable(false);
    application->add_window(*window);
    window->show();
  });
  char* no_arguments[] = {argv[0], nullptr};
  return application->run(1, no_arguments);
}
