#pragma once
#include "side/s.h"
