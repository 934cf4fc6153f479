#include "stream/stream_feed.h"

#include <gst/app/gstappsrc.h>

#include <chrono>
#include <thread>

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

// How often a connection that is ahead of the decoding looks whether it may go on.
constexpr std::chrono::milliseconds kRoomCheck{20};

// Stations write titles in UTF-8 or, older ones, in Latin-1.
std::string TitleAsUtf8(const std::string& raw) {
  if (g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) {
    return raw;
  }
  const GCharPtr converted(g_convert(raw.data(), static_cast<gssize>(raw.size()), "UTF-8", "ISO-8859-1",
                                     nullptr, nullptr, nullptr));
  return converted ? std::string(converted.get()) : raw;
}

}  // namespace

void StreamFeed::Attach(GstElement* appsrc) {
  g_object_set(appsrc, "format", GST_FORMAT_BYTES, "stream-type", GST_APP_STREAM_TYPE_STREAM, "is-live",
               FALSE, "block", FALSE, "max-bytes", static_cast<guint64>(2 * kMaxQueued), nullptr);
  const std::lock_guard lock(mutex_);
  appsrc_.reset(GST_ELEMENT(gst_object_ref(appsrc)));
  if (!unattached_.empty()) {
    Push(std::exchange(unattached_, {}));
  }
}

void StreamFeed::Reset() {
  const std::lock_guard lock(mutex_);
  appsrc_.reset();
  unattached_.clear();
  ++connection_;
  icy_.reset();
  join_ = StreamJoin();
  title_at_join_.reset();
}

std::uint64_t StreamFeed::BeginConnection() {
  const std::lock_guard lock(mutex_);
  icy_.reset();
  join_.Reconnect();
  return ++connection_;
}

void StreamFeed::Take(std::uint64_t connection, std::string_view bytes, std::size_t metadata_interval) {
  {
    const std::lock_guard lock(mutex_);
    if (connection != connection_) {
      return;  // a connection since replaced
    }
    if (!icy_) {
      icy_.emplace(metadata_interval);
    }
    std::string audio;
    icy_->Read(bytes, audio, [&](const std::string& title) {
      Forward(audio);
      audio.clear();
      if (join_.matching()) {
        title_at_join_ = title;
      } else {
        PushTitle(title);
      }
    });
    Forward(audio);
  }
  WaitForRoom(connection);
}

void StreamFeed::Settle() {
  const std::lock_guard lock(mutex_);
  const bool was_matching = join_.matching();
  std::string out;
  join_.Settle(out);
  if (was_matching && !join_.matching() && title_at_join_) {
    PushTitle(*std::exchange(title_at_join_, std::nullopt));
  }
  Push(out);
}

void StreamFeed::Forward(std::string_view audio) {
  const bool was_matching = join_.matching();
  std::string out;
  join_.Take(audio, out);
  if (was_matching && !join_.matching()) {
    GST_INFO("new connection joined %s", join_.cuts() > 0 ? "with a cut" : "seamlessly");
    if (title_at_join_) {
      PushTitle(*std::exchange(title_at_join_, std::nullopt));
    }
  }
  Push(out);
}

void StreamFeed::Push(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  if (!appsrc_) {
    unattached_.append(bytes);
    return;
  }
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), gst_buffer_new_memdup(bytes.data(), bytes.size()));
}

// The title travels with the audio it was sent among, to be told when that is heard.
void StreamFeed::PushTitle(const std::string& raw_title) {
  if (!appsrc_) {
    return;
  }
  const std::string title = TitleAsUtf8(raw_title);
  GstTagList* tags = gst_tag_list_new(GST_TAG_TITLE, title.c_str(), nullptr);
  gst_element_send_event(appsrc_.get(), gst_event_new_tag(tags));
}

// Outside the lock: the decoding pipeline drains the source meanwhile.
void StreamFeed::WaitForRoom(std::uint64_t connection) {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (connection != connection_ || !appsrc_ ||
          gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_.get())) < kMaxQueued) {
        return;
      }
    }
    std::this_thread::sleep_for(kRoomCheck);
  }
}

bool StreamFeed::backed_up() const {
  const std::lock_guard lock(mutex_);
  return appsrc_ && gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_.get())) >= kMaxQueued;
}

bool StreamFeed::matching() const {
  const std::lock_guard lock(mutex_);
  return join_.matching();
}

std::uint64_t StreamFeed::seamless_joins() const {
  const std::lock_guard lock(mutex_);
  return join_.seamless_joins();
}

std::uint64_t StreamFeed::cuts() const {
  const std::lock_guard lock(mutex_);
  return join_.cuts();
}

}  // namespace kelvo
