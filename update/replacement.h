// Writing and running the replacement script (Windows).
#pragma once

// Writes the replacement script for programFileName to "5update.bat" in the current directory.
void WriteReplacementScript(const char* programFileName);
// Runs "5update.bat" with its console hidden and waits for it to end; returns at once when it
// cannot be started.
void RunReplacementScript();
