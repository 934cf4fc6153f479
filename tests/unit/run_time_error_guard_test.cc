// The guard every entry point runs through, with the report and the end of
// the program recorded instead of shown. The drawing case needs a display
// (the suite runs under Xvfb).
#include "app/run_time_error_guard.h"

#include <gdkmm/pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/layout_table.h"
#include "core/run_time_error.h"
#include "window/form_window.h"
#include "window/picture_button.h"

namespace kelvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A picture that is not among the compiled-in resources fails to decode
// with a Glib::Error, as one whose loader is missing does.
const std::string kMissingPicture = std::string(kResourcePrefix) + "missing.jpg";

// The report and the end as they happen, in order.
struct RecordingGuard {
  std::vector<std::string> log;
  RunTimeErrorGuard guard{[this](const std::exception& error) {
                            const auto* failed = dynamic_cast<const RunTimeError*>(&error);
                            log.push_back(failed != nullptr
                                              ? "report in " + failed->step() + ": " + failed->reason()
                                              : std::string("report ") + error.what());
                          },
                          [this] { log.emplace_back("end"); }};
};

struct FailureCase {
  const char* name;
  std::function<void()> work;
  std::string report;  // a part of what the report says
};

class GuardedFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GuardedFailures, AreReportedThenEndTheProgramWithStatus1) {
  RecordingGuard recording;
  bool finished = false;
  recording.guard.Run([&] {
    GetParam().work();
    finished = true;
  });
  EXPECT_FALSE(finished);
  ASSERT_THAT(recording.log, ElementsAre(HasSubstr(GetParam().report), "end"));
  EXPECT_EQ(recording.guard.exit_status(), 1);
}

const FailureCase kFailures[] = {
    {"StepOfAnAction", [] { throw RunTimeError("ShowPage", "no web view module"); },
     "report in ShowPage: no web view module"},
    {"StandardException", [] { throw std::out_of_range("no page for Image11"); },
     "report no page for Image11"},
    // In glibmm 2.4 a Glib::Error is no std::exception.
    {"GlibError", [] { Gdk::Pixbuf::create_from_resource(kMissingPicture); }, kMissingPicture},
    {"AnythingElse", [] { throw 42; }, "report errore sconosciuto"},
};
INSTANTIATE_TEST_SUITE_P(Cases, GuardedFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunTimeErrorGuard, WorkThatFinishesLeavesTheProgramRunning) {
  RecordingGuard recording;
  bool finished = false;
  recording.guard.Run([&] { finished = true; });
  EXPECT_TRUE(finished);
  EXPECT_THAT(recording.log, IsEmpty());
  EXPECT_EQ(recording.guard.exit_status(), 0);
}

// What fails under the report (a broken picture drawn again) is not reported
// a second time; other work still runs, so the window behind the report
// keeps its pictures.
TEST(RunTimeErrorGuard, OnlyTheFirstErrorIsReported) {
  RecordingGuard recording;
  recording.guard.Run([] { throw std::runtime_error("first"); });
  recording.guard.Run([] { throw std::runtime_error("second"); });
  bool finished = false;
  recording.guard.Run([&] { finished = true; });
  EXPECT_THAT(recording.log, ElementsAre("report first", "end"));
  EXPECT_TRUE(finished);
  EXPECT_EQ(recording.guard.exit_status(), 1);
}

TEST(RunTimeErrorGuard, PictureThatDoesNotDecodeIsReportedAtItsFirstDrawing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Gtk::Main::init_gtkmm_internals();
  ControlRow row = LayoutRow(ControlName::Image9);
  row.picture->resource = "missing.jpg";
  FormWindow form(kForm);
  PictureButton picture(form, row, Glib::RefPtr<Gdk::Pixbuf>());
  RecordingGuard recording;
  picture.SetEntryGuard(recording.guard);
  form.show();

  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (recording.log.empty() && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_THAT(recording.log, ElementsAre(HasSubstr(kMissingPicture), "end"));
}

}  // namespace
}  // namespace kelvo
