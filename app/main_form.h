#pragma once

#include <gtkmm/application.h>

#include <map>
#include <memory>

#include "app/event_table.h"
#include "pages/lazy_web_view.h"
#include "pages/page_actions.h"
#include "stream/glib_clock.h"
#include "stream/gst_stream_engine.h"
#include "stream/live_stream.h"
#include "stream/media_player.h"
#include "window/form_window.h"
#include "window/host_pane.h"
#include "window/picture_button.h"
#include "window/primary_screen.h"

namespace kelvo {

// The program's one window with every control of the layout table, its
// events bound to their actions through the event table.
class MainForm {
 public:
  explicit MainForm(Glib::RefPtr<Gtk::Application> application);

  // Runs the load action, then shows the window centred on the screen.
  void Load();

  FormWindow& window() { return window_; }
  // 0 while all is well; 1 once a run-time error has ended the program.
  int exit_status() const { return exit_status_; }

 private:
  void BindEvents();
  void Run(ControlName source, Action action);
  void RunAction(ControlName source, Action action);
  void QuitProgram();
  void EndWithRunTimeError(const std::exception& error);
  void Center();

  Glib::RefPtr<Gtk::Application> application_;
  FormWindow window_;
  PrimaryScreen screen_;
  std::map<ControlName, std::unique_ptr<PictureButton>> pictures_;
  HostPane web_browser_pane_;
  HostPane media_player_pane_;
  LazyWebView web_browser_;
  GstStreamEngine stream_engine_;
  GlibClock player_clock_;
  MediaPlayer media_player_{stream_engine_, player_clock_};
  LiveStreamControls stream_controls_;
  PageControls page_controls_;
  int exit_status_ = 0;
};

}  // namespace kelvo
