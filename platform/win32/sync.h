// Critical sections: Windows' own.
#pragma once

#include "platform/win32/windows.h"
