#pragma once

#include <gst/gst.h>

#include <atomic>

namespace kelvo {

// The HTTP source's request, from its sending until its answer is in (the
// response's headers, or the source's error). The source must not be
// stopped in between: libsoup 3.2 (Debian 12's) crashes when a request is
// cancelled in the instant its answer arrives, as the response's stream,
// never handed over, is closed after its message has let go of the
// connection. So a stop while the request is out waits for the answer, and
// the source's data goes nowhere meanwhile.
class SourceRequest {
 public:
  // The application message the source posts as its answer comes in.
  static constexpr const char* kAnsweredMessage = "kelvo-request-answered";

  // A new attempt, before its source is made: nothing is out.
  void Reset();
  // Watches a new source's request, from playbin's source set-up, before
  // the source starts; a source that is not HTTP has none to watch.
  void Watch(GstElement* source);
  // The source posted an error: its request is over, or never went out.
  void Answered() { answered_ = true; }
  bool out() const { return sent_ && !answered_; }
  // While set, the source's data is dropped as it leaves the source.
  void Drop(bool drop) { dropping_ = drop; }

  // Whether `message` is an error from an HTTP source.
  static bool IsSourceError(GstMessage* message);

 private:
  static GstPadProbeReturn OnSourceOutput(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  // Set on the main loop; `answered_` and `dropping_` are also read and set
  // on the source's streaming thread.
  std::atomic<bool> sent_{false};
  std::atomic<bool> answered_{false};
  std::atomic<bool> dropping_{false};
};

}  // namespace kelvo
