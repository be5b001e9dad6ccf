// Symbol visibility of the library and of the platform components. Everything is hidden by
// default; what a caller may use is marked with one of these.
#pragma once

#define FM_API __attribute__((visibility("default")))
#define OVIX_API __attribute__((visibility("default")))
