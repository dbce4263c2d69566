// File-dialog filters: the product's texts use "description|*.a;*.b" (several
// pairs joined by '|'); Qt's dialogs want "description (*.a *.b)" joined by ";;".
#pragma once

#include <string>

namespace lomhost {

// "PdxOdxFile|*.pdx;*.odx" -> "PdxOdxFile (*.pdx *.odx)"; pairs become entries
// joined by ";;"; a description without patterns gets "(*)"; patterns without a
// description are named by themselves; blanks around parts are dropped.
std::string ToQtFileFilter(const std::string& AFilter);

}  // namespace lomhost
