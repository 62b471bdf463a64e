// What the gateway's start-up registers with the store: the engine's
// services (connection information, mailbox configuration, forwarding, the
// status record), the cover writer and line settings of the outgoing
// bookkeeping, the delivery of the input folder and the remote mailbox
// service that the delivery of mailbox contents calls.
#pragma once

void RegisterStoreServices();
