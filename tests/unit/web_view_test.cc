// The web view on real WebKit, against local servers on 127.0.0.1. Needs a
// display, python3, openssl and glib-compile-resources:
//   xvfb-run -a -s "-screen 0 1280x1024x24" ./web_view_test
// No environment variable is needed: WebKit paints under Xvfb as it is, and
// its web processes run in bubblewrap's sandbox, which needs /usr/bin/bwrap
// and user namespaces (or root).
// HOME and the XDG directories point into a temporary directory for the whole
// run, so nothing WebKit or GTK writes (a download, a cache) lands in the
// machine's own files.
#include "pages/web_view.h"

#include <giomm/resource.h>
#include <glibmm/spawn.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout_table.h"
#include "pages/web_sandbox.h"
#include "window/form_window.h"
#include "window/host_pane.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

constexpr auto kEventTimeout = std::chrono::seconds(20);

// Serves the document root over HTTP and, with a self-signed certificate,
// over HTTPS; both print "ACCEPT 127.0.0.1:<port>" once they listen.
// /private/ answers 401 with a Basic challenge; /attachment/ files come with
// Content-Disposition: attachment.
constexpr const char* kServerScript = R"PY(
import http.server, ssl, sys, threading
root, cert, key = sys.argv[1:4]

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith('/private/'):
            body = b'<!DOCTYPE html><title>unauthorized</title>'
            self.send_response(401)
            self.send_header('WWW-Authenticate', 'Basic realm="kelvo"')
            self.send_header('Content-Type', 'text/html')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def end_headers(self):
        if self.path.startswith('/attachment/'):
            self.send_header('Content-Disposition', 'attachment; filename="kelvo-notes.txt"')
        super().end_headers()

class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a refused download or certificate drops the connection

plain = Server(('127.0.0.1', 0), Handler)
tls = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
# The handshake runs in each connection's own thread, so a client that
# stalls in it holds up no other.
tls.socket = context.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
for server in (plain, tls):
    threading.Thread(target=server.serve_forever, daemon=True).start()
print('ACCEPT 127.0.0.1:%d' % plain.server_port, flush=True)
print('ACCEPT 127.0.0.1:%d' % tls.server_port, flush=True)
threading.Event().wait()
)PY";

struct Page {
  const char* path;
  const char* html;
};

// clang-format off
const Page kPages[] = {
  {"hello.html",  "<!DOCTYPE html><title>hello</title><p>Radio Kelvo</p>"},
  {"second.html", "<!DOCTYPE html><title>second</title><p>Ombrivo</p>"},
  {"target.html", "<!DOCTYPE html><title>target</title>"},
  {"alert.html",  "<!DOCTYPE html><script>alert('ciao'); document.title = 'after alert'</script>"},
  {"confirm.html", "<!DOCTYPE html><script>document.title = 'confirm ' + confirm('sicuro?')</script>"},
  {"prompt.html", "<!DOCTYPE html><script>document.title = 'prompt ' + prompt('nome?', 'Kelvo')</script>"},
  {"unload.html", "<!DOCTYPE html><title>unload</title>"
                  "<script>onbeforeunload = e => { e.preventDefault(); return e.returnValue = 'resta'; }</script>"},
  {"opener.html", "<!DOCTYPE html><title>opener</title><a id=\"blank\" target=\"_blank\" href=\"/target.html\">x</a>"},
  {"geo.html",    "<!DOCTYPE html><script>navigator.geolocation.getCurrentPosition("
                  "() => document.title = 'geo granted', e => document.title = 'geo ' + e.code)</script>"},
  {"notify.html", "<!DOCTYPE html><script>Notification.requestPermission()"
                  ".then(p => document.title = 'notify ' + p)</script>"},
  {"lock.html",   "<!DOCTYPE html><title>lock</title><script>"
                  "document.onpointerlockchange = () => document.title = 'lock granted';"
                  "document.onpointerlockerror = () => document.title = 'lock refused'</script>"},
  {"download.html", "<!DOCTYPE html><title>download</title><a id=\"save\" download href=\"/notes.txt\">x</a>"},
  {"chooser.html", "<!DOCTYPE html><title>chooser</title><input id=\"file\" type=\"file\">"
                   "<script>file.oncancel = () => document.title = 'file cancelled'</script>"},
  {"print.html",  "<!DOCTYPE html><title>print</title>"},
  {"notes.txt",   "note"},
  {"file.bin",    "binary"},
  {"attachment/notes.txt", "note"},
};
// clang-format on

