#include "stream/media_player.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/run_time_error.h"
#include "stream/glib_clock.h"
#include "stream/gst_ptr.h"
#include "stream/gst_stream_engine.h"
#include "stream/stream_title.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The media player as the program builds it: GStreamer's engine and the
// main loop's clock, observed through the engine.
class GstPlayer {
 public:
  void SetUrl(const std::string& url) { player_.SetUrl(url); }
  void Close() { player_.Close(); }
  GstState pipeline_state() const { return engine_.pipeline_state(); }
  std::uint64_t audio_buffers_seen() const { return engine_.AudioBuffersSeen(); }
  // Audio that has reached the output (the engine counts what arrives).
  std::uint64_t audio_buffers_heard() const { return engine_.audio_buffers_heard(); }
  bool retry_pending() const { return player_.retry_pending(); }
  bool rehearsal_played_through() const { return engine_.rehearsal_played_through(); }
  bool audio_output_ready() const { return engine_.audio_output_ready(); }
  std::chrono::nanoseconds lead_in_skipped() const { return engine_.lead_in_skipped(); }
  void SetTitleHandler(GstStreamEngine::TitleHandler handler) { engine_.SetTitleHandler(std::move(handler)); }
  // Connections joined to the one before, seamlessly or with a cut.
  std::uint64_t joins() const { return engine_.seamless_joins() + engine_.cuts(); }

 private:
  GstStreamEngine engine_;
  GlibClock clock_;
  MediaPlayer player_{engine_, clock_};
};

// 128 kbit/s MP3 is 16000 bytes a second.
constexpr std::size_t kMp3BytesPerSecond = 16000;

fs::path MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "kelvo-player-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  return pattern;
}

