#pragma once

#include <QString>

#include <string_view>

namespace morvane {

// The filter of the image file dialog (adding images, choosing the watermark): pairs of
// description and pattern separated by "|", the patterns' masks separated by ";". GIF,
// TIFF and JPEG 2000 files are not offered here; the other ways of adding take them.
inline constexpr std::string_view kImageFileFilter =
    "All (*.png;*.jpg;*.jpeg;*.bmp; *.ico)|*.png;*.jpg;*.jpeg;*.bmp; *.ico;|"
    "Portable Network Graphics (*.png)|*.png|JPEG Image File (*.jpg)|*.jpg|"
    "JPEG Image File (*.jpeg)|*.jpeg|Bitmaps (*.bmp)|*.bmp|Icons (*.ico)|*.ico";

// Qt name filters (";;" between them) for a "description|pattern|..." filter string.
// Qt takes a filter's masks from the parentheses that end its text, separated by
// blanks, so each description keeps its words and ends with its pattern's masks in that
// form: "All (*.png *.jpg *.jpeg *.bmp *.ico)". A description without a pattern is
// dropped.
QString QtNameFilters(std::string_view filter);

}  // namespace morvane
