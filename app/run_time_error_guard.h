#pragma once

#include <gtkmm/application.h>

#include <exception>
#include <functional>

#include "window/entry_guard.h"

namespace kelvo {

// The one place errors are caught. Whatever the work of an entry point
// throws (an action's failing step, any std::exception, a Glib::Error, which
// in glibmm 2.4 is no std::exception, or anything else) stops it there; the
// error is reported and the program ends with exit status 1.
class RunTimeErrorGuard final : public EntryGuard {
 public:
  using Report = std::function<void(const std::exception& error)>;
  using End = std::function<void()>;

  // The running program's guard: the run-time error report, over the
  // application's window when it is on view, then every window hidden and
  // the application quit.
  explicit RunTimeErrorGuard(const Glib::RefPtr<Gtk::Application>& application);
  // report returns once the listener has read it; end ends the program.
  RunTimeErrorGuard(Report report, End end);

  void Run(const std::function<void()>& work) override;

  // 0 while all is well; 1 once a run-time error has ended the program.
  int exit_status() const { return exit_status_; }

 private:
  void Fail(const std::exception& error);

  Report report_;
  End end_;
  int exit_status_ = 0;
};

}  // namespace kelvo
