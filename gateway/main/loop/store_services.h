// What the gateway's start-up registers with the store: the engine's
// services (connection information, mailbox configuration, forwarding, the
// status record), the cover writer and line settings of the outgoing
// bookkeeping, and the delivery of the input folder.
#pragma once

void RegisterStoreServices();
