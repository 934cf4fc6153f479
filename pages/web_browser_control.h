#pragma once

#include <string>

namespace kelvo {

// What the actions call on the embedded web browser itself; its pane's
// Visible and Width are PaneControl's.
class WebBrowserControl {
 public:
  virtual ~WebBrowserControl() = default;
  // True: the browser shows nothing of its own (dialogs, prompts, windows).
  virtual void SetSilent(bool silent) = 0;
  // Returns at once; the page then loads and replaces the one shown.
  virtual void Navigate(const std::string& url) = 0;
};

}  // namespace kelvo
