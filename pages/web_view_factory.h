#pragma once

#include "core/component_host.h"
#include "pages/web_browser_control.h"

// What the player and the web view module (kelvo-web-view.so) agree on: the
// module exports one C function under this name, which makes a WebView.
namespace kelvo {

inline constexpr const char* kCreateWebViewSymbol = "kelvo_create_web_view";

// Returns a new web view whose widget goes into host once it starts; the
// caller owns it.
using CreateWebViewFunction = WebBrowserControl* (*)(ComponentHost& host);

}  // namespace kelvo
