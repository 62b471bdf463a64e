// The delivery the session runs over what it received.  Kept apart: the
// delivery header and the connection-information header both name the
// mailbox configuration's size.
#include <cstdint>

#include "store/delivery/delivery.h"

using SessionDeliveryFunction = void (*)(const char* root, const char* folderName, const char* peerOffice,
                                         uint16_t protocol);
SessionDeliveryFunction SessionDelivery = DejPostuKamPatri;
