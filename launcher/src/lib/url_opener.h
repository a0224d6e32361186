#pragma once

// Shows a link of the page in the system's default handler. Only mailto,
// tel, http and https addresses are ever handed to the system.

#include <string_view>

#include "platform/result.h"

typedef struct _GtkWindow GtkWindow;

namespace launcher {

[[nodiscard]] bool is_openable_url(std::string_view url);

Result<void> open_url(GtkWindow* parent, std::string_view url);

}  // namespace launcher
