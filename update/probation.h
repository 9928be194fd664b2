// Probation of a freshly installed program: the replacement script keeps the old program aside
// and waits on the new one, which confirms itself once its window is up and its message loop has
// run for a while; until then a failure brings the old program back (see update/README.md).
#pragma once

// How long the message loop must run before the new program counts as good.
constexpr unsigned kProbationMilliseconds = 10000;

// At start, on the UI thread, once the main window is up and before the message loop runs: when
// the probation mark stands beside the program, confirms it after kProbationMilliseconds of the
// message loop.
void StartProbation();

// Whether version was rolled back here before and is held back from now on.
bool IsVersionHeldBack(float version);

// Confirms a program on probation: ends the script still waiting on it, removes the aside copy,
// the mark and the script, and drops the held versions it has outgrown. Does nothing off
// probation or after the first call; callable on any thread.
void ConfirmProbation();
