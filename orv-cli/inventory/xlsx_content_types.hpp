// Changing the content type a workbook declares for its main part. The
// workbook writer always declares an ordinary workbook; macro-enabled,
// template and add-in workbooks need another declaration in
// "[Content_Types].xml". That means rebuilding the ZIP container with that one
// entry replaced (stored uncompressed); every other entry is copied as it is.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvcli {

// The container `zip` with `from` replaced by `to` in "[Content_Types].xml".
// Fails with "unexpected workbook container" for a container it cannot walk
// or without that text, and "cannot read the workbook" when the entry does
// not inflate.
util::Result<std::string> withContentType(std::string_view zip, std::string_view from,
                                          std::string_view to);

}  // namespace orvcli
