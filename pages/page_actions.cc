/*
 * Shows either a station page or the contact card in the form's pane, using the controls gathered
 * in PageControls. ShowPage takes its URL, widths and step order from a PageRow, while
 * ShowContactCard uses a fixed width; both recentre the form after changing its width.
 */
#include "pages/page_actions.h"

#include "core/window_geometry.h"

namespace kelvo {

void ShowPage(PageControls& controls, const PageRow& row) {
  // Both orders end in the same state. An order outside A and B changes nothing.
  switch (row.order) {
    case StepOrder::A:
      controls.contact_card.SetVisible(false);
      controls.web_browser_pane.SetVisible(true);
      // Silent is set before Navigate, so it is in place from the page's first load.
      controls.web_browser.SetSilent(true);
      controls.web_browser.Navigate(row.Url());
      controls.web_browser_pane.SetWidth(row.web_view_width);
      SetWindowWidth(controls.form, row.window_width);
      CenterOnScreen(controls.form, controls.screen);
      break;
    case StepOrder::B:
      controls.web_browser_pane.SetVisible(true);
      controls.web_browser.SetSilent(true);
      controls.web_browser.Navigate(row.Url());
      controls.contact_card.SetVisible(false);
      SetWindowWidth(controls.form, row.window_width);
      controls.web_browser_pane.SetWidth(row.web_view_width);
      CenterOnScreen(controls.form, controls.screen);
      break;
  }
}

void ShowContactCard(PageControls& controls) {
  controls.web_browser_pane.SetVisible(false);
  SetWindowWidth(controls.form, kContactCardWindowWidth);
  CenterOnScreen(controls.form, controls.screen);
  controls.contact_card.SetVisible(true);
}

}  // namespace kelvo
