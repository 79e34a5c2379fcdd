// Previews of stored pictures.
#pragma once

#include <string>

#include "util/result.h"

namespace vandrel::preview {

// The preview height for a picture of w × h scaled to 128 pixels wide: h × 128 / w + 0.7, cut
// towards zero, and at least 1.
int ThumbnailHeight(int w, int h);

// Writes a preview of src, 128 pixels wide, to dst in src's own format (JPEG at quality 75 or
// PNG) when `extension` (any case) names a picture and src's content is JPEG or PNG; otherwise
// does nothing and succeeds. Failures are logged and returned; dst is replaced whole or not at
// all. A JPEG is decoded already reduced where that keeps at least twice the preview's size.
util::Status Thumbnail(const std::string& extension, const std::string& src,
                       const std::string& dst);

}  // namespace vandrel::preview
