// Stand-ins of the services the main loop starts that are not built yet;
// see pending_services.h.  Every service of the main loop is built now.
#include "gateway/main/loop/pending_services.h"
