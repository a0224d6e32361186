/*
 * Gives the fixed text shown for each package error; any value without its own case reads "Unknown
 * error".
 */
#include "error.h"

namespace qdfile {

std::string_view to_string(QDError error) {
  switch (error) {
    case QDError::InvalidLength:
      return "Invalid buffer or data length";
    case QDError::Unknown:
      break;
  }
  return "Unknown error";
}

}  // namespace qdfile
