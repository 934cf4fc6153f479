/*
 * Holds the five page-button rows and finds a row by its button; each row's URL is built on
 * request from its scheme, host and path.
 */
#include "pages/page_table.h"

#include <algorithm>
#include <stdexcept>

namespace kelvo {

using enum ControlName;
using enum StepOrder;

// clang-format off
const std::array<PageRow, 5> kPages = {{
  {Image1, "https", kSocialNetworkHost, "/ZAZEZIVORAVARADARUZERU/", 11600, 17280, A},
  {Image5, "http",  kStationSiteHost,   "/Public/Modulo_Live.htm",  4850,  10630, B},
  {Image6, "http",  kStationSiteHost,   "/podcast.html",            11500, 17280, A},
  {Image7, "http",  kStationSiteHost,   "/kelvoxte.html",           11500, 17280, A},
  {Image8, "http",  kStationSiteHost,   "/airplay.html",            11500, 17280, A},
}};
// clang-format on

std::string PageRow::Url() const {
  // Plain concatenation with no separator added, so each path must begin with a slash, as every
  // row's does.
  return std::string(scheme) + "://" + std::string(host) + std::string(path);
}

// Linear search in table order, so if a button were listed twice its earlier row would always win.
const PageRow& PageRowFor(ControlName button) {
  const auto* row =
      std::find_if(kPages.begin(), kPages.end(), [button](const PageRow& r) { return r.button == button; });
  if (row == kPages.end()) {
    throw std::out_of_range("not a page button");
  }
  return *row;
}

}  // namespace kelvo