// Runs the default main context, as GTK would, until `done` or the timeout.
bool RunMainLoopUntil(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

void RunMainLoopFor(milliseconds duration) {
  RunMainLoopUntil([] { return false; }, duration);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A private sound server with a null output, so the tests are silent and do
// not depend on the desktop's. Without pulseaudio the player's sink chooser
// falls back to what else works: on a machine without sound, a clocked fake
// sink, which serves the tests as well. Starts GStreamer.
class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(const fs::path& dir) {
    const fs::path socket = dir / "pulse-native";
    log_path_ = dir / "pulseaudio.log";
    setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    const GCharPtr program(g_find_program_in_path("pulseaudio"));
    if (program) {
      const std::string socket_arg = "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string();
      pid_ = fork();
      if (pid_ == 0) {
        // It ends with the test, even one that crashes or is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        // As in the end-to-end world: no real-time scheduling, which a server
        // run as root takes, and whose time limit can end it on a busy machine.
        execl(program.get(), "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
              "--realtime=no", "--high-priority=no", "--log-target=stderr", "--disable-shm=yes",
              ("--load=" + socket_arg).c_str(), "--load=module-null-sink", static_cast<char*>(nullptr));
        _exit(127);
      }
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!fs::exists(socket) && Clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;  // it could not start; the fallback sink will do
          break;
        }
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    gst_init(nullptr, nullptr);
    if (fs::exists(socket)) {
      // An idle null sink sleeps in two-second blocks, so a new stream would
      // wait up to that long before it is played. A quiet low-latency stream
      // keeps it awake, as a real sound card is; its monitor yields sound
      // once the sink is awake.
      keep_awake_ = AdoptElement(gst_parse_launch(
          "audiotestsrc wave=silence is-live=true ! pulsesink buffer-time=20000 latency-time=5000", nullptr));
      gst_element_set_state(keep_awake_.get(), GST_STATE_PLAYING);
      const GstElementPtr monitor = AdoptElement(gst_parse_launch(
          "pulsesrc device=null.monitor buffer-time=20000 latency-time=5000 ! fakesink name=out", nullptr));
      const GstElementPtr out(gst_bin_get_by_name(GST_BIN(monitor.get()), "out"));
      const GstPadPtr pad(gst_element_get_static_pad(out.get(), "sink"));
      std::atomic<bool> heard{false};
      gst_pad_add_probe(
          pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo*, gpointer flag) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return GST_PAD_PROBE_OK;
          },
          &heard, nullptr);
      gst_element_set_state(monitor.get(), GST_STATE_PLAYING);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!heard && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      gst_element_set_state(monitor.get(), GST_STATE_NULL);
    }
  }
  // Whether a sound server runs (pulseaudio is installed, started and has
  // not ended since).
  bool running() {
    if (pid_ > 0 && waitpid(pid_, &exit_status_, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ > 0;
  }
  // What the server said, and how it ended if it did: for a test's message.
  std::string Report() const {
    std::ifstream log(log_path_);
    std::ostringstream report;
    report << "sound server " << (pid_ > 0 ? "running" : "not running");
    if (exit_status_ != 0) {
      report << " (wait status " << exit_status_ << ")";
    }
    report << "; its log:\n" << log.rdbuf();
    return report.str();
  }
  ~PrivateSoundServer() {
    if (keep_awake_) {
      gst_element_set_state(keep_awake_.get(), GST_STATE_NULL);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

 private:
  pid_t pid_ = -1;
  int exit_status_ = 0;
  fs::path log_path_;
  GstElementPtr keep_awake_;
};

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool SendAll(int fd, const std::string& data) { return SendAll(fd, data.data(), data.size()); }

// A plain-HTTP server on the loopback that answers the way an Internet radio
// server does: status line, no length, then audio until it closes.
class StreamServer {
 public:
  // Serves one connection; returns early once `stop` is set.
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;
  struct Connection {
    Clock::time_point accepted;
    std::string request;
    bool closed = false;  // its handler is done: the player went, or the server dropped it
    Clock::time_point closed_at;
  };

  // handlers[i] serves connection i; the last one serves every later one.
  explicit StreamServer(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
    }
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~StreamServer() {
    stop_ = true;
    accept_thread_.join();
    for (std::thread& thread : connection_threads_) {
      thread.join();
    }
    close(listen_fd_);
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream/9894"; }

  std::vector<Connection> Connections() const {
    const std::lock_guard lock(mutex_);
    return connections_;
  }
  std::size_t ConnectionCount() const { return Connections().size(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd listening{listen_fd_, POLLIN, 0};
      if (poll(&listening, 1, 20) <= 0) {
        continue;
      }
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      const auto accepted = Clock::now();
      const std::size_t index = connection_threads_.size();
      connection_threads_.emplace_back([this, fd, accepted, index] { Serve(fd, accepted, index); });
    }
  }

  void Serve(int fd, Clock::time_point accepted, std::size_t index) {
    std::string request;
    char chunk[1024];
    pollfd readable{fd, POLLIN, 0};
    while (request.find("\r\n\r\n") == std::string::npos && poll(&readable, 1, 2000) > 0) {
      const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        break;
      }
      request.append(chunk, static_cast<std::size_t>(got));
    }
    {
      const std::lock_guard lock(mutex_);
      connections_.push_back({accepted, request, false, {}});
    }
    handlers_[std::min(index, handlers_.size() - 1)](fd, stop_);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    const auto closed_at = Clock::now();
    const std::lock_guard lock(mutex_);
    for (Connection& connection : connections_) {
      if (!connection.closed && connection.accepted == accepted) {
        connection.closed = true;
        connection.closed_at = closed_at;
      }
    }
  }

  std::vector<Handler> handlers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_;  // only the accept thread touches this until join
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
};

const char kAudioHeaders[] = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-cache\r\n\r\n";

StreamServer::Handler CloseAtOnce() {
  return [](int, const std::atomic<bool>&) {};
}

// Sends `audio` as fast as the player takes it, then closes.
StreamServer::Handler ServeThenClose(std::string audio) {
  return [audio = std::move(audio)](int fd, const std::atomic<bool>&) {
    SendAll(fd, kAudioHeaders) && SendAll(fd, audio);
  };
}

// Like a live server: a burst ahead, then audio at the pace it is played.
// While *hold is set, the burst is all the player gets.
// Like a live station that sends `audio` (its first second at once, the
// rest as it plays) and then drops the listener.
StreamServer::Handler ServeLiveThenClose(std::string audio) {
  return [audio = std::move(audio)](int fd, const std::atomic<bool>& stop) {
    std::size_t offset = std::min(kMp3BytesPerSecond, audio.size());
    if (!SendAll(fd, kAudioHeaders) || !SendAll(fd, audio.data(), offset)) {
      return;
    }
    const std::size_t step = kMp3BytesPerSecond / 20;
    auto next = Clock::now();
    while (!stop && offset < audio.size()) {
      next += milliseconds(50);
      std::this_thread::sleep_until(next);
      const std::size_t size = std::min(step, audio.size() - offset);
      if (!SendAll(fd, audio.data() + offset, size)) {
        return;
      }
      offset += size;
    }
  };
}

StreamServer::Handler ServeLive(const std::string* audio, std::size_t burst_bytes,
                                const std::atomic<bool>* hold = nullptr) {
  return [audio, burst_bytes, hold](int fd, const std::atomic<bool>& stop) {
    if (!SendAll(fd, kAudioHeaders) || !SendAll(fd, audio->data(), burst_bytes)) {
      return;
    }
    while (hold != nullptr && *hold && !stop) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::size_t offset = burst_bytes;
    const std::size_t step = kMp3BytesPerSecond / 20;
    auto next = Clock::now();
    while (!stop) {
      next += milliseconds(50);
      std::this_thread::sleep_until(next);
      if (offset + step > audio->size()) {
        offset = 0;
      }
      if (!SendAll(fd, audio->data() + offset, step)) {
        return;
      }
      offset += step;
    }
  };
}

// Holds the request for `delay` before `then` answers it.
StreamServer::Handler AnswerAfter(milliseconds delay, StreamServer::Handler then) {
  return [delay, then = std::move(then)](int fd, const std::atomic<bool>& stop) {
    std::this_thread::sleep_for(delay);
    then(fd, stop);
  };
}

// Sends some audio, then keeps the connection busy with bytes that hold no
// audio at all, so only a watch on the output can tell that it stalled.
StreamServer::Handler ServeThenTrickleNoise(std::string audio) {
  return [audio = std::move(audio)](int fd, const std::atomic<bool>& stop) {
    if (!SendAll(fd, kAudioHeaders) || !SendAll(fd, audio)) {
      return;
    }
    const std::string zeros(400, '\0');
    while (!stop && SendAll(fd, zeros)) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  };
}

// Encodes `seconds` of a test tone (or another of audiotestsrc's waves) as
// 128 kbit/s MP3.
std::string MakeMp3(const fs::path& dir, double seconds, const std::string& wave = "sine") {
  const fs::path file = dir / (wave + ".mp3");
  const int buffers = static_cast<int>(seconds * 44100 / 1152) + 1;
  const std::string description = "audiotestsrc wave=" + wave + " num-buffers=" + std::to_string(buffers) +
                                  " samplesperbuffer=1152 ! audio/x-raw,rate=44100,channels=2 ! "
                                  "lamemp3enc target=bitrate bitrate=128 cbr=true ! filesink location=" +
                                  file.string();
  GError* raw_error = nullptr;
  const GstElementPtr pipeline = AdoptElement(gst_parse_launch(description.c_str(), &raw_error));
  const GErrorPtr error(raw_error);
  if (!pipeline || error) {
    ADD_FAILURE() << "cannot encode MP3: " << (error ? error->message : "");
    return {};
  }
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
  const GstMessagePtr done(gst_bus_timed_pop_filtered(
      bus.get(), 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  EXPECT_TRUE(done && GST_MESSAGE_TYPE(done.get()) == GST_MESSAGE_EOS) << "MP3 encoding failed";
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the first whole MP3 frame at or after `from` begins (128 kbit/s,
// 44.1 kHz: 417 bytes, 418 with the padding bit): a live server hands a new
// listener the stream from a frame's start.
std::size_t FrameStartAfter(const std::string& mp3, std::size_t from) {
  const auto byte = [&mp3](std::size_t at) { return static_cast<unsigned char>(mp3[at]); };
  for (std::size_t at = from; at + 4 < mp3.size(); ++at) {
    if (byte(at) != 0xFF || byte(at + 1) != 0xFB) {
      continue;
    }
    const std::size_t next = at + 417 + ((byte(at + 2) >> 1) & 1U);
    if (next + 1 < mp3.size() && byte(next) == 0xFF && byte(next + 1) == 0xFB) {
      return at;
    }
  }
  ADD_FAILURE() << "no MP3 frame after byte " << from;
  return 0;
}

class MediaPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(MakeTempDir());
    // Keep GStreamer's registry cache and the sound client's files out of
    // the real home directory.
    setenv("HOME", dir_->c_str(), 1);
    setenv("XDG_CACHE_HOME", (*dir_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_->c_str(), 1);
    sound_server_ = new PrivateSoundServer(*dir_);
    tone_ = new std::string(MakeMp3(*dir_, 6.0));
  }
  static void TearDownTestSuite() {
    delete tone_;
    delete sound_server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string ToneSeconds(double seconds) {
    return tone_->substr(0, static_cast<std::size_t>(seconds * kMp3BytesPerSecond));
  }

  // Runs until the server has seen `count` connections; `last_audio` is when
  // audio last reached the player's output before the last of them.
  static bool RunUntilConnections(const StreamServer& server, const GstPlayer& player, std::size_t count,
                                  std::optional<Clock::time_point>& last_audio) {
    std::uint64_t buffers = player.audio_buffers_seen();
    return RunMainLoopUntil(
        [&] {
          if (player.audio_buffers_seen() != buffers) {
            buffers = player.audio_buffers_seen();
            last_audio = Clock::now();
          }
          return server.ConnectionCount() >= count;
        },
        milliseconds(30000));
  }

  // Gaps between the connections the server saw, in seconds.
  static std::vector<double> Gaps(const std::vector<StreamServer::Connection>& connections) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < connections.size(); ++i) {
      gaps.push_back(Seconds(connections[i].accepted - connections[i - 1].accepted));
    }
    return gaps;
  }

  static inline fs::path* dir_ = nullptr;
  static inline PrivateSoundServer* sound_server_ = nullptr;
  static inline std::string* tone_ = nullptr;
};

TEST_F(MediaPlayerTest, CloseWithNothingOpenIsHarmlessAndRepeatable) {
  GstPlayer player;
  player.Close();
  player.Close();
  EXPECT_EQ(player.pipeline_state(), GST_STATE_NULL);
  EXPECT_FALSE(player.retry_pending());
}

// Shortly after it is made, the engine plays a moment of silence through its
// own pipeline: to its end, with nothing on the network or at the output,
// and the first play afterwards is heard as always.
TEST_F(MediaPlayerTest, RehearsesSilentlyBeforeTheFirstPlayAndLeavesNoTrace) {
  StreamServer server({ServeLive(tone_, kMp3BytesPerSecond)});
  GstPlayer player;
  ASSERT_TRUE(RunMainLoopUntil([&] { return player.rehearsal_played_through(); }, milliseconds(30000)))
      << "the silence did not play to its end";
  EXPECT_EQ(player.pipeline_state(), GST_STATE_NULL);
  EXPECT_EQ(player.audio_buffers_seen(), 0u) << "the silence reached the audio output";
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_EQ(player.audio_output_ready(), sound_server_->running())
      << "the audio output is to be ready for the first play exactly when a sound server takes it; "
      << sound_server_->Report();

  player.SetUrl(server.Url());
  EXPECT_TRUE(RunMainLoopUntil([&] { return player.audio_buffers_heard() > 20; }, milliseconds(10000)))
      << "no audio heard after the rehearsal";
  EXPECT_EQ(player.pipeline_state(), GST_STATE_PLAYING);
}

TEST_F(MediaPlayerTest, PlaysFromTheFirstSecondWithoutWaitingForMore) {
  // The server sends a one-second burst and then holds back: a player that
  // waited for a fuller buffer before playing would never start.
  std::atomic<bool> hold{true};
  StreamServer server({ServeLive(tone_, kMp3BytesPerSecond, &hold)});
  GstPlayer player;

  const auto start = Clock::now();
  player.SetUrl(server.Url());
  std::optional<Clock::time_point> first_audio;
  ASSERT_TRUE(RunMainLoopUntil(
      [&] {
        if (!first_audio && player.audio_buffers_heard() > 0) {
          first_audio = Clock::now();
        }
        return first_audio && player.pipeline_state() == GST_STATE_PLAYING;
      },
      milliseconds(5000)))
      << "not playing on the first second of audio";
  const auto playing = Clock::now();
  std::cout << "first audio at the sink after " << Seconds(*first_audio - start) * 1000
            << " ms, playing after " << Seconds(playing - start) * 1000 << " ms\n";

  // Then real time: it keeps playing as audio goes on reaching the sink
  // (about 38 MP3 frames a second).
  hold = false;
  const std::uint64_t buffers = player.audio_buffers_heard();
  EXPECT_TRUE(
      RunMainLoopUntil([&] { return player.audio_buffers_heard() > buffers + 80; }, milliseconds(10000)));
  EXPECT_EQ(player.pipeline_state(), GST_STATE_PLAYING);

  const auto connections = server.Connections();
  ASSERT_EQ(connections.size(), 1u);
  const std::string& request = connections[0].request;
  EXPECT_EQ(request.rfind("GET /stream/9894 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: KelvoPlayer/3.0.0.1\r\n"), std::string::npos) << request;
  // It asks for the station's song titles.
  EXPECT_NE(request.find("\r\nicy-metadata: 1\r\n"), std::string::npos) << request;
}

// Whether a file of that name is mapped into this process.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with("/" + name)) {
      return true;
    }
  }
  return false;
}

TEST_F(MediaPlayerTest, StreamJoinedMidFrameLeavesLibavOut) {
  const GstObjectPtr<GstPlugin> libav(gst_registry_find_plugin(gst_registry_get(), "libav"));
  if (!libav) {
    GTEST_SKIP() << "libav's GStreamer plugin is not installed";
  }
  // A few bytes into a frame, as a listener joins a live stream: the MP3
  // type finder is less than certain, and every other finder is tried too.
  const std::string mid_frame = tone_->substr(7);
  StreamServer server({ServeLive(&mid_frame, kMp3BytesPerSecond)});
  GstPlayer player;
  player.SetUrl(server.Url());
  ASSERT_TRUE(RunMainLoopUntil([&] { return player.audio_buffers_seen() > 0; }, milliseconds(10000)));
  EXPECT_TRUE(Mapped("libgstmpg123.so"));
  EXPECT_FALSE(Mapped("libgstlibav.so"));
}

// A listener joins the station mid-programme: the decoder cannot make sound
// of the first frame it gets, whose data began in the frame before, and
// makes a frame of silence of it. That is not played: the play starts on
// its first sound.
TEST_F(MediaPlayerTest, AStreamJoinedMidWayStartsOnItsFirstSound) {
  const std::string joined = tone_->substr(FrameStartAfter(*tone_, 2 * kMp3BytesPerSecond));
  StreamServer server({ServeLive(&joined, kMp3BytesPerSecond)});
  GstPlayer player;
  player.SetUrl(server.Url());
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return player.audio_buffers_heard() > 20 && player.pipeline_state() == GST_STATE_PLAYING; },
      milliseconds(10000)));
  EXPECT_GT(player.lead_in_skipped(), milliseconds(20)) << "the silent first frame was played";
  EXPECT_LT(player.lead_in_skipped(), milliseconds(30)) << "more than the silent first frame was dropped";
}

