#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/twips.h"

// The main window and its thirteen controls, one row a control.
namespace kelvo {

enum class ControlName {
  Image1,
  Image2,
  Image3,
  Image4,
  Image5,
  Image6,
  Image7,
  Image8,
  Image9,
  Image10,
  Image11,
  WebBrowser1,
  WindowsMediaPlayer1,
};

enum class ControlKind { Picture, WebView, MediaPlayer };
enum class CursorKind { Default, Hand };

struct PictureAsset {
  std::string_view resource;  // path inside the compiled resources
  int pixel_width;            // the picture's own size, before stretching
  int pixel_height;
};

struct ControlRow {
  ControlName name;
  std::string_view id;  // "Image1", …
  ControlKind kind;
  Twips left, top, width, height;
  std::optional<PictureAsset> picture;
  CursorKind cursor;
  std::optional<std::string_view> tooltip;
};

struct FormRow {
  std::string_view caption;
  Twips client_width;
  Twips client_height;
  std::string_view icon_resource;
  std::string_view cursor_resource;
};

extern const FormRow kForm;
extern const std::array<ControlRow, 13> kLayout;

// The row of a control; every name has one.
const ControlRow& LayoutRow(ControlName name);

// The resource path of a picture file: "/it/radiokelvo/player/pictures/<file>".
constexpr std::string_view kResourcePrefix = "/it/radiokelvo/player/pictures/";

}  // namespace kelvo
