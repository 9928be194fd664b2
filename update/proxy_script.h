// An auto-configuration script's answer for one address, or automatic detection's, through WinHTTP
// and bounded in time.
#pragma once

#include <string>

enum class ScriptProxy { kDirect, kProxy, kUnknown };

// Asks the script at scriptAddress (empty: automatic detection) which proxy address goes through.
// kProxy sets *proxy to the first proxy of the answer. kUnknown when the script cannot be had or
// run, or gives no answer within a few seconds; once that has happened, later calls answer kUnknown
// at once, so a network without a script costs the wait only once per run.
ScriptProxy AskProxyScript(const std::string& address, const std::string& scriptAddress, std::string* proxy);
