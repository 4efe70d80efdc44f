// Integer types, result codes and limits: Windows has them all.
#pragma once

#include "platform/win32/windows.h"
