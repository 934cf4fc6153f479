#pragma once

#include <gtkmm/application.h>

#include <map>
#include <memory>

#include "app/desktop_link.h"
#include "app/event_table.h"
#include "pages/lazy_web_view.h"
#include "pages/page_actions.h"
#include "stream/glib_clock.h"
#include "stream/gst_stream_engine.h"
#include "stream/live_stream.h"
#include "stream/media_player.h"
#include "stream/resume_watch.h"
#include "window/entry_guard.h"
#include "window/form_window.h"
#include "window/host_pane.h"
#include "window/picture_button.h"
#include "window/primary_screen.h"

namespace kelvo {

// The program's one window with every control of the layout table, its
// events bound to their actions through the event table. Each event it
// handles (a click, a frame change, a picture drawn, the close button) runs
// through the guard, which outlives the form.
class MainForm {
 public:
  MainForm(Glib::RefPtr<Gtk::Application> application, EntryGuard& guard);

  // Runs the load action, then shows the window centred on the screen.
  // Throws what a step throws, and then the window is never shown: the
  // caller runs it through the guard.
  void Load();

  FormWindow& window() { return window_; }

 private:
  void BindEvents();
  // Runs a row of the event table: its action, from its source (the form
  // itself when it has none).
  void Run(const EventRow& row);
  void QuitProgram();
  // A command of the desktop's media controls: the click it means, if any.
  void RunMediaCommand(std::string_view method);
  bool StopButtonShown() const;
  void FocusPictureInCellOf(const PictureButton& hidden);

  Glib::RefPtr<Gtk::Application> application_;
  EntryGuard& guard_;
  FormWindow window_;
  PrimaryScreen screen_;
  std::map<ControlName, std::unique_ptr<PictureButton>> pictures_;
  HostPane web_browser_pane_;
  HostPane media_player_pane_;
  LazyWebView web_browser_;
  GstStreamEngine stream_engine_;
  GlibClock player_clock_;
  MediaPlayer media_player_{stream_engine_, player_clock_};
  ResumeWatch resume_watch_;
  DesktopLink desktop_;
  LiveStreamControls stream_controls_;
  PageControls page_controls_;
};

}  // namespace kelvo
