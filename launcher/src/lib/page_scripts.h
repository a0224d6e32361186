#pragma once

// The scripts the shell injects into the page at document start
// (page/bridge.js, page/opener.js).

namespace launcher::page_scripts {

extern const char* const kBridge;
extern const char* const kOpener;

}  // namespace launcher::page_scripts
