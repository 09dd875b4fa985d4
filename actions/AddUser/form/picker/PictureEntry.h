#pragma once
// A picture of the library: the picture (its display size set to 32 by 32 points; none when the
// file did not load) and its full path. The library is the ordered list of entries; an entry's
// index is its position in the picker's grid.

#include "toolkit/Image.h"

#include <QString>

#include <memory>
#include <vector>

namespace halverd {

struct PictureEntry {
    std::shared_ptr<Image> image;
    QString path;
};

using PictureLibrary = std::vector<PictureEntry>;

}  // namespace halverd