// Runs the main loop until done() holds or the timeout passes. A condition
// that no event of this process announces is checked every poll as well.
bool RunUntil(const std::function<bool()>& done,
              std::chrono::milliseconds poll = std::chrono::milliseconds::zero()) {
  bool timed_out = false;
  const guint timer = g_timeout_add(
      std::chrono::milliseconds(kEventTimeout).count(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  const guint ticker =
      poll.count() > 0 ? g_timeout_add(
                             poll.count(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)
                       : 0;
  while (!done() && !timed_out) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (ticker != 0) {
    g_source_remove(ticker);
  }
  if (!timed_out) {
    g_source_remove(timer);
  }
  return done();
}

// The processes started under this test, however deep (a web process runs
// under bubblewrap's), whose name begins with prefix.
std::vector<pid_t> ProcessesUnderTest(std::string_view prefix) {
  struct Process {
    pid_t parent = 0;
    std::string name;
  };
  std::map<pid_t, Process> processes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) {
      continue;
    }
    // "pid (comm) state ppid ..."; comm may hold spaces, so split at the last ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    Process process;
    rest >> state >> process.parent;
    process.name = line.substr(open + 1, close - open - 1);
    processes[std::stoi(line.substr(0, open))] = process;
  }
  const auto descends_from_test = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      const auto found = processes.find(pid);
      if (found == processes.end()) {
        return false;
      }
      pid = found->second.parent;
      if (pid == getpid()) {
        return true;
      }
    }
    return false;
  };
  std::vector<pid_t> pids;
  for (const auto& [pid, process] : processes) {
    if (process.name.starts_with(prefix) && descends_from_test(pid)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// The page server and the pipe it reported its ports on. The pipe stays
// open while it runs, so that anything it prints later has somewhere to go.
struct Server {
  GPid pid = 0;
  std::unique_ptr<FILE, decltype(&fclose)> out{nullptr, &fclose};
  int http_port = 0;
  int https_port = 0;
};

// Set up once: a private HOME, GTK, the window's icon, the server.
class WebEnvironment : public testing::Environment {
 public:
  static const fs::path& home() { return home_; }
  static const fs::path& www() { return www_; }
  static int http_port() { return server_.http_port; }
  static int https_port() { return server_.https_port; }

  void SetUp() override {
    char dir_template[] = "/tmp/kelvo-web-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    home_ = dir_template;
    for (const char* sub : {"config", "cache", "data", "runtime"}) {
      fs::create_directories(home_ / sub);
    }
    fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start
    // A session bus of this process's own: one found on the display (or
    // started for it) outlives the test, and would hand the next test's web
    // processes an accessibility bus in this test's HOME, gone by then.
    // GLib's test bus unsets DISPLAY as well; the window needs it.
    const std::string display = g_getenv("DISPLAY") != nullptr ? g_getenv("DISPLAY") : "";
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    if (!display.empty()) {
      setenv("DISPLAY", display.c_str(), 1);
    }

    // A GLib critical in this process is a bug: it fails the test that caused it.
    g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
          if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
            ADD_FAILURE() << (domain != nullptr ? domain : "") << " critical: " << message;
          }
          g_log_default_handler(domain, level, message, nullptr);
        },
        nullptr);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display; run under xvfb-run";
    Gtk::Main::init_gtkmm_internals();
    RegisterIcon();
    StartServer();
  }

  void TearDown() override {
    // WebKit's processes outlive their views for a moment and are reaped
    // off the main loop; the temporary HOME goes once they have gone.
    EXPECT_TRUE(RunUntil([] { return ProcessesUnderTest("WebKit").empty(); }, std::chrono::milliseconds(50)));
    if (server_.pid != 0) {
      kill(server_.pid, SIGTERM);
      waitpid(server_.pid, nullptr, 0);
      g_spawn_close_pid(server_.pid);
    }
    g_test_dbus_down(bus_);
    g_clear_object(&bus_);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

 private:
  // FormWindow loads its icon from the compiled resources; a stand-in will do.
  void RegisterIcon() {
    const std::string icon = std::string(kResourcePrefix) + std::string(kForm.icon_resource);
    if (Gio::Resource::get_file_exists_global_nothrow(icon)) {
      return;
    }
    const fs::path dir = home_ / "icon";
    fs::create_directories(dir);
    auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 16, 16);
    pixbuf->fill(0xffffffff);
    pixbuf->save((dir / kForm.icon_resource).string(), "png");
    std::ofstream(dir / "icon.gresource.xml")
        << "<gresources><gresource prefix=\"" << kResourcePrefix << "\"><file>" << kForm.icon_resource
        << "</file></gresource></gresources>";
    int status = -1;
    Glib::spawn_sync(
        dir.string(),
        std::vector<std::string>{"glib-compile-resources", "--target=icon.gresource", "icon.gresource.xml"},
        Glib::SPAWN_SEARCH_PATH, Glib::SlotSpawnChildSetup(), nullptr, nullptr, &status);
    ASSERT_EQ(status, 0);
    Gio::Resource::create_from_file((dir / "icon.gresource").string())->register_global();
  }

  void StartServer() {
    www_ = home_ / "www";
    for (const Page& page : kPages) {
      fs::create_directories((www_ / page.path).parent_path());
      std::ofstream(www_ / page.path) << page.html;
    }
    const std::string cert = (home_ / "cert.pem").string();
    const std::string key = (home_ / "key.pem").string();
    int status = -1;
    Glib::spawn_sync(home_.string(),
                     std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                              "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                              "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                     Glib::SPAWN_SEARCH_PATH | Glib::SPAWN_STDERR_TO_DEV_NULL, Glib::SlotSpawnChildSetup(),
                     nullptr, nullptr, &status);
    ASSERT_EQ(status, 0) << "openssl could not make the test certificate";

    int out_fd = -1;
    // Debian's own Python, started straight (a launcher in PATH may run it as
    // a grandchild); it ends with the test even when the test crashes, or the
    // test runner would wait on the output it holds open.
    Glib::spawn_async_with_pipes(
        home_.string(),
        std::vector<std::string>{"/usr/bin/python3", "-c", kServerScript, www_.string(), cert, key},
        Glib::SPAWN_DO_NOT_REAP_CHILD, [] { prctl(PR_SET_PDEATHSIG, SIGTERM); }, &server_.pid, nullptr,
        &out_fd, nullptr);
    server_.out.reset(fdopen(out_fd, "r"));
    ASSERT_EQ(fscanf(server_.out.get(), "ACCEPT 127.0.0.1:%d ACCEPT 127.0.0.1:%d", &server_.http_port,
                     &server_.https_port),
              2)
        << "the page server did not start";
  }

  static inline fs::path home_;
  static inline fs::path www_;
  static inline Server server_;
  static inline GTestDBus* bus_ = nullptr;
};

const testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new WebEnvironment);

std::string Url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(WebEnvironment::http_port()) + "/" + path;
}

// The same server under another name: another site to WebKit.
std::string OtherSiteUrl(const std::string& path) {
  return "http://localhost:" + std::to_string(WebEnvironment::http_port()) + "/" + path;
}

// User and system time a process has run, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // After the name: state, then ppid up to cstime; utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) {
      ticks += std::stol(field);
    }
  }
  return ticks;
}

std::string NamespaceOf(pid_t pid, const char* kind) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error).string();
}

// What the engine reports, as the test sees it from outside the WebView.
struct EngineLog {
  int loads_finished = 0;
  int loads_failed = 0;
  int loads_cancelled_in_transit = 0;  // G_IO_ERROR_CANCELLED
  int terminations = 0;
  int downloads_started = 0;
  int downloads_ended = 0;
  int downloads_cancelled = 0;
};

class WebViewTest : public testing::Test {
 protected:
  WebViewTest() : form_(kForm), pane_(form_, LayoutRow(ControlName::WebBrowser1)), web_(pane_) {
    map_hook_ = g_signal_add_emission_hook(MapSignal(), 0, &WebViewTest::OnWindowShown, this, nullptr);
    form_.show();
    web_.SetSilent(true);
  }

