// Message-utility services: where the install root and its configuration and resource
// directories are.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

// The install root comes from the environment variable OVIX_ROOT and is always given with one
// trailing "/". Each returns non-zero with `path` set, or 0 (path untouched) when OVIX_ROOT is
// unset or empty.
OVIX_API int VokGetRootPath(std::string& path);
// <root>etc/conf (no trailing "/"). `maxLen` bounds the text; 0 when it would not fit.
OVIX_API int VokGetConfPath(std::string& path, unsigned char maxLen = 255);
// <root>etc/res (no trailing "/"). `maxLen` bounds the text; 0 when it would not fit.
OVIX_API int VokGetResPath(std::string& path, unsigned char maxLen = 255);

// OVIX_ROOT as getenv gives it (null when unset), for checks that run for every alarm: the
// environment is searched again only when its entry for OVIX_ROOT was replaced or moved
// (setenv, unsetenv, putenv of another string).
OVIX_API const char* VokRootEnvironment();

// The platform's settings file, <root>etc/conf/settings.cfg (KEY=VALUE lines, read with
// OvixGetRegString); "" when OVIX_ROOT is unset.
OVIX_API std::string VokGetSettingsFile();

// Address conversions.
struct in6_addr;
// Dotted IPv4 text to its host-order number, so numeric order is address order. Non-zero with
// `address` set; 0 (address untouched) when `text` is no dotted IPv4 address.
OVIX_API int VokCvtIPV4Dot2Ul(std::string text, unsigned int& address);
// Colon IPv6 text (short or full form) to its 16 bytes in network order. Non-zero with
// `address` set; 0 (address untouched) when `text` is no IPv6 address.
OVIX_API int VokCvtIPV6Colon2Addr(const std::string& text, in6_addr& address);
