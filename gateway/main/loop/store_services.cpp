/*
 * Installs four sets of services and hooks one after another, the engine's first and the mailbox
 * service last.
 */
#include "gateway/main/loop/store_services.h"

#include "gateway/engine/engine_install.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "store/delivery/delivery.h"
#include "store/mailbox_service/mailbox_service.h"

void RegisterStoreServices() {
    InstallEngineServices();
    InstallBookkeepingHooks();
    RegisterInputFolderDelivery();
    RegisterMailboxService();
}