  ~WebViewTest() override { g_signal_remove_emission_hook(MapSignal(), map_hook_); }

  void SetUp() override {
    // Where no web process can be confined (a chroot, where the kernel
    // refuses new user namespaces; a system that forbids them), the view
    // shows no page at all, by design.
    if (const auto why = WhySandboxCannotStart()) {
      GTEST_SKIP() << "this machine cannot run the pages' sandbox: " << *why;
    }
  }

  void TearDown() override { EXPECT_EQ(stray_windows_, 0) << "a window besides the form was shown"; }

  // The engine's view, once the pane hosts one.
  WebKitWebView* Engine() {
    Gtk::Widget* child = pane_.get_child();
    return child != nullptr ? WEBKIT_WEB_VIEW(child->gobj()) : nullptr;
  }

  // Navigates and listens to the engine from then on.
  void Navigate(const std::string& url) {
    web_.Navigate(url);
    Watch();
  }

  // Navigates and waits for the next load of the pane to finish or fail.
  void NavigateAndWait(const std::string& url) {
    const int finished = log_.loads_finished;
    const int failed = log_.loads_failed;
    Navigate(url);
    ASSERT_TRUE(RunUntil([&] { return log_.loads_finished > finished || log_.loads_failed > failed; }))
        << "no load event for " << url;
  }

  void WaitForTitle(const std::string& title) {
    EXPECT_TRUE(RunUntil([&] { return Title() == title; })) << "title stayed \"" << Title() << "\"";
  }

  std::string Title() {
    const gchar* title = webkit_web_view_get_title(Engine());
    return title != nullptr ? title : "";
  }

  // Runs script in the page as if the listener had clicked, and returns its
  // result as text.
  std::string RunScript(const std::string& script) {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    webkit_web_view_evaluate_javascript(
        Engine(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto& outcome = *static_cast<Outcome*>(data);
          const std::unique_ptr<JSCValue, decltype(&g_object_unref)> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr),
              &g_object_unref);
          if (value) {
            const std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), &g_free);
            outcome.text = text.get();
          }
          outcome.done = true;
        },
        &outcome);
    EXPECT_TRUE(RunUntil([&] { return outcome.done; }));
    return outcome.text;
  }

  std::string BodyText() { return RunScript("document.body.innerText"); }

  // The web process that runs the page shown: the one that works while a
  // script of the page keeps it busy.
  pid_t PageProcess() {
    std::map<pid_t, long> before;
    for (const pid_t pid : ProcessesUnderTest("WebKitWebProces")) {
      before[pid] = CpuTicks(pid);
    }
    RunScript("const end = Date.now() + 500; while (Date.now() < end) {} 'busy'");
    pid_t busiest = 0;
    long most = 0;
    for (const auto& [pid, ticks] : before) {
      if (CpuTicks(pid) - ticks > most) {
        busiest = pid;
        most = CpuTicks(pid) - ticks;
      }
    }
    return busiest;
  }

  FormWindow form_;
  HostPane pane_;
  WebView web_;
  EngineLog log_;

 private:
  // Listens to the engine once it exists.
  void Watch() {
    WebKitWebView* view = Engine();
    ASSERT_NE(view, nullptr);
    if (watched_ == view) {
      return;
    }
    watched_ = view;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer log) {
                       if (event == WEBKIT_LOAD_FINISHED) {
                         static_cast<EngineLog*>(log)->loads_finished++;
                       }
                     }),
                     &log_);
    g_signal_connect(
        view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer log) -> gboolean {
          static_cast<EngineLog*>(log)->loads_failed++;
          // Handled, so that the engine's own error page does not
          // follow: its load would cancel the certificate test's retry.
          if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            static_cast<EngineLog*>(log)->loads_cancelled_in_transit++;
            return TRUE;
          }
          return FALSE;
        }),
        &log_);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer log) {
                       static_cast<EngineLog*>(log)->terminations++;
                     }),
                     &log_);
    g_signal_connect(
        webkit_web_view_get_context(view), "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer log) {
          static_cast<EngineLog*>(log)->downloads_started++;
          g_signal_connect(
              download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer log) {
                if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                  static_cast<EngineLog*>(log)->downloads_cancelled++;
                }
              }),
              log);
          g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer log) {
                             static_cast<EngineLog*>(log)->downloads_ended++;
                           }),
                           log);
        }),
        &log_);
  }

  static guint MapSignal() { return g_signal_lookup("map", GTK_TYPE_WIDGET); }

  // Counts every window shown besides the form and closes it, so that a
  // dialog that should never have opened, even a modal one, fails its test
  // without blocking the run or leaking into the next test.
  static gboolean OnWindowShown(GSignalInvocationHint* /*hint*/, guint /*count*/, const GValue* params,
                                gpointer data) {
    auto& test = *static_cast<WebViewTest*>(data);
    GtkWidget* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    if (GTK_IS_WINDOW(widget) && widget != GTK_WIDGET(test.form_.gobj()) &&
        gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL) {
      test.stray_windows_++;
      g_idle_add(
          [](gpointer window) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(window));
            g_object_unref(window);
            return G_SOURCE_REMOVE;
          },
          g_object_ref(widget));
    }
    return TRUE;  // stay installed
  }

  WebKitWebView* watched_ = nullptr;
  gulong map_hook_ = 0;
  int stray_windows_ = 0;
};

