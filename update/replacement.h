// Writing and running the replacement script (Windows).
#pragma once

#include <string>

// Writes the replacement script for programFileName to "5update.bat" in the current directory;
// false when it could not be written whole.
bool WriteReplacementScript(const std::wstring& programFileName);
// Writes the probation mark, which names the version about to be installed, to the current
// directory; false when it could not be written whole.
bool WriteProbationMark(float version);
// Runs "5update.bat" with its console hidden, for the program file programFileName (a name in the
// current directory) run as process processId, to install version on probation, and waits for it
// to end; false at once when it cannot be started. The interpreter inherits kept (when it is not
// null) and no other handle, and holds it for as long as it runs.
bool RunReplacementScript(const std::wstring& programFileName, unsigned long processId, float version,
                          void* kept);
