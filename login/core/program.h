// The program body of zeqlogin: start-up, sign-in, the main window's loop,
// sign-out and restart.
#pragma once

namespace zeqlogin {

// Runs the program; the process's exit code.
int RunProgram(int argc, char** argv);

}  // namespace zeqlogin
