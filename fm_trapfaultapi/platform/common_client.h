// Client resource strings: display texts by key, from <root>etc/res/strings.res.
//
// The file holds KEY=text lines (UTF-8; "#" starts a comment line; blanks around keys and
// texts dropped). Lines before any section header belong to the default domain; a line
// "[Domain Name]" starts the texts of that domain. The file is re-read when it changes.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/export.h"

// The text of `key` in the default domain, or null when there is none. The pointer stays valid
// for the life of the process.
OVIX_API std::string* OvixGetResString(const std::string& key);
// The text of `key` in `domain`, else in the default domain; null when neither has it.
OVIX_API std::string* OvixGetResString(const std::string& key, std::string& domain);
