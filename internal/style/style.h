// The program's colour palette and shared text styles.
//
// Every colour is adaptive: the first value is used on light terminal
// backgrounds, the second on dark ones. Styles render through a
// term::Renderer (see lib/term/ansi.h); on an output without colour they give
// the plain text.
#pragma once

#include "lib/term/ansi.h"

namespace qo::style {

// Table headers, spinner frames and marks, selected items, form accents,
// Markdown headings and links.
inline const term::AdaptiveColor AccentColor = term::AdaptiveColor::Hex("#5e3ba5", "#af7efd");
// Secondary labels.
inline const term::AdaptiveColor MutedColor = term::AdaptiveColor::Hex("#4e5165", "#9a9ca7");
// Items that cannot be selected.
inline const term::AdaptiveColor DimColor = term::AdaptiveColor::Hex("#9B9B9B", "#5C5C5C");
inline const term::AdaptiveColor SuccessColor = term::AdaptiveColor::Hex("#4caf50", "#94cf96");
inline const term::AdaptiveColor WarningColor = term::AdaptiveColor::Hex("#eac835", "#f2de86");
inline const term::AdaptiveColor ErrorColor = term::AdaptiveColor::Hex("#f44336", "#f88e86");

// Ordinary list items (nothing set).
inline const term::Style BaseStyle = term::Style();
// List items that cannot be selected.
inline const term::Style DimStyle = term::Style().Foreground(DimColor);
// The kind label in front of a list item.
inline const term::Style MutedStyle = term::Style().Foreground(MutedColor);
// The selected list item.
inline const term::Style SelectedStyle = term::Style().Foreground(AccentColor);
// Spinner frames and marks, and the product name in front of context paths.
inline const term::Style AccentStyle = term::Style().Foreground(AccentColor);

}  // namespace qo::style
