#pragma once

// The data-file package as a whole: cipher, index records, clear-stored types,
// pack numbers and the package's error.

#include "error.h"
#include "file.h"
#include "name.h"
