#pragma once
// Secret values taken out of configuration text before it reaches a log or a
// report: launch keys, login keys, passwords, tokens and URL credentials.

#include <string>

// The XML text with every secret value replaced by "********": the content and
// attribute values of elements named like a launch key, login key, password,
// token or secret (ASCII case-insensitive), attributes so named, and the
// "user:password" of every URL. Markup that is not well formed is masked up
// to the end rather than kept.
std::string MaskSecretConfigValues(const std::string& xml);
