// Whole-file writes that a crash or a power cut cannot leave half done.
#pragma once

#include "libs/common/failure.h"

#include <optional>
#include <string>
#include <string_view>

// Writes `bytes` to a temporary file beside `path` (created with `mode`),
// flushes it to the disk, renames it over `path` and flushes the folder, so
// `path` holds either the old content or the new, never a mix. A failure
// holds an English reason only; the temporary file is removed then.
Result<> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// The whole file, or nullopt when it cannot be read or is larger than
// `maxBytes` (checked before anything is allocated).
std::optional<std::string> readWholeFile(const std::string& path, size_t maxBytes);
