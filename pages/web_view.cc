#include "pages/web_view.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>

#include <array>
#include <utility>

namespace kelvo {

namespace {

WebView& Self(gpointer self) { return *static_cast<WebView*>(self); }

std::string HostOf(const gchar* uri) {
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  const gchar* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
  return host != nullptr ? host : uri;
}

// Shown in the pane in place of the page, under the page's own address so
// that a reload retries it.
void ShowErrorPage(WebKitWebView* view, const std::string& message, const gchar* uri) {
  const std::string html =
      "<!DOCTYPE html><html lang=\"it\"><head><meta charset=\"utf-8\"><title>Kelvo Player</title></head>"
      "<body style=\"background:#fff;font-family:sans-serif;margin:2em\"><p>" +
      Glib::Markup::escape_text(message).raw() + "</p></body></html>";
  webkit_web_view_load_alternate_html(view, html.c_str(), uri != nullptr ? uri : "about:blank", nullptr);
}

// Shown by the player itself, without a web process, where none may start.
constexpr const char* kSandboxMessage =
    "Su questo sistema le pagine non si possono mostrare in modo sicuro: la protezione (sandbox) che le "
    "tiene separate dai file del computer non riesce ad avviarsi. La radio continua a suonare.";

Gtk::Widget& SandboxMessage() {
  auto* label = Gtk::make_managed<Gtk::Label>(kSandboxMessage);
  label->set_line_wrap(true);
  label->set_xalign(0);
  label->set_yalign(0);
  label->property_margin() = 24;
  return *label;
}

// An ephemeral context whose web processes are confined by bubblewrap, a new
// one for each site the pane goes to. Both are opt-in in the GTK 3 API and
// must be set before the first web process starts.
GObjectPtr<WebKitWebContext> NewSandboxedContext() {
  const GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  GObjectPtr<WebKitWebContext> context(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "process-swap-on-cross-site-navigation-enabled", TRUE, nullptr)));
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  return context;
}

}  // namespace

WebView::WebView(ComponentHost& pane, std::string bubblewrap)
    : pane_(pane), bubblewrap_(std::move(bubblewrap)) {}

WebView::~WebView() {
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  if (context_) {
    g_signal_handlers_disconnect_by_data(context_.get(), this);
  }
}

void WebView::SetSilent(bool silent) { silent_ = silent; }

void WebView::Navigate(const std::string& url) {
  if (view_ == nullptr && (sandbox_refused_ || !StartEngine())) {
    return;
  }
  webkit_web_view_load_uri(view_, url.c_str());
}

template <typename Request, void (*Refuse)(Request*)>
gboolean WebView::RefuseWhenSilent(WebKitWebView* /*view*/, Request* request, gpointer self) {
  if (!Self(self).silent_) {
    return FALSE;
  }
  Refuse(request);
  return TRUE;
}

bool WebView::StartEngine() {
  if (!context_) {
    if (const auto why = WhySandboxCannotStart(bubblewrap_)) {
      g_message("The pages are not shown: the web process sandbox cannot start (%s).", why->c_str());
      sandbox_refused_ = true;
      pane_.Host(SandboxMessage());
      return false;
    }
    context_ = NewSandboxedContext();
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(&WebView::OnDownloadStarted), this);
  }
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_.get()));
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));

  struct Handler {
    const char* signal;
    GCallback callback;
  };
  const std::array<Handler, 10> handlers = {{
      {"script-dialog", G_CALLBACK(&WebView::OnScriptDialog)},
      {"permission-request",
       G_CALLBACK((&RefuseWhenSilent<WebKitPermissionRequest, webkit_permission_request_deny>))},
      {"authenticate",
       G_CALLBACK((&RefuseWhenSilent<WebKitAuthenticationRequest, webkit_authentication_request_cancel>))},
      {"decide-policy", G_CALLBACK(&WebView::OnDecidePolicy)},
      {"create", G_CALLBACK(&WebView::OnCreate)},
      {"run-file-chooser",
       G_CALLBACK((&RefuseWhenSilent<WebKitFileChooserRequest, webkit_file_chooser_request_cancel>))},
      {"run-color-chooser",
       G_CALLBACK((&RefuseWhenSilent<WebKitColorChooserRequest, webkit_color_chooser_request_cancel>))},
      {"print", G_CALLBACK(&WebView::OnPrint)},
      {"load-failed-with-tls-errors", G_CALLBACK(&WebView::OnLoadFailedWithTlsErrors)},
      {"web-process-terminated", G_CALLBACK(&WebView::OnWebProcessTerminated)},
  }};
  for (const Handler& handler : handlers) {
    g_signal_connect(view_, handler.signal, handler.callback, this);
  }

  // The view is still floating: wrapped and managed, it belongs to the pane.
  pane_.Host(*Gtk::manage(Glib::wrap(GTK_WIDGET(view_))));
  return true;
}

gboolean WebView::OnScriptDialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog, gpointer self) {
  if (!Self(self).silent_) {
    return FALSE;
  }
  // Answered as a listener who closes every box would: no to questions, no
  // text, and yes to leaving the page. An alert needs no answer.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

gboolean WebView::OnDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
  // What the view cannot show would become a download.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && Self(self).silent_ &&
      !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Both window.open and links aimed at a new window (target="_blank") end
// here. The pane is the only window, so the page opens in it.
GtkWidget* WebView::OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer /*self*/) {
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri.empty() && uri != "about:blank") {
    webkit_web_view_load_uri(view, uri.c_str());
  }
  return nullptr;
}

gboolean WebView::OnPrint(WebKitWebView* /*view*/, WebKitPrintOperation* /*operation*/, gpointer self) {
  // Handled means the print dialog is never run.
  return Self(self).silent_ ? TRUE : FALSE;
}

gboolean WebView::OnLoadFailedWithTlsErrors(WebKitWebView* view, const gchar* failing_uri,
                                            GTlsCertificate* /*certificate*/, GTlsCertificateFlags /*errors*/,
                                            gpointer /*self*/) {
  // The certificate stays refused: WebKit's policy fails the load and we
  // never add an exception for the host.
  ShowErrorPage(view, "Impossibile verificare il certificato di " + HostOf(failing_uri) + ".", failing_uri);
  return TRUE;
}

void WebView::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer /*self*/) {
  // WebKit starts a new web process on the next load. Until then the pane
  // says what happened instead of freezing on the dead page.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    ShowErrorPage(view, "La pagina si è interrotta inaspettatamente.", webkit_web_view_get_uri(view));
  }
}

void WebView::OnDownloadStarted(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer self) {
  if (Self(self).silent_) {
    webkit_download_cancel(download);
  }
}

}  // namespace kelvo
