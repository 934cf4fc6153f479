#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "base/glib_ptr.h"
#include "core/component_host.h"
#include "pages/web_browser_control.h"
#include "pages/web_sandbox.h"

namespace kelvo {

// The embedded browser of the WebBrowser1 pane, on WebKitGTK. The engine
// starts on the first Navigate, so a listener who only plays the stream
// never runs a web process; until then the pane stays empty and white.
// Browsing is ephemeral: no cookie, cache or storage outlives the program.
// Every web process runs in bubblewrap's sandbox, one site to a process;
// where the sandbox cannot start, the pane says so and no page is loaded.
class WebView final : public WebBrowserControl {
 public:
  // bubblewrap: the sandbox's launcher to try before the engine starts;
  // WebKit's own unless a test stands in for it.
  explicit WebView(ComponentHost& pane, std::string bubblewrap = kBubblewrap);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Silent: script dialogs are answered unseen (alert dismissed, confirm and
  // prompt cancelled, leaving a page allowed), permission and
  // authentication requests refused, downloads, file and colour choosers and
  // printing cancelled. Not silent: WebKit's own defaults. Starts not silent.
  // New windows always open in the pane, and a certificate that does not
  // verify is always refused with an error page, in either mode.
  void SetSilent(bool silent) override;
  void Navigate(const std::string& url) override;

 private:
  // Creates the engine in the pane, or the sandbox message where the
  // sandbox cannot start; false then.
  bool StartEngine();

  static gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  // The handler of a request that silent refuses with Refuse and that is
  // otherwise left to WebKit's default.
  template <typename Request, void (*Refuse)(Request*)>
  static gboolean RefuseWhenSilent(WebKitWebView* view, Request* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean OnPrint(WebKitWebView* view, WebKitPrintOperation* operation, gpointer self);
  static gboolean OnLoadFailedWithTlsErrors(WebKitWebView* view, const gchar* failing_uri,
                                            GTlsCertificate* certificate, GTlsCertificateFlags errors,
                                            gpointer self);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static void OnDownloadStarted(WebKitWebContext* context, WebKitDownload* download, gpointer self);

  ComponentHost& pane_;
  const std::string bubblewrap_;
  bool silent_ = false;
  // Set when the sandbox could not start: the pane shows why, for good.
  bool sandbox_refused_ = false;
  GObjectPtr<WebKitWebContext> context_;
  // The pane owns the view; this weak pointer turns null if the pane
  // destroys it first.
  WebKitWebView* view_ = nullptr;
};

}  // namespace kelvo
