#pragma once

// The error of the data-file package. Displaying it gives its text alone.

#include <ostream>
#include <string_view>

namespace qdfile {

enum class QDError {
  InvalidLength,  // an empty buffer was given to parse_index
  Unknown,        // a record of the index runs past the end of the buffer
};

[[nodiscard]] std::string_view to_string(QDError error);

inline std::ostream& operator<<(std::ostream& out, QDError error) { return out << to_string(error); }

}  // namespace qdfile