// A station on air with silence still plays: the output starts after at
// most a moment's silence is dropped. The next play skips its own lead-in,
// counted anew.
TEST_F(MediaPlayerTest, AStationOnAirWithSilenceStillPlays) {
  const std::string silence = MakeMp3(*dir_, 3.0, "silence");
  const std::string joined = tone_->substr(FrameStartAfter(*tone_, 2 * kMp3BytesPerSecond));
  StreamServer server({ServeLive(&silence, kMp3BytesPerSecond), ServeLive(&joined, kMp3BytesPerSecond)});
  GstPlayer player;
  player.SetUrl(server.Url());
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return player.audio_buffers_heard() > 20 && player.pipeline_state() == GST_STATE_PLAYING; },
      milliseconds(10000)))
      << "silence from the station kept the output from starting";
  EXPECT_GT(player.lead_in_skipped(), milliseconds(0));
  EXPECT_LE(player.lead_in_skipped(), milliseconds(100));

  player.Close();
  const std::uint64_t buffers = player.audio_buffers_heard();
  player.SetUrl(server.Url());
  ASSERT_TRUE(
      RunMainLoopUntil([&] { return player.audio_buffers_heard() > buffers + 20; }, milliseconds(10000)));
  EXPECT_GT(player.lead_in_skipped(), milliseconds(20));
  EXPECT_LT(player.lead_in_skipped(), milliseconds(30));
}

