#include "tools/zeqsession/session_delivery.h"

#include "gateway/session/session.h"

void InstallSessionDelivery() { SessionDelivery = nullptr; }
