#pragma once

#include <functional>

namespace kelvo {

// Wherever the main loop hands control to the program (start-up, the load
// event, a click, a frame change, a picture drawn), the work runs through
// the program's one guard, which reports whatever it throws and ends the
// program. The window layer knows only this interface; app/ implements it.
class EntryGuard {
 public:
  virtual ~EntryGuard() = default;
  // Returns once work has finished or its failure has been dealt with.
  virtual void Run(const std::function<void()>& work) = 0;
};

}  // namespace kelvo
