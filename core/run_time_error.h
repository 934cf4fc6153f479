#pragma once

#include <stdexcept>
#include <string>

namespace kelvo {

// A failing step of an action. Nothing inside an action catches it: it
// travels up to the event dispatcher, which reports it and ends the program.
class RunTimeError : public std::runtime_error {
 public:
  RunTimeError(std::string step, std::string reason)
      : std::runtime_error(step + ": " + reason), step_(std::move(step)), reason_(std::move(reason)) {}

  const std::string& step() const { return step_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string step_;
  std::string reason_;
};

}  // namespace kelvo
