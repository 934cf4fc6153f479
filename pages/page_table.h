#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/layout_table.h"
#include "core/twips.h"

// The five station pages, one row a button.
namespace kelvo {

constexpr std::string_view kStationSiteHost = "www.radiokelvo.it";
constexpr std::string_view kSocialNetworkHost = "www.facebook.com";

// A: card hidden first, pane sized before the window.
// B: card hidden after navigating, window sized before the pane.
enum class StepOrder { A, B };

struct PageRow {
  ControlName button;
  std::string_view scheme;
  std::string_view host;
  std::string_view path;
  Twips web_view_width;
  Twips window_width;
  StepOrder order;

  // scheme "://" host path, with no port, query or fragment.
  std::string Url() const;
};

extern const std::array<PageRow, 5> kPages;

// The row of a page button; throws std::out_of_range for any other control.
const PageRow& PageRowFor(ControlName button);

}  // namespace kelvo
