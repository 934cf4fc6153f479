/*
 * Holds the form's caption, client size and resources, and one row per control giving its position
 * and size in twips, picture, cursor and tooltip. Rows follow the screen, not the enum's order,
 * and LayoutRow finds a row by scanning for its name.
 */
#include "core/layout_table.h"

#include <algorithm>

namespace kelvo {

namespace {
// For pictures whose own size is 1000 x 1000 pixels; the row's twip size stretches them, so a
// 1005-twip button shows 67 px wide at 96 dpi (1005 × 96 / 1440).
constexpr PictureAsset Round(std::string_view file) { return {file, 1000, 1000}; }
// The same for the two smaller 230 x 231 pictures.
constexpr PictureAsset Small(std::string_view file) { return {file, 230, 231}; }
}  // namespace

// A client area of 5175 x 7815 twips, which is 345 x 521 px at 96 dpi (15 twips a pixel).
const FormRow kForm = {"Kelvo Player", 5175, 7815, "icon.png", "hand.png"};

using enum ControlName;
using enum ControlKind;
using enum CursorKind;

// clang-format off
const std::array<ControlRow, 13> kLayout = {{
  {Image1,  "Image1",  Picture, 120,  120,  1005,  1005, Round("social.jpg"),  Hand,    "Pagina Facebook Ufficiale di Radio Kelvo"},
  {Image2,  "Image2",  Picture, 1440, 120,  1005,  1005, Small("contacts.jpg"), Hand,   "I Contatti di Radio Kelvo"},
  {Image3,  "Image3",  Picture, 2760, 120,  1005,  1005, Round("phone.jpg"),   Hand,    "I Contatti di Radio Kelvo"},
  {Image4,  "Image4",  Picture, 4080, 120,  1005,  1005, Round("power.jpg"),   Hand,    "Chiudi Kelvo Player"},
  {Image5,  "Image5",  Picture, 120,  1440, 4995,  4995, PictureAsset{"logo.jpg", 1222, 1222}, Hand, std::nullopt},
  {Image9,  "Image9",  Picture, 120,  6720, 1005,  1005, Round("play.jpg"),    Hand,    "Ascolta in diretta Radio Kelvo"},
  {Image8,  "Image8",  Picture, 1440, 6720, 1005,  1005, Round("videos.jpg"),  Hand,    "Guarda i video musicali della settimana di Radio Kelvo"},
  {Image7,  "Image7",  Picture, 2760, 6720, 1005,  1005, Round("request.jpg"), Hand,    "Richiedi la tua canzone preferita su Radio Kelvo"},
  {Image6,  "Image6",  Picture, 4080, 6720, 1005,  1005, Round("podcast.jpg"), Hand,    "Riascolta le puntate di Ombrivo"},
  {Image10, "Image10", Picture, 120,  8160, 1005,  1005, Small("stop.jpg"),    Default, std::nullopt},
  {Image11, "Image11", Picture, 5400, 1050, 10125, 6000, PictureAsset{"card.jpg", 1270, 848}, Default, std::nullopt},
  {WebBrowser1,         "WebBrowser1",         WebView,     5400, 120,  11500, 7575, std::nullopt, Default, std::nullopt},
  {WindowsMediaPlayer1, "WindowsMediaPlayer1", MediaPlayer, 1200, 8160, 3615,  675,  std::nullopt, Default, std::nullopt},
}};
// clang-format on

const ControlRow& LayoutRow(ControlName name) {
  // Dereferenced without an end check: every ControlName needs a row in kLayout, so a new
  // enumerator needs a new row here.
  return *std::find_if(kLayout.begin(), kLayout.end(),
                       [name](const ControlRow& row) { return row.name == name; });
}

}  // namespace kelvo
