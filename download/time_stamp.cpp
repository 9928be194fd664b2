/*
 * Formats the current local date and time as text, taking it from GetLocalTime on Windows and from
 * time plus localtime_r elsewhere.
 */
#include "download/time_stamp.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

std::string MakeLocalTimeStamp() {
    char text[64];
#ifdef _WIN32
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
#else
    const std::time_t seconds = std::time(nullptr);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    // std::tm counts years from 1900 and months from zero, so 1900 and 1 are added before
    // printing.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
#endif
    return text;
}
