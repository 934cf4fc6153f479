// Real TLS handshakes, over a socket pair, checked through the trust check:
// it must let exactly the chains its trusted database vouches for through,
// for the host asked for; installed as the default, it trusts what the
// system trusts and nothing more.
#include "stream/trust_check.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/glib_ptr.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "stream.radiokelvo.it";

// A test PKI made with openssl: a CA the test trusts, one it does not, and
// leaves (certificate and key in one file) signed by each.
class TestPki {
 public:
  TestPki() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-trust-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    dir_ = pattern;
    ok_ = MakeCa("ca") && MakeCa("rogue-ca") && MakeLeaf("ca", "good", kHost) &&
          MakeLeaf("rogue-ca", "rogue", kHost) && MakeLeaf("ca", "other-host", "pages.radiokelvo.it");
  }
  ~TestPki() {
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }

 private:
  bool Run(const std::string& command) const {
    return std::system(("cd '" + dir_.string() + "' && { " + command + "; } >/dev/null 2>&1").c_str()) == 0;
  }
  bool MakeCa(const std::string& name) const {
    return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj '/CN=" +
               name + "' -keyout " + name + ".key -out " + name + ".pem");
  }
  bool MakeLeaf(const std::string& ca, const std::string& name, const std::string& host) const {
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + host +
               "' -keyout " + name + ".key -out " + name + ".csr && printf 'subjectAltName=DNS:" + host +
               "\\nextendedKeyUsage=serverAuth\\n' > " + name + ".ext && openssl x509 -req -in " + name +
               ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 30 -extfile " + name +
               ".ext -out " + name + ".crt && cat " + name + ".crt " + name + ".key > " + name + ".pem");
  }

  fs::path dir_;
  bool ok_ = false;
};

// Shakes hands with a server showing `server_pem`, as a client that asks for
// kHost and checks with `database` (null: the default). Returns the client's
// error, or null.
GErrorPtr Handshake(const std::string& server_pem, GTlsDatabase* database) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "socketpair"));
  }
  GError* raw = nullptr;
  const GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_file(server_pem.c_str(), &raw));
  if (!certificate) {
    return GErrorPtr(raw);
  }
  GObjectPtr<GIOStream> ends[2];
  for (int i = 0; i < 2; ++i) {
    const GObjectPtr<GSocket> socket(g_socket_new_from_fd(fds[i], nullptr));
    ends[i].reset(G_IO_STREAM(g_socket_connection_factory_create_connection(socket.get())));
  }
  const GObjectPtr<GIOStream> server(g_tls_server_connection_new(ends[0].get(), certificate.get(), nullptr));
  const GObjectPtr<GSocketConnectable> identity(g_network_address_new(kHost, 443));
  const GObjectPtr<GIOStream> client(g_tls_client_connection_new(ends[1].get(), identity.get(), nullptr));
  if (database != nullptr) {
    g_tls_connection_set_database(G_TLS_CONNECTION(client.get()), database);
  }

  struct Done {
    bool finished = false;
    GError* error = nullptr;
  } server_done, client_done;
  const auto on_done = [](GObject* connection, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<Done*>(data);
    g_tls_connection_handshake_finish(G_TLS_CONNECTION(connection), result, &done->error);
    done->finished = true;
  };
  g_tls_connection_handshake_async(G_TLS_CONNECTION(server.get()), G_PRIORITY_DEFAULT, nullptr, on_done,
                                   &server_done);
  g_tls_connection_handshake_async(G_TLS_CONNECTION(client.get()), G_PRIORITY_DEFAULT, nullptr, on_done,
                                   &client_done);
  // A refused client closes its end, which ends the server's handshake too.
  while (!client_done.finished || !server_done.finished) {
    g_main_context_iteration(nullptr, TRUE);
    if (client_done.finished && !server_done.finished) {
      g_io_stream_close(client.get(), nullptr, nullptr);
      g_io_stream_close(ends[1].get(), nullptr, nullptr);
    }
  }
  g_clear_error(&server_done.error);
  return GErrorPtr(client_done.error);
}

class TrustCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    StopIdleWorkerThreads();
  }

  // The handshakes ran on GLib's worker threads ("pool"), which outlive
  // them. At exit LeakSanitizer reads each live thread's dynamic TLS, and
  // that of a thread that used GnuTLS (which GIO loads, unloads and loads
  // again while it looks over its modules) makes its tracer crash. An idle
  // worker leaves its pool after half a second; with no idle workers kept,
  // it then ends.
  static void StopIdleWorkerThreads() {
    g_thread_pool_set_max_unused_threads(0);
    for (int i = 0; i < 300 && WorkerThreadsAlive(); ++i) {
      g_thread_pool_stop_unused_threads();
      g_usleep(10000);
    }
  }
  static bool WorkerThreadsAlive() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "pool") {
        return true;
      }
    }
    return false;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok()) << "could not make the test certificates with openssl";
    GError* raw = nullptr;
    test_ca_.reset(g_tls_file_database_new(pki_->Path("ca").c_str(), &raw));
    ASSERT_TRUE(test_ca_) << (raw ? raw->message : "");
  }

  static TestPki* pki_;
  GObjectPtr<GTlsDatabase> test_ca_;
};
TestPki* TrustCheckTest::pki_ = nullptr;

struct Case {
  const char* what;
  const char* server;
  bool accepted;
};

TEST_F(TrustCheckTest, PassesOnTheTrustedDatabasesVerdict) {
  const Case cases[] = {
      {"a chain from the trusted CA, for the host", "good", true},
      {"a chain from another CA", "rogue", false},
      {"a chain from the trusted CA, for another host", "other-host", false},
  };
  const auto check = NewTrustCheck(test_ca_.get());
  for (const Case& c : cases) {
    const GErrorPtr error = Handshake(pki_->Path(c.server), check.get());
    if (c.accepted) {
      EXPECT_FALSE(error) << c.what << ": " << error->message;
    } else {
      ASSERT_TRUE(error) << c.what << ": accepted";
      EXPECT_TRUE(g_error_matches(error.get(), G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE))
          << c.what << ": " << error->message;
    }
  }
}

// The same handshake with the database itself, for comparison: the check
// must not be more lenient than what it stands in for.
TEST_F(TrustCheckTest, AgreesWithTheDatabaseItStandsFor) {
  const auto check = NewTrustCheck(test_ca_.get());
  for (const char* server : {"good", "rogue", "other-host"}) {
    const GErrorPtr direct = Handshake(pki_->Path(server), test_ca_.get());
    const GErrorPtr checked = Handshake(pki_->Path(server), check.get());
    EXPECT_EQ(static_cast<bool>(direct), static_cast<bool>(checked)) << server;
  }
}

TEST_F(TrustCheckTest, InstalledOnceAsTheDefaultOverTheSystemsCertificates) {
  GTlsBackend* backend = g_tls_backend_get_default();
  InstallTrustCheck();
  const GObjectPtr<GTlsDatabase> installed(g_tls_backend_get_default_database(backend));
  ASSERT_TRUE(installed);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(installed.get()), "KelvoTrustCheck");
  InstallTrustCheck();
  const GObjectPtr<GTlsDatabase> again(g_tls_backend_get_default_database(backend));
  EXPECT_EQ(again.get(), installed.get()) << "a second install wrapped the check again";

  // A connection that is given no database uses it, and the test CA is not the system's.
  const GErrorPtr error = Handshake(pki_->Path("good"), nullptr);
  ASSERT_TRUE(error) << "a test CA's chain was accepted";
  EXPECT_TRUE(g_error_matches(error.get(), G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE)) << error->message;
}

}  // namespace
}  // namespace kelvo
