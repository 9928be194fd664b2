// Probation of a freshly installed program: the replacement script keeps the old program aside
// and waits on the new one, which confirms itself once its window is up and its message loop has
// run for a while; until then a failure brings the old program back (see update/README.md). The
// probation belongs to the program the script started for the version the mark names.
#pragma once

#include <string>

// How long the message loop must run before the new program counts as good.
constexpr unsigned kProbationMilliseconds = 10000;
// How long after its start a new program may stay unconfirmed: past it, it is ended and counts as
// failed. It covers a slow start (a cold disk, a virus scanner reading the fresh program, the web
// view's set-up) before the window and the probation after it.
constexpr unsigned kProbationDeadlineMilliseconds = 60000;
// The watch's exit code for a program it ended unconfirmed at the deadline, or could not start.
constexpr unsigned kUnconfirmedExitCode = 1;

// First thing at start: whether this run is the old program's aside copy, run by the replacement
// script to start the new program and watch its probation.
bool IsProbationWatch();
// The watch: starts the program under its name (the script's program variable) from this folder
// with the script's environment, and waits until it ends, confirms itself (the mark is gone) or
// stays unconfirmed past kProbationDeadlineMilliseconds, when it is ended. Gives the exit code for
// the script: the program's own, 0 once it confirmed, kUnconfirmedExitCode at the deadline.
unsigned WatchProbation();

// First thing at start, on the UI thread: takes the script's variables from the environment, so
// that nothing this program starts inherits them.
void TakeScriptVariables();
// Whether the replacement script started this program (the new one, or the old one again).
bool WasStartedByScript();
// The program file this process stands for, in UTF-16: its own, or, for the old program run from
// its aside copy because its name stayed held, the name it goes back under. Every path of the
// program (the single-copy name, the replacement script's name) is this one: the system keeps
// reporting the path a process was started from even after its file was renamed.
std::wstring GetStandingProgramPath();
// The file that holds this program's bytes: the one it was started from while that is still
// there (its aside copy, until it went back under its name), else the standing path.
std::wstring GetOwnImagePath();
// For the old program run from its aside copy: tries for up to tries seconds to go back under its
// name, unless it is already. True when the program now stands under its own file; at once for
// any other program.
bool WaitUntilBackUnderName(int tries);

// At start, on the UI thread, with the run folder the current directory and before the update
// check starts (which must find a failed version held): reads the probation mark. A program on
// probation is marked so; one that finds another version's mark holds that version and finishes
// its rollback; one whose own probation was cut short (soleCopy: it is the one running copy of its
// file, so no script runs) holds its own version and hands over to the old program. False when
// this program is to end at once: it is a failed version whose rollback the old program took over.
bool StartProbation(bool soleCopy);
// Once the main window is up and before the message loop runs: a program on probation confirms
// itself after kProbationMilliseconds of the message loop.
void StartProbationTimer();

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