TEST_F(MediaPlayerTest, CloseStopsAtOnceAndForGood) {
  StreamServer server({ServeLive(tone_, kMp3BytesPerSecond)});
  GstPlayer player;
  player.SetUrl(server.Url());
  ASSERT_TRUE(
      RunMainLoopUntil([&] { return player.pipeline_state() == GST_STATE_PLAYING; }, milliseconds(10000)));

  player.Close();
  EXPECT_EQ(player.pipeline_state(), GST_STATE_NULL);
  const std::uint64_t buffers = player.audio_buffers_seen();
  RunMainLoopFor(milliseconds(1500));
  EXPECT_EQ(player.audio_buffers_seen(), buffers);
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(player.pipeline_state(), GST_STATE_NULL);
}

// Like a station that names its songs (ICY metadata): every kMetaInterval
// bytes of audio a metadata block, holding the next of `titles` until they
// are all sent, then empty blocks as nothing changes. Paced a little faster
// than it plays.
constexpr std::size_t kMetaInterval = 4000;

const std::string kIcyHeaders =
    "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: " + std::to_string(kMetaInterval) +
    "\r\n\r\n";

// A metadata block naming `title`, or the one zero byte of a block that changes nothing.
std::string MetadataBlock(const std::string* title) {
  if (title == nullptr) {
    return std::string(1, '\0');
  }
  std::string text = "StreamTitle='" + *title + "';";
  text.resize((text.size() + 15) / 16 * 16, '\0');
  return static_cast<char>(text.size() / 16) + text;
}

