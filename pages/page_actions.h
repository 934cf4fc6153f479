#pragma once

#include "core/controls.h"
#include "pages/page_table.h"
#include "pages/web_browser_control.h"

// Opening a station page in the right pane, and showing the contact card instead.
namespace kelvo {

struct PageControls {
  PictureControl& contact_card;  // Image11
  PaneControl& web_browser_pane;
  WebBrowserControl& web_browser;
  FormControl& form;
  const ScreenControl& screen;
};

void ShowPage(PageControls& controls, const PageRow& row);
void ShowContactCard(PageControls& controls);

}  // namespace kelvo
