// Local date and time for status texts.
#pragma once

#include <string>

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string MakeLocalTimeStamp();