TEST_F(WebViewTest, EngineStartsOnFirstNavigateAndStaysForLaterPages) {
  EXPECT_EQ(pane_.get_child(), nullptr);
  RunUntil([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(pane_.get_child(), nullptr) << "an engine before any page was asked for";

  NavigateAndWait(Url("hello.html"));
  WebKitWebView* view = Engine();
  ASSERT_NE(view, nullptr);
  WaitForTitle("hello");
  EXPECT_TRUE(webkit_web_view_is_ephemeral(view)) << "cookies and storage would outlive the program";
  EXPECT_EQ(pane_.get_child()->get_allocated_width(), pane_.get_allocated_width());
  EXPECT_EQ(pane_.get_child()->get_allocated_height(), pane_.get_allocated_height());

  NavigateAndWait(Url("second.html"));
  EXPECT_EQ(Engine(), view);
  WaitForTitle("second");
}

// Each web process runs in bubblewrap's sandbox: a mount namespace of its
// own, where the listener's home is out of reach; and a page of another
// site runs in another web process.
TEST_F(WebViewTest, PagesRunConfinedOneSiteToAProcess) {
  const fs::path planted = WebEnvironment::home() / "kelvo-planted.txt";
  std::ofstream(planted) << "private";
  NavigateAndWait(Url("hello.html"));
  WaitForTitle("hello");
  const pid_t first = PageProcess();
  ASSERT_NE(first, 0) << "no web process ran the page";
  for (const pid_t pid : ProcessesUnderTest("WebKitWebProces")) {
    SCOPED_TRACE(pid);
    EXPECT_NE(NamespaceOf(pid, "mnt"), NamespaceOf(getpid(), "mnt"));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/root" + planted.string()));
  }

  NavigateAndWait(OtherSiteUrl("second.html"));
  WaitForTitle("second");
  const pid_t second = PageProcess();
  ASSERT_NE(second, 0) << "no web process ran the page";
  EXPECT_NE(second, first) << "both sites ran in one web process";
  EXPECT_NE(NamespaceOf(second, "mnt"), NamespaceOf(getpid(), "mnt"));
  fs::remove(planted);
}

// Where bubblewrap is missing (WebKit would abort the program) or refused
// (WebKit may run the page unconfined), the pane says so in place of the
// page, and no web process ever starts.
TEST(WebViewWithoutSandbox, PaneSaysWhyAndNoWebProcessStarts) {
  const struct {
    const char* name;
    const char* bubblewrap;
  } cases[] = {
      {"missing", "/nonexistent/bwrap"},
      {"refused", "/bin/false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<pid_t> before = ProcessesUnderTest("WebKitWebProces");
    FormWindow form(kForm);
    HostPane pane(form, LayoutRow(ControlName::WebBrowser1));
    WebView web(pane, c.bubblewrap);
    form.show();
    web.Navigate(Url("hello.html"));
    web.Navigate(Url("second.html"));
    RunUntil([] { return !g_main_context_pending(nullptr); });
    const auto* message = dynamic_cast<const Gtk::Label*>(pane.get_child());
    ASSERT_NE(message, nullptr) << "the pane shows no message";
    const std::string text = message->get_text();
    EXPECT_NE(text.find("non si possono mostrare in modo sicuro"), std::string::npos) << text;
    EXPECT_TRUE(message->get_visible());
    for (const pid_t pid : ProcessesUnderTest("WebKitWebProces")) {
      EXPECT_NE(std::find(before.begin(), before.end(), pid), before.end())
          << "a web process started: " << pid;
    }
  }
}

// The pane owns the view; a WebView that outlives it must not touch the
// destroyed view when it goes.
TEST(WebViewLifetime, OutlivesItsPane) {
  FormWindow form(kForm);
  auto pane = std::make_unique<HostPane>(form, LayoutRow(ControlName::WebBrowser1));
  auto web = std::make_unique<WebView>(*pane);
  web->Navigate(Url("hello.html"));
  pane.reset();
  web.reset();
}

TEST_F(WebViewTest, ScriptDialogsAreAnsweredWithoutShowing) {
  const struct {
    const char* page;
    const char* title;
  } cases[] = {
      {"alert.html", "after alert"},
      {"confirm.html", "confirm false"},
      {"prompt.html", "prompt null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    NavigateAndWait(Url(c.page));
    WaitForTitle(c.title);
  }
}

TEST_F(WebViewTest, FileChooserAndPrintingShowNothing) {
  const struct {
    const char* page;
    const char* script;
    const char* title;  // set by the page once the request is over
  } cases[] = {
      {"chooser.html", "document.getElementById('file').click(); 'ok'", "file cancelled"},
      {"print.html", "window.print(); document.title = 'printed'", "printed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    NavigateAndWait(Url(c.page));
    RunScript(c.script);
    WaitForTitle(c.title);
  }
}

TEST_F(WebViewTest, PageAskingToStayIsLeft) {
  NavigateAndWait(Url("unload.html"));
  RunScript("document.body.click()");  // leaving only asks after a user gesture
  NavigateAndWait(Url("second.html"));
  WaitForTitle("second");
}

TEST_F(WebViewTest, NewWindowsOpenInThePane) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"window.open", "window.open('/target.html'); 'ok'"},
      {"link with target _blank", "document.getElementById('blank').click(); 'ok'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NavigateAndWait(Url("opener.html"));
    WebKitWebView* view = Engine();
    RunScript(c.script);
    WaitForTitle("target");
    EXPECT_EQ(Engine(), view);
  }
}

// WebKit denies most requests by itself, but grants the pointer lock to a
// page in view in the focused window: the pane is shown as a page shows it
// and the view focused, so that only our refusal keeps the pointer free.
TEST_F(WebViewTest, PermissionRequestsAreDenied) {
  form_.SetWidth(17280);
  ASSERT_TRUE(RunUntil([&] {
    return pane_.get_allocation().get_x() + pane_.get_allocated_width() <= form_.get_allocated_width();
  })) << "the pane never came into view";
  const struct {
    const char* page;
    const char* script;  // run as if the listener had clicked; none: the page asks as it loads
    const char* title;
  } cases[] = {
      {"geo.html", nullptr, "geo 1"},  // PERMISSION_DENIED
      {"notify.html", nullptr, "notify denied"},
      {"lock.html", "document.body.requestPointerLock(); 'ok'", "lock refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    NavigateAndWait(Url(c.page));
    if (c.script != nullptr) {
      form_.present();
      gtk_widget_grab_focus(GTK_WIDGET(Engine()));
      ASSERT_TRUE(RunUntil([&] { return form_.is_active() && gtk_widget_has_focus(GTK_WIDGET(Engine())); }))
          << "the view never had the focus";
      RunScript(c.script);
    }
    WaitForTitle(c.title);
  }
}

TEST_F(WebViewTest, AuthenticationIsCancelledAndThePageStays) {
  NavigateAndWait(Url("hello.html"));
  WaitForTitle("hello");
  const int failed = log_.loads_failed;
  NavigateAndWait(Url("private/page.html"));
  EXPECT_EQ(log_.loads_failed, failed + 1);
  EXPECT_EQ(Title(), "hello");
}

TEST_F(WebViewTest, DownloadsAreRefused) {
  const struct {
    const char* name;
    const char* page;  // shown first
    std::string url;   // then navigated to, unless a script clicks
    const char* script;
    bool starts;  // whether WebKit gets as far as starting a download
  } cases[] = {
      {"type the view cannot show", "hello", Url("file.bin"), nullptr, false},
      {"attachment", "hello", Url("attachment/notes.txt"), nullptr, true},
      {"link with download attribute", "download", "", "document.getElementById('save').click(); 'ok'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NavigateAndWait(Url(std::string(c.page) + ".html"));
    WaitForTitle(c.page);
    const EngineLog before = log_;
    if (c.script != nullptr) {
      RunScript(c.script);
    } else {
      Navigate(c.url);
    }
    ASSERT_TRUE(RunUntil([&] {
      return c.starts ? log_.downloads_ended > before.downloads_ended
                      : log_.loads_failed > before.loads_failed;
    }));
    EXPECT_EQ(log_.downloads_started - before.downloads_started, c.starts ? 1 : 0);
    EXPECT_EQ(log_.downloads_cancelled - before.downloads_cancelled, c.starts ? 1 : 0);
    EXPECT_EQ(Title(), c.page);
  }
  // Nothing was saved anywhere under HOME, where WebKit would put it.
  for (const auto& entry : fs::recursive_directory_iterator(WebEnvironment::home())) {
    if (!entry.path().string().starts_with(WebEnvironment::www().string())) {
      EXPECT_EQ(entry.path().filename().string().find("notes"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find("file.bin"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(WebViewTest, CertificateThatDoesNotVerifyIsRefusedWithAnErrorPage) {
  const std::string url = "https://127.0.0.1:" + std::to_string(WebEnvironment::https_port()) + "/";
  // WebKit 2.50 now and then (about 1 in 100, more on a busy machine)
  // reports a refused certificate as a load cancelled in transit
  // (G_IO_ERROR_CANCELLED) instead of a TLS failure. The page is refused
  // either way, and the next attempt is reported properly.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int cancelled = log_.loads_cancelled_in_transit;
    Navigate(url);
    ASSERT_TRUE(
        RunUntil([&] { return Title() == "Kelvo Player" || log_.loads_cancelled_in_transit > cancelled; }));
    if (Title() == "Kelvo Player") {
      break;
    }
  }
  EXPECT_EQ(BodyText(), "Impossibile verificare il certificato di 127.0.0.1.");
  EXPECT_EQ(webkit_web_view_get_uri(Engine()), url);

  NavigateAndWait(Url("hello.html"));
  WaitForTitle("hello");
}

TEST_F(WebViewTest, NextPageLoadsAfterTheWebProcessEnds) {
  NavigateAndWait(Url("hello.html"));
  webkit_web_view_terminate_web_process(Engine());
  ASSERT_TRUE(RunUntil([&] { return log_.terminations == 1; }));
  NavigateAndWait(Url("second.html"));
  WaitForTitle("second");
}

TEST_F(WebViewTest, CrashShowsAnErrorPageAndTheNextPageLoads) {
  NavigateAndWait(Url("hello.html"));
  const std::vector<pid_t> pids = ProcessesUnderTest("WebKitWebProces");
  ASSERT_FALSE(pids.empty());
  const int finished = log_.loads_finished;
  for (const pid_t pid : pids) {
    kill(pid, SIGKILL);
  }
  ASSERT_TRUE(RunUntil([&] { return log_.terminations == 1 && log_.loads_finished > finished; }));
  EXPECT_EQ(BodyText(), "La pagina si è interrotta inaspettatamente.");

  NavigateAndWait(Url("second.html"));
  WaitForTitle("second");
}

}  // namespace
}  // namespace kelvo
