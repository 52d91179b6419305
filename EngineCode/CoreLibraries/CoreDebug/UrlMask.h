#pragma once
// URL credentials kept out of logs and reports: every "scheme://user:password@"
// of a text loses its user information. Every log line and every attached log
// goes through it.

#include <string>

// The text with the user information of each URL ("user:password" or "user"
// between "://" and an '@' that comes before the host's end) replaced by
// "********". Text without any is returned unchanged.
std::string MaskUrlUserInfo(std::string text);
// True when MaskUrlUserInfo would change the text.
bool HasUrlUserInfo(const std::string& text);
