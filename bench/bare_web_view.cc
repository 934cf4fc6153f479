// The page reference: a WebKitGTK view the size of the player's podcast pane
// (767 x 505 px), with an ephemeral data manager as the player uses, showing
// one URL. Prints "load-finished <epoch seconds>" on stdout when WebKit
// reports the load finished, so the benchmark can time it and then weigh the
// process tree. With --sandbox, its web processes run in bubblewrap's sandbox,
// one site to a process, as the player's do; without, as WebKit does by
// default, so that one run shows what the sandbox costs.
//
//   bare-web-view [--sandbox] URL
#include <gdk/gdk.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void OnLoadChanged(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*unused*/) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf("load-finished %.6f\n", Now());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool sandbox = argc == 3 && std::string(argv[1]) == "--sandbox";
  if (argc != 2 && !sandbox) {
    std::fprintf(stderr, "usage: %s [--sandbox] URL\n", argv[0]);
    return 2;
  }
  const std::string url = argv[argc - 1];
  gdk_set_allowed_backends("x11");
  auto application = Gtk::Application::create("it.radiokelvo.BenchBareWebView", Gio::APPLICATION_NON_UNIQUE);
  std::unique_ptr<Gtk::Window> window;
  application->signal_activate().connect([&] {
    window = std::make_unique<Gtk::Window>();
    window->set_title("Bench Bare Web View");
    window->set_default_size(767, 505);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "process-swap-on-cross-site-navigation-enabled",
                                                    sandbox ? TRUE : FALSE, nullptr));
    webkit_web_context_set_sandbox_enabled(context, sandbox ? TRUE : FALSE);
    g_object_unref(data);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(&OnLoadChanged), nullptr);
    gtk_container_add(GTK_CONTAINER(window->gobj()), view);
    application->add_window(*window);
    window->show_all();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  });
  char* no_arguments[] = {argv[0], nullptr};
  return application->run(1, no_arguments);
}