bool SendAudioBlock(int fd, const std::string* audio, std::size_t block, const std::string* title) {
  const std::size_t offset = (block * kMetaInterval) % (audio->size() - kMetaInterval);
  return SendAll(fd, audio->data() + offset, kMetaInterval) && SendAll(fd, MetadataBlock(title));
}

StreamServer::Handler ServeWithTitles(const std::string* audio, std::vector<std::string> titles) {
  return [audio, titles = std::move(titles)](int fd, const std::atomic<bool>& stop) {
    if (!SendAll(fd, kIcyHeaders)) {
      return;
    }
    for (std::size_t block = 0; !stop; ++block) {
      if (!SendAudioBlock(fd, audio, block, block < titles.size() ? &titles[block] : nullptr)) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
  };
}

// Like a live station whose server sends `burst_blocks` at once and the rest
// in real time (a block is kMetaInterval bytes, 250 ms of audio), naming a
// song at each block of `titles`; it drops the listener after `last_block`.
StreamServer::Handler ServeTitlesLive(const std::string* audio, std::map<std::size_t, std::string> titles,
                                      std::size_t burst_blocks, std::size_t last_block = SIZE_MAX) {
  return
      [audio, titles = std::move(titles), burst_blocks, last_block](int fd, const std::atomic<bool>& stop) {
        if (!SendAll(fd, kIcyHeaders)) {
          return;
        }
        const auto start = Clock::now();
        for (std::size_t block = 0; !stop && block <= last_block; ++block) {
          if (block > burst_blocks) {
            std::this_thread::sleep_until(start + milliseconds(250) * (block - burst_blocks));
          }
          const auto title = titles.find(block);
          if (!SendAudioBlock(fd, audio, block, title != titles.end() ? &title->second : nullptr)) {
            return;
          }
        }
      };
}

TEST_F(MediaPlayerTest, ReportsTheSongsTheStationNamesCleaned) {
  // The longest a block can hold: 255 x 16 bytes.
  const std::string longest(255 * 16 - std::string("StreamTitle='';").size(), 'x');
  const std::vector<std::pair<std::string, std::string>> songs = {
      {"Artist - First Song", "Artist - First Song"},
      {"It's \"Quoted\" \\ here", "It's \"Quoted\" \\ here"},
      // Not UTF-8: read as Latin-1, as stations of old write it.
      {"Caff\xE8 Song", "Caff\xC3\xA8 Song"},
      {"Bell\x07 and\ttab",
       "Bell and"
       "tab"},
      {longest, std::string(kMaxStreamTitleLength - 1, 'x') + "\xE2\x80\xA6"},
  };
  std::vector<std::string> sent;
  std::vector<std::string> expected;
  for (const auto& [raw, shown] : songs) {
    sent.push_back(raw);
    expected.push_back(shown);
  }
  StreamServer server({ServeWithTitles(tone_, sent)});
  GstPlayer player;
  std::vector<std::string> reported;
  player.SetTitleHandler([&](const std::string& title) {
    if (reported.empty() || reported.back() != title) {
      reported.push_back(title);
    }
  });
  player.SetUrl(server.Url());
  EXPECT_TRUE(RunMainLoopUntil([&] { return reported.size() >= expected.size(); }, milliseconds(15000)));
  EXPECT_EQ(reported, expected);
  EXPECT_GT(player.audio_buffers_seen(), 0u) << "the metadata got into the audio";

  // None after the listener stops.
  player.Close();
  reported.clear();
  RunMainLoopFor(milliseconds(300));
  EXPECT_TRUE(reported.empty());
}

// With seconds of audio in hand, the song on air changes when the listener
// hears it change, not when its bytes arrive.
// A connection dropped after steady playing is replaced at once, and the new
// one names the song on air again as it begins: the song shown stays as it
// was, with nothing in between.
TEST_F(MediaPlayerTest, TheSongNamedStaysAcrossAReplacedConnection) {
  const std::map<std::size_t, std::string> song = {{0, "Artist - Song"}};
  // 7 s of audio, then the drop; the next connection's burst is 2 s.
  StreamServer server({ServeTitlesLive(tone_, song, 8, 36), ServeTitlesLive(tone_, song, 8)});
  GstPlayer player;
  std::vector<std::string> titles;
  player.SetTitleHandler([&](const std::string& title) { titles.push_back(title); });
  player.SetUrl(server.Url());
  ASSERT_TRUE(RunMainLoopUntil([&] { return server.ConnectionCount() == 2; }, milliseconds(15000)));
  const std::uint64_t heard = player.audio_buffers_heard();
  EXPECT_TRUE(
      RunMainLoopUntil([&] { return player.audio_buffers_heard() > heard + 100; }, milliseconds(10000)))
      << "no audio after the connection was replaced";
  EXPECT_EQ(player.joins(), 1u);
  ASSERT_FALSE(titles.empty());
  for (const std::string& title : titles) {
    EXPECT_EQ(title, "Artist - Song");
  }
  EXPECT_EQ(player.pipeline_state(), GST_STATE_PLAYING);
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(MediaPlayerTest, NamesEachSongWhenItIsHeard) {
  // Three seconds at once, the second song two seconds in.
  StreamServer server({ServeTitlesLive(tone_, {{0, "First"}, {8, "Second"}}, 12)});
  GstPlayer player;
  std::vector<std::pair<std::string, Clock::time_point>> reported;
  player.SetTitleHandler([&](const std::string& title) {
    if (reported.empty() || reported.back().first != title) {
      reported.emplace_back(title, Clock::now());
    }
  });
  player.SetUrl(server.Url());
  ASSERT_TRUE(RunMainLoopUntil([&] { return reported.size() >= 2; }, milliseconds(15000)));
  ASSERT_EQ(reported[0].first, "First");
  ASSERT_EQ(reported[1].first, "Second");
  const double between = Seconds(reported[1].second - reported[0].second);
  // Two seconds of audio, played up to 3 % slower; not the moment the burst arrived.
  EXPECT_GT(between, 1.8) << "named as its bytes arrived";
  EXPECT_LT(between, 3.0);
  player.Close();
}

TEST_F(MediaPlayerTest, SetUrlAgainAfterCloseStartsAnew) {
  StreamServer server({ServeLive(tone_, kMp3BytesPerSecond)});
  GstPlayer player;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    player.SetUrl(server.Url());
    ASSERT_TRUE(
        RunMainLoopUntil([&] { return player.pipeline_state() == GST_STATE_PLAYING; }, milliseconds(10000)));
    player.Close();
  }
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

// A listener who clicks play and stop as fast as the hand goes stops the
// stream at every moment of its opening, the moment its answer arrives
// among them. Each stop is to end that attempt for good and harmlessly.
TEST_F(MediaPlayerTest, StopsAtAnyMomentOfTheOpeningAndStaysStopped) {
  // When the station answers, counted from the click.
  std::atomic<Clock::time_point> answered{};
  const StreamServer::Handler live = ServeLive(tone_, kMp3BytesPerSecond);
  StreamServer server({[&](int fd, const std::atomic<bool>& stop) {
    answered = Clock::now();
    live(fd, stop);
  }});
  GstPlayer player;
  // A few whole plays first, to learn when the answer comes here; the stops
  // then fall around it, before and after alike.
  auto answer = std::chrono::microseconds::max();
  for (int play = 0; play < 3; ++play) {
    const std::uint64_t before = player.audio_buffers_seen();
    const auto clicked = Clock::now();
    player.SetUrl(server.Url());
    ASSERT_TRUE(RunMainLoopUntil([&] { return player.audio_buffers_seen() > before; }, milliseconds(10000)));
    answer =
        std::min(answer, std::chrono::duration_cast<std::chrono::microseconds>(answered.load() - clicked));
    player.Close();
  }

  std::mt19937 random(9894);
  std::uniform_int_distribution<std::int64_t> moment(0, 2 * answer.count());
  constexpr int kRounds = 1500;
  for (int round = 0; round < kRounds; ++round) {
    player.SetUrl(server.Url());
    const auto stop_at = Clock::now() + std::chrono::microseconds(moment(random));
    while (Clock::now() < stop_at) {
      g_main_context_iteration(nullptr, FALSE);
    }
    player.Close();
  }
  std::cout << kRounds << " stops within " << 2 * answer.count() << " us of the click\n";
  const std::uint64_t buffers = player.audio_buffers_seen();
  EXPECT_TRUE(
      RunMainLoopUntil([&] { return player.pipeline_state() == GST_STATE_NULL; }, milliseconds(10000)));
  RunMainLoopFor(milliseconds(300));
  EXPECT_EQ(player.audio_buffers_seen(), buffers) << "audio after the last stop";
  EXPECT_EQ(player.pipeline_state(), GST_STATE_NULL);

  player.SetUrl(server.Url());
  EXPECT_TRUE(
      RunMainLoopUntil([&] { return player.audio_buffers_seen() > buffers + 20; }, milliseconds(10000)))
      << "no audio at the next play";
}

// A stop while the station has not yet answered the request silences the
// player at once; the request's connection is closed once the answer is in
// (libsoup cannot cancel it safely before), and a play meanwhile makes a
// request of its own.
TEST_F(MediaPlayerTest, AStopBeforeTheStationAnswersEndsOnceTheAnswerIsIn) {
  constexpr milliseconds kAnswerTime{1000};
  struct Case {
    const char* name;
    StreamServer::Handler answer;
    bool play_again;  // after the stop, before the answer
  };
  const Case cases[] = {
      {"audio", ServeLive(tone_, kMp3BytesPerSecond), false},
      {"a closed connection", CloseAtOnce(), false},
      {"audio, played again", ServeLive(tone_, kMp3BytesPerSecond), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamServer server({AnswerAfter(kAnswerTime, c.answer), ServeLive(tone_, kMp3BytesPerSecond)});
    GstPlayer player;
    player.SetUrl(server.Url());
    ASSERT_TRUE(RunMainLoopUntil([&] { return server.ConnectionCount() == 1; }, milliseconds(5000)));
    player.Close();
    EXPECT_EQ(player.pipeline_state(), GST_STATE_NULL) << "not silent at once";
    if (c.play_again) {
      player.SetUrl(server.Url());
      EXPECT_TRUE(RunMainLoopUntil([&] { return player.audio_buffers_seen() > 20; }, milliseconds(10000)));
      EXPECT_EQ(server.ConnectionCount(), 2u);
      continue;
    }
    // The answer comes while the main loop is busy elsewhere: nothing of
    // the stream may play meanwhile.
    std::this_thread::sleep_for(kAnswerTime + milliseconds(500));
    EXPECT_EQ(player.audio_buffers_heard(), 0u) << "the stopped stream was heard";
    EXPECT_TRUE(RunMainLoopUntil([&] { return server.Connections().at(0).closed; }, milliseconds(5000)))
        << "the connection was left open after the answer";
    RunMainLoopFor(milliseconds(1500));
    EXPECT_EQ(player.audio_buffers_heard(), 0u) << "the stopped stream was heard";
    EXPECT_EQ(player.pipeline_state(), GST_STATE_NULL);
    EXPECT_EQ(server.ConnectionCount(), 1u) << "tried again after the stop";
  }
}

TEST_F(MediaPlayerTest, ReconnectsAfterOneThenTwoSeconds) {
  StreamServer server({CloseAtOnce()});
  GstPlayer player;
  player.SetUrl(server.Url());
  ASSERT_TRUE(RunMainLoopUntil([&] { return server.ConnectionCount() >= 3; }, milliseconds(5000)));
  player.Close();

  // The exact schedule is the policy's own test; here, that the real timer
  // and failure reach it: each pause well short of the step after it.
  const std::vector<double> gaps = Gaps(server.Connections());
  EXPECT_GT(gaps.at(0), 0.95);
  EXPECT_LT(gaps.at(0), 1.9);
  EXPECT_GT(gaps.at(1), 1.95);
  EXPECT_LT(gaps.at(1), 3.9);
}

TEST_F(MediaPlayerTest, BackOffStartsAgainOnceAudioHasFlowedSteadily) {
  // Two failures grow the pause to 4 s; the third connection streams nine
  // and a half seconds of audio, so the player connects again at once.
  StreamServer server(
      {CloseAtOnce(), CloseAtOnce(), ServeLiveThenClose(ToneSeconds(6.0) + ToneSeconds(3.5)), CloseAtOnce()});
  GstPlayer player;
  player.SetUrl(server.Url());
  std::optional<Clock::time_point> last_audio;
  ASSERT_TRUE(RunUntilConnections(server, player, 4, last_audio));
  player.Close();

  const std::vector<double> gaps = Gaps(server.Connections());
  EXPECT_GT(gaps.at(1), 1.95);
  EXPECT_LT(gaps.at(1), 3.9);
  // Eight and a half seconds of streaming, then at once (timed from the last
  // audio to arrive, as the machine's start-up time varies); not the 4 s
  // that would come next.
  EXPECT_GT(gaps.at(2), 8.0);
  ASSERT_TRUE(last_audio) << "no audio played";
  const double pause = Seconds(server.Connections().at(3).accepted - *last_audio);
  EXPECT_LT(pause, 0.9);
}

TEST_F(MediaPlayerTest, AMomentOfAudioDoesNotResetTheBackOff) {
  // A server that plays half a second and drops is still tried ever more
  // gently: after 1 s and 2 s comes 4 s, not 1 s again.
  StreamServer server({CloseAtOnce(), CloseAtOnce(), ServeThenClose(ToneSeconds(0.5)), CloseAtOnce()});
  GstPlayer player;
  player.SetUrl(server.Url());
  std::optional<Clock::time_point> last_audio;
  ASSERT_TRUE(RunUntilConnections(server, player, 4, last_audio));
  player.Close();

  // Timed from the server's drop, which the player notices at once, while
  // the half second it sent may still be decoding: 4 s, neither at once nor
  // 1 s again, nor the 8 s after it.
  ASSERT_TRUE(last_audio) << "no audio played";
  const auto connections = server.Connections();
  ASSERT_TRUE(connections.at(2).closed);
  const double pause = Seconds(connections.at(3).accepted - connections.at(2).closed_at);
  EXPECT_GT(pause, 3.95);
  EXPECT_LT(pause, 5.0);
}

TEST_F(MediaPlayerTest, StoppingCancelsThePendingRetry) {
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<GstPlayer>&)>>> stops = {
      {"Close", [](std::unique_ptr<GstPlayer>& player) { player->Close(); }},
      {"destroy", [](std::unique_ptr<GstPlayer>& player) { player.reset(); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    StreamServer server({CloseAtOnce()});
    auto player = std::make_unique<GstPlayer>();
    player->SetUrl(server.Url());
    ASSERT_TRUE(RunMainLoopUntil([&] { return player->retry_pending(); }, milliseconds(10000)));
    stop(player);
    if (player) {
      EXPECT_FALSE(player->retry_pending());
    }
    RunMainLoopFor(milliseconds(1500));
    EXPECT_EQ(server.ConnectionCount(), 1u);
  }
}

TEST_F(MediaPlayerTest, ReconnectsWhenNoAudioArrivesForTenSeconds) {
  // The socket stays busy, so only the watch on the output sees the stall.
  StreamServer server({ServeThenTrickleNoise(ToneSeconds(0.5)), ServeLive(tone_, kMp3BytesPerSecond)});
  GstPlayer player;
  player.SetUrl(server.Url());
  // Counted from the last audio, not from the connection: how soon the first
  // half second is decoded depends on the machine.
  std::optional<Clock::time_point> last_audio;
  ASSERT_TRUE(RunUntilConnections(server, player, 2, last_audio));
  ASSERT_TRUE(last_audio) << "no audio before the stall";
  const double gap = Seconds(server.Connections().at(1).accepted - *last_audio);
  // Ten seconds without audio, up to a second for the watch to notice, then
  // the first pause of the back-off.
  std::cout << "reconnected " << gap << " s after the last audio\n";
  EXPECT_GT(gap, 10.0);
  EXPECT_LT(gap, 13.5);
  EXPECT_TRUE(
      RunMainLoopUntil([&] { return player.pipeline_state() == GST_STATE_PLAYING; }, milliseconds(10000)));
}

// Without a sound server the sink chosen would be the sound card's own (held
// open while idle, kept from other programs) or a silent stand-in: neither
// is kept ready, and the first play chooses again. Apart from MediaPlayerTest,
// whose server and connection to it would be found.
class NoSoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_CLIENTCONFIG"}) {
      const char* value = g_getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "no-sound-server").string()).c_str(), 1);
    std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
    setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
    gst_init(nullptr, nullptr);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(NoSoundServerTest, KeepsNoAudioOutputReady) {
  GstPlayer player;
  ASSERT_TRUE(RunMainLoopUntil([&] { return player.rehearsal_played_through(); }, milliseconds(30000)));
  EXPECT_FALSE(player.audio_output_ready());
}

// Broken installations: each case starts GStreamer afresh in a child
// process, with only some plugins and TLS modules in view.
struct InstallCase {
  const char* name;
  std::vector<const char*> plugins;
  bool tls_modules;
  const char* expected;  // a Debian package to name, or nullptr when all is there
};

void PrintTo(const InstallCase& install, std::ostream* out) { *out << install.name; }

const std::vector<const char*> kBasePlugins = {"coreelements", "playback",      "typefindfunctions",
                                               "audioconvert", "audioresample", "volume",
                                               "ogg",          "vorbis",        "opus"};
const std::vector<const char*> kGoodPlugins = {"soup",   "icydemux", "audioparsers",
                                               "mpg123", "flac",     "autodetect"};
const std::vector<const char*> kSoundOutput = {"pulseaudio"};
const std::vector<const char*> kBadPlugins = {"faad", "hls", "mpegtsdemux"};

std::vector<const char*> Join(std::initializer_list<std::vector<const char*>> lists) {
  std::vector<const char*> all;
  for (const auto& list : lists) {
    all.insert(all.end(), list.begin(), list.end());
  }
  return all;
}

const InstallCase kInstallCases[] = {
    {"NoPlugins", {}, true, "gstreamer1\\.0-plugins-base"},
    {"BaseOnly", kBasePlugins, true, "gstreamer1\\.0-plugins-good"},
    {"NoSoundOutput", Join({kBasePlugins, kGoodPlugins}), true, "gstreamer1\\.0-pulseaudio"},
    {"NoBadPlugins", Join({kBasePlugins, kGoodPlugins, kSoundOutput}), true, "gstreamer1\\.0-plugins-bad"},
    {"NoTls", Join({kBasePlugins, kGoodPlugins, kSoundOutput, kBadPlugins}), false, "glib-networking"},
    {"Complete", Join({kBasePlugins, kGoodPlugins, kSoundOutput, kBadPlugins}), true, nullptr},
};

// Where this libgstreamer looks for its plugins, found without starting it.
fs::path SystemPluginDir() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&gst_init), &info);
  return fs::path(info.dli_fname).parent_path() / "gstreamer-1.0";
}

