#include "store/util/win_text.h"
