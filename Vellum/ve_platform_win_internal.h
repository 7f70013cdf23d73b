// What the Windows platform files share; not part of the library's interface.
#pragma once

// For the handlers of ve_platform_win_endings.cpp, the removal of the temporary output
// (ve_platform_win_output.cpp). The console's control handler: takes the output's lock for good,
// as the process ends, and removes the file.
void vPlatformAbandonForGood();
// A crash or abort(): removes the file when the lock is free or this very thread holds it.
void vPlatformAbandonOnCrash();
