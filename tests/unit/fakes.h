/*
 * Provides fakes of the control interfaces that append one text line per setter call to a CallLog
 * held by reference. Because every fake writes to the same log, a test can compare the order of
 * calls across all controls at once. Getters return the last value set and log nothing. The log
 * must outlive every fake built on it. FakeScreen only reports a fixed size.
 */
#pragma once

// Recording stand-ins for the controls, sharing one log of the calls in order.
#include <string>
#include <vector>

#include "core/controls.h"
#include "pages/web_browser_control.h"
#include "stream/player_control.h"

namespace kelvo::testing {

using CallLog = std::vector<std::string>;

// std::to_string gives six decimals; the trailing zeros are cut, then a bare dot. For example,
// 1440 goes "1440.000000" to "1440." to "1440", and 12.5 becomes "12.5". The dot stops the cut
// before the zeros of a whole number, so 0 stays "0".
inline std::string Num(float value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

class FakePicture : public PictureControl {
 public:
  // A picture starts visible unless told otherwise. Its log lines are prefixed with the given
  // name.
  FakePicture(CallLog& log, std::string name, Twips left, Twips top, bool visible = true)
      : log_(log), name_(std::move(name)), left_(left), top_(top), visible_(visible) {}
  void SetVisible(bool visible) override {
    visible_ = visible;
    log_.push_back(name_ + ".Visible=" + (visible ? "True" : "False"));
  }
  void SetLeft(Twips left) override {
    left_ = left;
    log_.push_back(name_ + ".Left=" + Num(left));
  }
  void SetTop(Twips top) override {
    top_ = top;
    log_.push_back(name_ + ".Top=" + Num(top));
  }
  bool Visible() const override { return visible_; }
  Twips Left() const override { return left_; }
  Twips Top() const override { return top_; }

 private:
  CallLog& log_;
  std::string name_;
  Twips left_, top_;
  bool visible_;
};

class FakePane : public PaneControl {
 public:
  // Unlike FakePicture, a pane always starts visible; its constructor takes no flag for it.
  FakePane(CallLog& log, std::string name, Twips width) : log_(log), name_(std::move(name)), width_(width) {}
  void SetVisible(bool visible) override {
    visible_ = visible;
    log_.push_back(name_ + ".Visible=" + (visible ? "True" : "False"));
  }
  void SetWidth(Twips width) override {
    width_ = width;
    log_.push_back(name_ + ".Width=" + Num(width));
  }
  bool Visible() const override { return visible_; }
  Twips Width() const override { return width_; }

 private:
  CallLog& log_;
  std::string name_;
  bool visible_ = true;
  Twips width_;
};

class FakeBrowser : public WebBrowserControl {
 public:
  // Every call is logged under the fixed name WebBrowser1.
  explicit FakeBrowser(CallLog& log) : log_(log) {}
  void SetSilent(bool silent) override {
    log_.push_back(std::string("WebBrowser1.Silent=") + (silent ? "True" : "False"));
  }
  void Navigate(const std::string& url) override { log_.push_back("WebBrowser1.Navigate " + url); }

 private:
  CallLog& log_;
};

class FakePlayer : public PlayerControl {
 public:
  explicit FakePlayer(CallLog& log) : log_(log) {}
  // Close empties the stored URL, so url() reads "" until the next SetUrl.
  void Close() override {
    url_.clear();
    log_.push_back("player.close");
  }
  void SetUrl(const std::string& url) override {
    url_ = url;
    log_.push_back("player.URL=" + url);
  }
  const std::string& url() const { return url_; }

 private:
  CallLog& log_;
  std::string url_;
};

// A form whose width takes effect at once, as the platform promises.
class FakeForm : public FormControl {
 public:
  FakeForm(CallLog& log, Twips width, Twips height) : log_(log), width_(width), height_(height) {}
  void SetWidth(Twips width) override {
    width_ = width;
    log_.push_back("Form1.Width=" + Num(width));
  }
  Twips Width() const override { return width_; }
  Twips Height() const override { return height_; }
  // The new position is kept for left() and top(), which read 0 until the first Move.
  void Move(Twips left, Twips top) override {
    left_ = left;
    top_ = top;
    log_.push_back("Form1.Move " + Num(left) + "," + Num(top));
  }
  Twips left() const { return left_; }
  Twips top() const { return top_; }

 private:
  CallLog& log_;
  Twips width_, height_;
  Twips left_ = 0, top_ = 0;
};

class FakeScreen : public ScreenControl {
 public:
  // The screen only reports the size it was built with, and logs nothing.
  FakeScreen(Twips width, Twips height) : width_(width), height_(height) {}
  Twips Width() const override { return width_; }
  Twips Height() const override { return height_; }

 private:
  Twips width_, height_;
};

}  // namespace kelvo::testing
