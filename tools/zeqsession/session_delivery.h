// Which delivery the session runs over what it received.
#pragma once

// Installs the store's delivery pass of an input folder as the session's
// delivery (SessionDelivery) and as the housekeeping's.
void InstallSessionDelivery();
