// Probation of a freshly installed program: the replacement script keeps the old program aside
// and waits on the new one, which confirms itself once its window is up and its message loop has
// run for a while; until then a failure brings the old program back (see update/README.md). The
// probation belongs to the program the script started for the version the mark names.
#pragma once

#include <string>

// How long the message loop must run before the new program counts as good.
constexpr unsigned kProbationMilliseconds = 10000;

// First thing at start, on the UI thread: takes the script's variables from the environment, so
// that nothing this program starts inherits them.
void TakeScriptVariables();
// Whether the replacement script started this program (the new one, or the old one again).
bool WasStartedByScript();
// The program file this process stands for: its own, or for the old program run from its aside
// copy because its name stayed held, the file it goes back under.
std::wstring GetStandingProgramPath();

// At start, on the UI thread, once the main window is up and before the message loop runs: a
// program on probation confirms itself after kProbationMilliseconds of the message loop; one that
// finds another version's mark holds that version and finishes its rollback. False when this
// program is to end at once: it is a failed version whose rollback the old program took over.
bool StartProbation();

// Whether version was rolled back here before and is held back from now on.
bool IsVersionHeldBack(float version);

// Confirms a program on probation: ends the script still waiting on it, removes the aside copy,
// the mark and the script, and drops the held versions it has outgrown. Does nothing off
// probation or after the first call; callable on any thread.
void ConfirmProbation();

// Around writing a new update's mark and script: confirms a probation still under way first, and
// keeps ConfirmProbation from running meanwhile (it waits, then finds nothing to do).
void LockProbationForUpdate();
void UnlockProbationForUpdate();
