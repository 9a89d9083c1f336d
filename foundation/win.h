// The one way the system includes the Windows headers.
//
// <windows.h> defines GetMessage as a macro, which would rename the exception
// classes' GetMessage in some translation units and not in others; the system
// calls the W functions by their explicit names, so the macro goes.
#pragma once
#include <windows.h>
#undef GetMessage
