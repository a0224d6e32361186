#include "middle/m.h"
#include "low/l.h"
