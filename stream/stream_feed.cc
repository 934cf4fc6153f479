/*
 * Routes each connection's bytes, under one mutex, by number to the reader in use or to the one
 * being joined. Each reader strips its ICY metadata, and StreamJoin decides which audio passes on.
 * That audio is pushed into the appsrc, or kept until Attach gives one. Titles follow as tag
 * events, held while a connection is still being joined.
 */
#include "stream/stream_feed.h"

#include <gst/app/gstappsrc.h>

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

// Stations write titles in UTF-8 or, older ones, in Latin-1.
std::string TitleAsUtf8(const std::string& raw) {
  // Valid UTF-8 passes unchanged; anything else is read as Latin-1, and kept raw if g_convert
  // fails.
  if (g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) {
    return raw;
  }
  const GCharPtr converted(g_convert(raw.data(), static_cast<gssize>(raw.size()), "UTF-8", "ISO-8859-1",
                                     nullptr, nullptr, nullptr));
  return converted ? std::string(converted.get()) : raw;
}

}  // namespace

void StreamFeed::Attach(GstElement* appsrc) {
  // A non-blocking push never holds up the main loop; backed_up() asks connections to wait at
  // kMaxQueued, half the max-bytes set here.
  g_object_set(appsrc, "format", GST_FORMAT_BYTES, "stream-type", GST_APP_STREAM_TYPE_STREAM, "is-live",
               FALSE, "block", FALSE, "max-bytes", static_cast<guint64>(2 * kMaxQueued), nullptr);
  const std::lock_guard lock(mutex_);
  appsrc_.reset(GST_ELEMENT(gst_object_ref(appsrc)));
  if (!unattached_.empty()) {
    // Bytes read before the source existed go in first, keeping the audio's order.
    Push(std::exchange(unattached_, {}));
  }
}

void StreamFeed::Reset() {
  const std::lock_guard lock(mutex_);
  appsrc_.reset();
  unattached_.clear();
  in_use_ = {};
  joining_ = {};
  join_ = StreamJoin();
  title_at_join_.reset();
}

std::uint64_t StreamFeed::BeginConnection() {
  const std::lock_guard lock(mutex_);
  join_.Reconnect();
  title_at_join_.reset();
  // While the join is matching, the new connection becomes joining_; otherwise it is the one in
  // use. Numbers start at 1, so an empty reader's zero never matches.
  Reader& reader = join_.matching() ? joining_ : in_use_;
  reader = {++connections_, std::nullopt};
  return reader.connection;
}

void StreamFeed::Take(std::uint64_t connection, std::string_view bytes, std::size_t metadata_interval) {
  const std::lock_guard lock(mutex_);
  if (connection == in_use_.connection) {
    Read(in_use_, bytes, metadata_interval, true);
  } else if (connection == joining_.connection) {
    Read(joining_, bytes, metadata_interval, false);
  }
  // Else a connection since dropped.
}

void StreamFeed::Read(Reader& reader, std::string_view bytes, std::size_t metadata_interval, bool in_use) {
  // The ICY reader is made on a connection's first bytes, with that call's interval.
  if (!reader.icy) {
    reader.icy.emplace(metadata_interval);
  }
  std::string audio;
  reader.icy->Read(bytes, audio, [&](const std::string& title) {
    // Audio before the title is forwarded first, so the tag lands at its place in the bytes.
    Forward(audio, in_use);
    audio.clear();
    if (in_use || !join_.matching()) {
      PushTitle(title);
    } else {
      // A joining connection's title waits, since the join may still keep the old connection and
      // drop it.
      title_at_join_ = title;
    }
  });
  Forward(audio, in_use);
}

void StreamFeed::Forward(std::string_view audio, bool in_use) {
  std::string out;
  if (in_use) {
    join_.Take(audio, out);
    Push(out);
    return;
  }
  const bool was_matching = join_.matching();
  join_.TakeNew(audio, out);
  // These bytes completed the join: OnJoined runs before the push, so a held title goes out ahead
  // of the new audio.
  if (was_matching && !join_.matching()) {
    OnJoined();
  }
  Push(out);
}

// The new connection is the one in use; a title it named before is told
// where it joins.
void StreamFeed::OnJoined() {
  GST_INFO("new connection joined %s", join_.cuts() > 0 ? "with a cut" : "seamlessly");
  // From here on, the old connection's number matches neither reader, so its late bytes are
  // ignored.
  in_use_ = std::move(joining_);
  joining_ = {};
  if (title_at_join_) {
    PushTitle(*std::exchange(title_at_join_, std::nullopt));
  }
}

StreamJoin::Settled StreamFeed::Settle(bool old_delivers) {
  const std::lock_guard lock(mutex_);
  std::string out;
  const bool was_matching = join_.matching();
  const StreamJoin::Settled settled = join_.Settle(old_delivers, out);
  if (settled == StreamJoin::Settled::kJoined && was_matching) {
    OnJoined();
  } else if (settled == StreamJoin::Settled::kKeptOld) {
    GST_INFO("the old connection delivers again: kept");
    joining_ = {};
    title_at_join_.reset();
  }
  Push(out);
  return settled;
}

std::uint64_t StreamFeed::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_.connection;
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
  // Unlike audio, a title that comes before Attach is not kept.
  if (!appsrc_) {
    return;
  }
  const std::string title = TitleAsUtf8(raw_title);
  GstTagList* tags = gst_tag_list_new(GST_TAG_TITLE, title.c_str(), nullptr);
  gst_element_send_event(appsrc_.get(), gst_event_new_tag(tags));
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
