#include "login/core/program.h"

namespace zeqlogin {

int RunProgram(int, char**) { return 0; }

}  // namespace zeqlogin
