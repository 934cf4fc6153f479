#include "app/run_time_error_guard.h"

#include <glibmm/error.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "app/run_time_error_report.h"

namespace kelvo {

RunTimeErrorGuard::RunTimeErrorGuard(const Glib::RefPtr<Gtk::Application>& application)
    : RunTimeErrorGuard(
          [application](const std::exception& error) {
            const std::vector<Gtk::Window*> windows = application->get_windows();
            ReportRunTimeError(windows.empty() ? nullptr : windows.front(), error);
          },
          [application] {
            for (Gtk::Window* window : application->get_windows()) {
              window->hide();
            }
            application->quit();
          }) {}

RunTimeErrorGuard::RunTimeErrorGuard(Report report, End end)
    : report_(std::move(report)), end_(std::move(end)) {}

void RunTimeErrorGuard::Run(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    Fail(error);
  } catch (const Glib::Error& error) {
    Fail(std::runtime_error(error.what().raw()));
  } catch (...) {
    Fail(std::runtime_error("errore sconosciuto"));
  }
}

void RunTimeErrorGuard::Fail(const std::exception& error) {
  // Only the first error is reported. The program is already ending; what
  // fails under its report (a broken picture drawn again) would repeat it.
  if (exit_status_ != 0) {
    return;
  }
  exit_status_ = 1;
  report_(error);
  end_();
}

}  // namespace kelvo
