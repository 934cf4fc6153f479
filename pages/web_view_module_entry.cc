// The entry point of the web view module. The player opens the module at the
// first page and looks this function up by name, so WebKit's libraries are
// mapped only then.
#include <gmodule.h>

#include <type_traits>

#include "pages/web_view.h"
#include "pages/web_view_factory.h"

extern "C" G_MODULE_EXPORT kelvo::WebBrowserControl* kelvo_create_web_view(kelvo::ComponentHost& host) {
  return new kelvo::WebView(host);
}

static_assert(std::is_same_v<decltype(&kelvo_create_web_view), kelvo::CreateWebViewFunction>,
              "the entry point must have the type the player looks it up as");
