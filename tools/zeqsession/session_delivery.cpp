#include "tools/zeqsession/session_delivery.h"

#include "store/delivery/delivery.h"

// The session delivers with DejPostuKamPatri by default; the housekeeping
// gets the same pass.
void InstallSessionDelivery() { RegisterInputFolderDelivery(); }
