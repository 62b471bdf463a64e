// Start-up registration of the gateway's services in the store's engine
// service table (store/util/engine_services.h).
#pragma once

// Points every entry of EngineServices at the gateway's own service.  The
// gateway's start-up calls it before the store's delivery runs; calling it
// again changes nothing.
void InstallEngineServices();
