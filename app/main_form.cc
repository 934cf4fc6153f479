#include "app/main_form.h"

#include "app/media_commands.h"
#include "core/accessible_table.h"
#include "core/window_geometry.h"

namespace kelvo {

namespace {

Glib::RefPtr<Gdk::Pixbuf> HandCursorImage() {
  return Gdk::Pixbuf::create_from_resource(std::string(kResourcePrefix) + std::string(kForm.cursor_resource));
}

std::map<ControlName, std::unique_ptr<PictureButton>> CreatePictures(FormWindow& window) {
  const auto hand = HandCursorImage();
  std::map<ControlName, std::unique_ptr<PictureButton>> pictures;
  for (const ControlRow& row : kLayout) {
    if (row.kind == ControlKind::Picture) {
      pictures.emplace(row.name, std::make_unique<PictureButton>(window, row, hand));
    }
  }
  return pictures;
}

}  // namespace

MainForm::MainForm(Glib::RefPtr<Gtk::Application> application, EntryGuard& guard)
    : application_(std::move(application)),
      guard_(guard),
      window_(kForm),
      screen_(window_.Dpi()),
      pictures_(CreatePictures(window_)),
      web_browser_pane_(window_, LayoutRow(ControlName::WebBrowser1)),
      media_player_pane_(window_, LayoutRow(ControlName::WindowsMediaPlayer1)),
      web_browser_(web_browser_pane_),
      resume_watch_([this] { guard_.Run([this] { media_player_.Reopen(); }); }),
      desktop_(application_, window_,
               {.command = [this](std::string_view method) { RunMediaCommand(method); },
                .raise = [this] { window_.present(); },
                .quit = [this] { guard_.Run([this] { QuitProgram(); }); }}),
      stream_controls_{*pictures_.at(ControlName::Image9), *pictures_.at(ControlName::Image10),
                       *pictures_.at(ControlName::Image11), web_browser_pane_, media_player_},
      page_controls_{*pictures_.at(ControlName::Image11), web_browser_pane_, web_browser_, window_, screen_} {
  BindEvents();
  stream_engine_.SetTitleHandler([this](const std::string& title) { desktop_.ShowSong(title); });
  // Closing the window from its frame is the same as the power button.
  window_.signal_delete_event().connect([this](GdkEventAny*) {
    guard_.Run([this] { QuitProgram(); });
    return true;
  });
  window_.signal_frame_changed().connect(
      [this] { guard_.Run([this] { CenterOnScreen(window_, screen_); }); });
  std::vector<Gtk::Widget*> tab_order;
  for (const ControlName name : kTabOrder) {
    if (name == ControlName::WebBrowser1) {
      tab_order.push_back(&web_browser_pane_);
    } else {
      tab_order.push_back(pictures_.at(name).get());
    }
  }
  window_.SetTabOrder(std::move(tab_order));
}

void MainForm::BindEvents() {
  for (auto& [name, picture] : pictures_) {
    picture->SetEntryGuard(guard_);
  }
  for (const EventRow& row : kEvents) {
    if (row.event == EventKind::Click) {
      PictureButton& source = *pictures_.at(row.source.value());
      source.signal_click().connect([this, &row, &source] {
        const bool had_focus = source.has_focus();
        guard_.Run([&] { Run(row); });
        if (had_focus && !source.get_visible()) {
          FocusPictureInCellOf(source);
        }
      });
    }
  }
}

void MainForm::Load() {
  for (const EventRow& row : kEvents) {
    if (row.event == EventKind::Load) {
      Run(row);
    }
  }
  window_.PrepareFrame();
  CenterOnScreen(window_, screen_);
  window_.show();
}

// The play and stop buttons take each other's place: the focus goes along
// to whichever is shown there now, instead of nowhere.
void MainForm::FocusPictureInCellOf(const PictureButton& hidden) {
  for (auto& [name, picture] : pictures_) {
    if (picture->get_visible() && picture->get_can_focus() && picture->Left() == hidden.Left() &&
        picture->Top() == hidden.Top()) {
      picture->grab_focus();
      return;
    }
  }
}

// Nothing here catches: an action stops at its failing step, and the guard
// its event runs through ends the program with the report.
void MainForm::Run(const EventRow& row) {
  switch (row.action) {
    case Action::PutLiveStreamStopped:
      PutLiveStreamStopped(stream_controls_);
      break;
    case Action::ShowPage:
      // The clicked button's page; a row with no source has none.
      ShowPage(page_controls_, PageRowFor(row.source.value()));
      break;
    case Action::ShowContactCard:
      ShowContactCard(page_controls_);
      break;
    case Action::QuitProgram:
      QuitProgram();
      break;
    case Action::StartLiveStream:
      StartLiveStream(stream_controls_);
      break;
    case Action::StopLiveStream:
      StopLiveStream(stream_controls_);
      break;
  }
  desktop_.ShowWish(StopButtonShown());
}

bool MainForm::StopButtonShown() const { return pictures_.at(ControlName::Image10)->get_visible(); }

// As the listener's click on that button would, through the same guard.
void MainForm::RunMediaCommand(std::string_view method) {
  const std::optional<ControlName> button = ButtonForMediaCommand(method, StopButtonShown());
  if (!button) {
    return;
  }
  for (const EventRow& row : kEvents) {
    if (row.event == EventKind::Click && row.source == button) {
      guard_.Run([&] { Run(row); });
    }
  }
}

// Unloading the window ends the program: the application's last window goes.
void MainForm::QuitProgram() {
  desktop_.ShowWish(false);
  window_.hide();
  application_->quit();
}

}  // namespace kelvo