[[noreturn]] void ConstructPlayerWith(const InstallCase& install) {
  const fs::path dir = MakeTempDir();
  const fs::path plugins = dir / "plugins";
  const fs::path gio_modules = dir / "gio-modules";
  fs::create_directories(plugins);
  fs::create_directories(gio_modules);
  for (const char* plugin : install.plugins) {
    const std::string file = std::string("libgst") + plugin + ".so";
    fs::create_symlink(SystemPluginDir() / file, plugins / file);
  }
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  setenv("GST_REGISTRY_1_0", (dir / "registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.c_str(), 1);
  unsetenv("GST_PLUGIN_PATH_1_0");
  unsetenv("GST_PLUGIN_PATH");
  unsetenv("GIO_EXTRA_MODULES");
  if (!install.tls_modules) {
    setenv("GIO_MODULE_DIR", gio_modules.c_str(), 1);
  }
  int code = 0;
  try {
    const GstStreamEngine engine;
  } catch (const RunTimeError& error) {
    std::cerr << error.what() << '\n';
    code = 1;
  }
  fs::remove_all(dir);
  std::exit(code);
}

class MediaPlayerInstallDeathTest : public ::testing::TestWithParam<InstallCase> {};

TEST_P(MediaPlayerInstallDeathTest, NamesTheMissingPackage) {
  // A fresh process: GStreamer reads its plugin paths only once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const InstallCase& install = GetParam();
  if (install.expected) {
    EXPECT_EXIT(ConstructPlayerWith(install), ::testing::ExitedWithCode(1),
                std::string("Install the Debian package ") + install.expected);
  } else {
    EXPECT_EXIT(ConstructPlayerWith(install), ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaPlayerInstallDeathTest, ::testing::ValuesIn(kInstallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
